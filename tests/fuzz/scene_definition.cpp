// The reader of custom plug-in definitions, which come from strangers:
// any bytes read as the page's JSON, validated with and without requiring
// domains, and read leniently. The lenient reader never fails and keeps
// every list within its limit; what the validator gives validates again
// unchanged.
#include "check.hpp"

#include "api/http.hpp"
#include "scenes/definition/rules.hpp"
#include "scenes/definition/validate.hpp"

#include <nlohmann/json.hpp>

using tidepost::fuzz::require;
namespace def = tidepost::scenes::definition;
using nlohmann::json;

namespace {

bool within(const json& d, const char* member, std::size_t most) { return !d.contains(member) || d[member].size() <= most; }

void check_bounds(const json& d) {
    require(d.is_object(), "a definition is an object");
    require(within(d, "domains", def::kMaxDomains), "domains within the limit");
    require(within(d, "senderAddresses", def::kMaxSenderAddresses), "sender addresses within the limit");
    require(within(d, "senders", def::kMaxSenders), "senders within the limit");
    require(within(d, "sampleEmailIds", def::kMaxSampleEmailIds), "sample ids within the limit");
    require(within(d, "keywords", def::kMaxKeywords), "keywords within the limit");
    require(d["fields"].size() >= 1 && d["fields"].size() <= def::kMaxFields, "fields within the limit");
    require(d["titleTemplate"].get<std::string>().size() <= 200 * 4, "the title within its length");
    if (d["reminders"].is_object()) require(d["reminders"]["daysBefore"].size() <= def::kMaxReminderDays, "days");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = tidepost::fuzz::text(data, size);
    auto value = tidepost::api::http::read_json(text);
    const json input = value ? *value : json(std::string(text));
    for (bool require_domains : {false, true}) {
        auto checked = def::validate_definition(input, require_domains);
        if (!checked) continue;
        check_bounds(*checked);
        auto again = def::validate_definition(*checked, require_domains);
        require(again && *again == *checked, "a normalised definition validates again unchanged");
    }
    auto lenient = def::as_definition(input);
    check_bounds(lenient);
    require(def::validate_definition(lenient, false).has_value(), "the lenient reader's definition validates");
    return 0;
}
