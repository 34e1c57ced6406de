/*
 * Turns untrusted definition JSON into a normalised definition or an error text for the user.
 * validate_definition reads each known member with the helpers of rules.cpp and builds a new
 * object, so unknown members do not get through. as_definition wraps it for stored values and puts
 * fallback_definition in place of a failure, and with_definition applies that to whole rows.
 * validate_meta separately checks the name, prompt, description and icon. The functions keep no
 * state between calls apart from the constant icon list.
 */
#include "scenes/definition/validate.hpp"

#include "api/http.hpp"
#include "core/util.hpp"
#include "scenes/definition/rules.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tidepost::scenes::definition {

using nlohmann::json;

namespace {

const json& member(const json& value, const char* name) { return api::http::member_or_null(value, name); }

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The texts of `value` (an array) that are names of `fields`, each once.
std::vector<std::string> field_names_in(const json& value, const std::unordered_set<std::string>& fields) {
    // strings() returns fresh copies, so moving the elements out leaves the JSON untouched.
    std::vector<std::string> named;
    for (auto& n : strings(value))
        if (fields.contains(n)) named.push_back(std::move(n));
    return unique_strings(named);
}

json text_or_null(std::string text) { return text.empty() ? json(nullptr) : json(std::move(text)); }

}  // namespace

// The first failure ends the check, so the order of the steps decides which message is shown.
// Unusable domains, keywords, addresses, sample ids and senders are skipped, while a single bad
// field refuses the whole definition. `names` and `type_of` are filled in the fields step, and the
// steps from the matter key on depend on them.
std::expected<json, std::string> validate_definition(const json& value, bool require_domains) {
    // 1
    if (!value.is_object()) return fail("配置不对");

    // 2. domains
    json domains = json::array();
    {
        std::unordered_set<std::string> seen;
        const json& given = member(value, "domains");
        if (given.is_array())
            for (const auto& element : given) {
                if (!element.is_string()) continue;
                std::string_view t = core::util::trim(element.get_ref<const std::string&>());
                if (auto at = t.rfind('@'); at != std::string_view::npos) t = t.substr(at + 1);
                auto d = normalize_domain(t);
                if (!d) continue;
                if (is_public_domain(*d)) return fail("不能用公共邮箱域名：" + *d);
                if (seen.insert(*d).second) domains.push_back(*d);
                // Tested after repeats are removed, so 201 spellings of one domain still count as
                // one. Testing inside the loop stops at the first domain over the limit.
                if (domains.size() > kMaxDomains) return fail(fmt::format("发件域名最多 {} 个", kMaxDomains));
            }
    }

    // 3. keywords
    std::vector<std::string> keywords;
    {
        std::vector<std::string> cleaned;
        const json& given = member(value, "keywords");
        if (given.is_array())
            for (const auto& k : given)
                if (auto c = clean_line(k, 40); core::util::char_length(c) >= 2) cleaned.push_back(std::move(c));
        // Repeats are compared after cleaning and the cut to 40 characters, and the limit counts
        // what is left, so repeated or too short keywords cannot cause the error.
        keywords = unique_strings(cleaned);
        if (keywords.size() > kMaxKeywords) return fail(fmt::format("主题关键词最多 {} 个", kMaxKeywords));
    }

    // 4. sender addresses
    auto sender_addresses = keep_sender_addresses(strings(member(value, "senderAddresses")));

    // 5. sample e-mail ids
    std::vector<std::string> sample_ids;
    {
        std::unordered_set<std::string> seen;
        const json& given = member(value, "sampleEmailIds");
        if (given.is_array())
            for (const auto& id : given) {
                // More than ten ids is no error: the first ten distinct valid ones are kept and
                // the rest ignored.
                if (sample_ids.size() >= kMaxSampleEmailIds) break;
                if (!id.is_string()) continue;
                const auto& text = id.get_ref<const std::string&>();
                if (text.size() == 36 && core::util::is_uuid(text) && seen.insert(text).second)
                    sample_ids.push_back(text);
            }
    }

    // 6. senders
    json senders = json::array();
    {
        std::vector<SenderPair> pairs;
        const json& given = member(value, "senders");
        if (given.is_array())
            for (const auto& s : given) {
                const auto* address = api::http::text_member(s, "address");
                if (!address) continue;
                const auto* name = api::http::text_member(s, "name");
                // A missing name stays nullopt. sample_senders relies on that, because it treats a
                // sender without a name differently from one with a new name.
                pairs.push_back({*address, name ? std::optional<std::string>(*name) : std::nullopt});
            }
        senders = sample_senders(pairs);
    }

    // 7
    if (require_domains && domains.empty()) return fail("启用前要有发件域名（从样例或发件地址抽，不能只靠一句话）");

    // 8, 9. fields
    const json& given_fields = member(value, "fields");
    // The array test has to come first, since size() of a JSON object would count its members.
    if (!given_fields.is_array() || given_fields.empty() || given_fields.size() > kMaxFields)
        return fail(fmt::format("字段要有 1 到 {} 个", kMaxFields));
    json fields = json::array();
    std::unordered_set<std::string> names;
    std::unordered_map<std::string, std::string> type_of;
    for (const auto& f : given_fields) {
        if (!f.is_object()) return fail("字段格式不对");
        const auto* raw_name = api::http::text_member(f, "name");
        std::string name(raw_name ? core::util::trim(*raw_name) : std::string_view());
        // The name is trimmed before this test and used trimmed from here on, so " title " and
        // "title" are a repeat. The pattern also limits it to 40 characters.
        if (!FIELD_KEY().search(name)) return fail("字段名不合法：" + (name.empty() ? std::string("空") : name));
        if (names.contains(name)) return fail("字段名重复：" + name);
        const auto* type = api::http::text_member(f, "type");
        if (!type || (*type != "text" && *type != "number" && *type != "date" && *type != "money"))
            return fail(fmt::format("字段 {} 的类型不对", name));
        std::string hint = clean_line(member(f, "hint"), 80);
        if (hint.empty()) return fail(fmt::format("字段 {} 要有一句给模型的说明", name));
        std::string label = clean_line(member(f, "label"), 40);
        // The label is optional and falls back to the name, while an empty hint is an error.
        if (label.empty()) label = name;
        names.insert(name);
        type_of[name] = *type;
        fields.push_back(json{{"name", name}, {"type", *type}, {"hint", hint}, {"label", label}});
    }

    // 10. matter key
    auto matter_key = field_names_in(member(value, "matterKey"), names);
    // Unknown names were dropped before this, so a matter key that names only fields that do not
    // exist fails here as well.
    if (matter_key.empty()) return fail("事务键至少要选一个字段");

    // 11, 12. templates
    std::string title_template = clean_line(member(value, "titleTemplate"), 200);
    std::string next_step_template = clean_line(member(value, "nextStepTemplate"), 200);
    // The check runs on the cleaned and cut template, the same text that is stored. An empty
    // template holds no placeholder and passes.
    if (auto key = unknown_placeholder(title_template, names)) return fail("标题模板里有不认识的字段：" + *key);
    if (auto key = unknown_placeholder(next_step_template, names)) return fail("下一步模板里有不认识的字段：" + *key);

    // 13. due-date field
    json due_date_field = nullptr;
    // An empty text means no due-date field, the same as a missing one. Any other text must be the
    // exact name of a "date" field; it is not trimmed.
    if (const auto* due = api::http::text_member(value, "dueDateField"); due && !due->empty()) {
        auto it = type_of.find(*due);
        if (it == type_of.end() || it->second != "date") return fail("截止必须选一个日期字段");
        due_date_field = *due;
    }

    // 14. done label
    json done_label = text_or_null(clean_line(member(value, "doneLabel"), 20));

    // 15. suggest close
    json suggest_close = nullptr;
    // Anything but an object leaves the value null without an error; an object must be complete,
    // with a known field and a value that is not empty after cleaning.
    if (const json& given = member(value, "suggestClose"); given.is_object()) {
        const auto* field = api::http::text_member(given, "field");
        std::string equals = clean_line(member(given, "equals"), 80);
        if (!field || !names.contains(*field) || equals.empty()) return fail("建议关闭的字段或值不对");
        suggest_close = json{{"field", *field}, {"equals", equals}};
    }

    // 16. highlight
    auto highlight = field_names_in(member(value, "highlight"), names);

    // 17. reminders
    json reminders = nullptr;
    if (const json& given = member(value, "reminders"); given.is_object()) {
        auto days = reminder_days(member(given, "daysBefore"));
        // Counts the distinct readable days: [1, 1, "x", 3] is two and passes, ["x"] is none and
        // fails.
        if (days.empty() || days.size() > kMaxReminderDays)
            return fail(fmt::format("提醒天数 1 到 {} 个，取值 0 到 {}", kMaxReminderDays, kMaxReminderDay));
        std::string text = clean_line(member(given, "textTemplate"), 120);
        if (text.empty()) return fail("提醒文案不能空");
        // Looks at the template itself, before any value is filled in, so an amount that arrives
        // through a placeholder is not seen here.
        if (contains_money(text)) return fail("提醒文案不能带金额");
        if (auto key = unknown_placeholder(text, names)) return fail("提醒文案里有不认识的字段：" + *key);
        reminders = json{{"daysBefore", days}, {"textTemplate", text}};
    }

    // 18
    json out = {
        {"domains", std::move(domains)},
        {"senderAddresses", std::move(sender_addresses)},
        {"keywords", std::move(keywords)},
        {"fields", std::move(fields)},
        {"matterKey", std::move(matter_key)},
        {"titleTemplate", std::move(title_template)},
        {"nextStepTemplate", std::move(next_step_template)},
        {"dueDateField", std::move(due_date_field)},
        {"doneLabel", std::move(done_label)},
        {"suggestClose", std::move(suggest_close)},
        {"highlight", std::move(highlight)},
        {"reminders", std::move(reminders)},
    };
    // These two members appear only when they have content. The others are present even when empty
    // or null, so a reader must allow for just these two being absent.
    if (!senders.empty()) out["senders"] = std::move(senders);
    if (!sample_ids.empty()) out["sampleEmailIds"] = std::move(sample_ids);
    return out;
}

// Passes validate_definition when domains are not required: one text field that is also the matter
// key and the title. With its empty domain list scene_matches is false for every sender, so a
// broken definition recognises no mail.
json fallback_definition() {
    return json{
        {"domains", json::array()},
        {"keywords", json::array()},
        {"fields", json::array({{{"name", "title"}, {"type", "text"}, {"hint", "名称"}, {"label", "名称"}}})},
        {"matterKey", json::array({"title"})},
        {"titleTemplate", "{title}"},
        {"nextStepTemplate", ""},
        {"dueDateField", nullptr},
        {"doneLabel", nullptr},
        {"suggestClose", nullptr},
        {"highlight", json::array()},
        {"reminders", nullptr},
    };
}

json as_definition(const json& value) {
    // Declared outside the `if` because `subject` may point into it and is still read after the
    // block.
    std::optional<json> parsed;
    const json* subject = &value;
    if (value.is_string()) {
        parsed = api::http::read_json(value.get_ref<const std::string&>());
        if (!parsed) return fallback_definition();
        subject = &*parsed;
    }
    // A missing definition arrives as null, fails the object test and ends in the fallback like
    // any other invalid value.
    auto checked = validate_definition(*subject, false);
    return checked ? std::move(*checked) : fallback_definition();
}

json with_definition(json row) {
    if (row.is_array()) {
        // Calls itself for each element, so nested arrays are handled too; elements that are
        // neither array nor object come back unchanged.
        for (auto& r : row) r = with_definition(std::move(r));
        return row;
    }
    if (!row.is_object()) return row;
    auto it = row.find("definition_json");
    // The right side of an assignment is evaluated first, so `*it` is read before row[...] can
    // insert a member. A row without the member gains the fallback definition.
    row["definition_json"] = as_definition(it == row.end() ? json(nullptr) : *it);
    return row;
}

std::vector<json> with_definition(std::vector<json> rows) {
    for (auto& r : rows) r = with_definition(std::move(r));
    return rows;
}

const std::vector<std::string>& icons() {
    static const std::vector<std::string> all{"Inbox",    "Plane",       "BellRing",   "MailCheck",       "Tags",
                                              "ReceiptText", "Workflow", "FileCheck2", "CircleDollarSign"};
    return all;
}

std::expected<Meta, std::string> validate_meta(const json& name, const json& description, const json& icon,
                                               const json& prompt) {
    Meta m;
    m.name = clean_line(name, 40);
    // Only the lower limit can fail: a longer name is cut to 40 characters, not refused. The
    // prompt works the same way with 200, and the description may be empty.
    if (core::util::char_length(m.name) < 2) return fail("名称要 2 到 40 个字");
    m.prompt = clean_line(prompt, 200);
    if (core::util::char_length(m.prompt) < 2) return fail("说明要 2 到 200 个字");
    m.description = clean_line(description, 200);
    const auto& all = icons();
    // is_string() guards get<std::string>(), which throws for other types. The comparison is
    // exact, so "plane" is not found and becomes "Tags", itself one of the listed icons.
    m.icon = icon.is_string() && std::find(all.begin(), all.end(), icon.get<std::string>()) != all.end()
                 ? icon.get<std::string>()
                 : "Tags";
    return m;
}

}  // namespace tidepost::scenes::definition
