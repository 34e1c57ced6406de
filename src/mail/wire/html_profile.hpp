// The settings of the allow-list sanitiser and the one cleaning routine that
// runs them: mail HTML is parsed as a fragment, every element, attribute and
// address the profile does not allow goes, and the rest is serialised with
// all text escaped. Each user of the sanitiser (the display and outgoing
// profiles of received mail, the rich-text profile of typed mail, the
// signature profile) builds a profile here and cleans with it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::mail::wire::html {

using Names = std::set<std::string, std::less<>>;

// What an attribute filter decides: keep (nothing), replace (a text) or remove.
struct Verdict {
    enum class Kind { Keep, Replace, Remove } kind = Kind::Keep;
    std::string value;

    static Verdict keep() { return {}; }
    static Verdict replace(std::string value) { return {Kind::Replace, std::move(value)}; }
    static Verdict remove() { return {Kind::Remove, {}}; }
};

// One sanitiser setting set.
struct Profile {
    Names allowed;
    Names dropped;  // removed with their content
    Names on_every;
    std::map<std::string, Names, std::less<>> per_element;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> forced;
    std::optional<std::string> link_rel;
    Names schemes;
    bool keep_relative = true;
    // Called for each attribute that passed every other check (element and
    // attribute names in lower case, the value as parsed).
    std::function<Verdict(std::string_view element, std::string_view attribute, std::string_view value)> filter;
};

// The stock settings the profiles start from.
Profile base_profile();

// The display profile (`for_outgoing` false, `proxy_remote_images` true) or
// the outgoing profile (`for_outgoing` true, `proxy_remote_images` false),
// ready to clean any number of documents. `inline_sources` maps normalised
// Content-IDs to what the display shows instead (data: URLs); for the
// outgoing profile only its keys count: the parts the message carries again.
Profile email_builder(bool for_outgoing, bool proxy_remote_images, std::map<std::string, std::string> inline_sources);

// `html` parsed as a fragment in a body, cleaned with `profile` and
// serialised: void elements without a slash, text escaping "&", "<", ">"
// and the no-break space, attribute values in double quotes escaping those
// and the double quote. Cleaning the result again gives it back unchanged.
std::string clean(const Profile& profile, std::string_view html);

// Lower-cased ASCII letters of `value` with leading white space, and tab,
// line feed and carriage return anywhere, left out: an address as a
// browser reads its scheme.
std::string scheme_key(std::string_view value);

}  // namespace tidepost::mail::wire::html
