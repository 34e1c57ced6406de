/*
 * Decides whether tried guidance judges an e-mail more loosely than the active one, and condenses
 * a run's entries into the summary kept with a draft. looser_reasons compares two outcomes, and
 * the reasons stored in an entry are what is_looser later reads. summarize counts over such
 * entries, while carried_looser picks the looser ones out of an earlier summary of the same
 * revision.
 */
#include "guidance/versions/looser.hpp"

#include "api/http.hpp"
#include "core/util.hpp"

#include <limits>
#include <set>
#include <string_view>

namespace tidepost::guidance::versions {

using nlohmann::json;
using api::http::member_or_null;

namespace {

// Unknown or absent levels have no rank, and looser_reasons then makes no statement about
// importance.
std::optional<int> rank(const json& v) {
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    if (s == "low") return 0;
    if (s == "medium") return 1;
    if (s == "high") return 2;
    if (s == "urgent") return 3;
    return std::nullopt;
}

std::string text_or_null(const json& v) { return v.is_string() ? v.get<std::string>() : std::string("null"); }

bool one_of(const json& v, std::initializer_list<std::string_view> values) {
    if (!v.is_string()) return false;
    for (auto x : values)
        if (v.get_ref<const std::string&>() == x) return true;
    return false;
}


}  // namespace

std::optional<std::int64_t> whole(const json& object, const char* name) {
    const json v = member_or_null(object, name);
    // The library counts unsigned numbers as integers too, so they are handled first to refuse
    // values beyond the signed range. A number stored as 2.0 is a float and gives nothing.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::vector<std::string> looser_reasons(const json& before, const json& after) {
    std::vector<std::string> out;
    if (!before.is_object() || !after.is_object()) return out;
    const json ba = member_or_null(before, "actionType"), aa = member_or_null(after, "actionType");
    // Only a move from needing action to needing none counts: action_required to fyi gives
    // "handling:action_required->fyi", while action_required to reply_required gives no reason.
    if (one_of(ba, {"action_required", "reply_required"}) && one_of(aa, {"noise", "fyi"}))
        out.push_back("handling:" + text_or_null(ba) + "->" + text_or_null(aa));
    const json bi = member_or_null(before, "importance"), ai = member_or_null(after, "importance");
    const auto br = rank(bi), ar = rank(ai);
    if (br && ar && *ar < *br && *ar != 3) out.push_back("importance:" + bi.get<std::string>() + "->" + ai.get<std::string>());
    return out;
}

bool is_looser(const json& entry) {
    const json r = member_or_null(entry, "looserReasons");
    return r.is_array() && !r.empty();
}

json carried_looser(const json& summary, std::int64_t revision, bool include_results) {
    json out = json::array();
    const auto tested = whole(summary, "testedRevision");
    // Findings about another revision say nothing about this one, so none are carried.
    if (!tested || *tested != revision) return out;
    std::set<std::string, std::less<>> seen;
    auto take = [&](const json& entry) {
        if (out.size() >= kCarriedLimit) return;
        const json id = member_or_null(entry, "emailId");
        if (!id.is_string() || !seen.insert(id.get<std::string>()).second) return;
        out.push_back({{"emailId", id}, {"subject", member_or_null(entry, "subject")}, {"looserReasons", member_or_null(entry, "looserReasons")}});
    };
    // Entries carried before go first, so they win over a newer result for the same e-mail and are
    // the last to be cut by kCarriedLimit.
    if (const json carried = member_or_null(summary, "looserCarried"); carried.is_array())
        for (const auto& e : carried) take(e);
    if (include_results)
        if (const json results = member_or_null(summary, "results"); results.is_array())
            for (const auto& e : results)
                if (is_looser(e)) take(e);
    return out;
}

// The counts cover all entries, even those beyond the kSummaryResults that are kept. Three
// entries, one failed and one looser, give tested 2, failed 1 and looserCount 1.
json summarize(const json& results, std::int64_t revision) {
    std::int64_t looser = 0, failed = 0, total = 0;
    json first = json::array();
    if (results.is_array())
        for (const auto& e : results) {
            ++total;
            if (is_looser(e)) ++looser;
            const json err = member_or_null(e, "error");
            if (err.is_string() && !err.get_ref<const std::string&>().empty()) ++failed;
            if (first.size() < kSummaryResults) first.push_back(e);
        }
    return {{"looser", looser > 0},
            {"tested", total - failed},
            {"looserCount", looser},
            {"failed", failed},
            {"testedRevision", revision},
            {"testedAt", core::util::now_iso()},
            {"results", std::move(first)}};
}

}  // namespace tidepost::guidance::versions
