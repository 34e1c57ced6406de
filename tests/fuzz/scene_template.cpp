// The template filler of custom plug-ins: the first line is a template, the
// rest a value. Values are inserted literally: a placeholder inside a value
// is never expanded, so the marker value of "{b}" appears exactly as often
// as the template itself names "{b}".
#include "check.hpp"

#include "core/util.hpp"
#include "scenes/definition/match.hpp"
#include "scenes/definition/rules.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

using tidepost::fuzz::require;
namespace def = tidepost::scenes::definition;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rest = tidepost::fuzz::text(data, size);
    std::string template_text(tidepost::fuzz::first_line(rest));
    std::string value(rest);
    std::erase(template_text, '\x01');
    std::erase(value, '\x01');
    nlohmann::json values = {{"a", value}, {"b", "\x01"}, {"n", 5}};
    auto filled = def::apply_template(template_text, values);
    std::size_t named = 0;
    def::PLACEHOLDER().for_each(tidepost::core::util::utf8_lossy(template_text), [&](const auto& m) {
        named += m.group == "b";
        return true;
    });
    require(static_cast<std::size_t>(std::count(filled.begin(), filled.end(), '\x01')) == named,
            "only the template's own placeholders are filled");
    return 0;
}
