/*
 * Turns server rows into the smaller JSON records that the page and its workflow matching read.
 * Both workflow shapes take their label keys and channel through the same two helpers, so a
 * workflow reads the same in either. The code keeps no state and makes no requests, and a value of
 * an unexpected type falls back to a default or is passed on as it stands.
 */
#include "workflows/shapes.hpp"

#include "api/http.hpp"
#include "core/page_text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tidepost::workflows {

using nlohmann::json;
using api::http::member_or_null;

namespace {

// Truthy as the page's script judges a value.
bool truthy(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) {
        // Zero, negative zero and NaN are falsy in JavaScript, and NaN needs its own test because
        // it compares unequal to 0.
        double d = v.get<double>();
        return d != 0 && !std::isnan(d);
    }
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    // Arrays and objects count as true even when empty, as they do in JavaScript.
    return true;
}

// Kept items are copied unconverted: ["a", "", null, 0, 7] becomes ["a", 7], and a value that is
// not an array gives [].
json truthy_keys(const json& row) {
    json out = json::array();
    const auto& keys = member_or_null(row, "label_keys");
    if (keys.is_array())
        for (const auto& k : keys)
            if (truthy(k)) out.push_back(k);
    return out;
}

// The comparison is exact, so "Feishu" with a capital becomes "auto".
json notify_via(const json& row) {
    const auto* v = api::http::text_member(row, "notify_via");
    if (v && (*v == "auto" || *v == "cairn" || *v == "wecom" || *v == "feishu" || *v == "dingtalk")) return *v;
    return "auto";
}

}  // namespace

json present(const json& row) {
    return {{"id", member_or_null(row, "id")},
            {"organizationId", member_or_null(row, "organization_id")},
            {"teamId", member_or_null(row, "team_id")},
            {"name", member_or_null(row, "name")},
            {"enabled", member_or_null(row, "enabled")},
            {"priority", member_or_null(row, "priority")},
            {"labelKeys", truthy_keys(row)},
            {"assigneeProfileId", member_or_null(row, "assignee_profile_id")},
            {"notifyVia", notify_via(row)},
            {"createdAt", member_or_null(row, "created_at")},
            {"updatedAt", member_or_null(row, "updated_at")}};
}

json match_input(const json& row) {
    return {{"id", member_or_null(row, "id")},
            {"name", member_or_null(row, "name")},
            {"enabled", member_or_null(row, "enabled")},
            {"priority", member_or_null(row, "priority")},
            {"labelKeys", truthy_keys(row)},
            {"assigneeProfileId", member_or_null(row, "assignee_profile_id")},
            {"notifyVia", notify_via(row)}};
}

json email_match(const json& row) {
    // A row whose status is missing or not text counts as pending; history() in the suggestion
    // code applies the same test.
    const auto* status = api::http::text_member(row, "processing_status");
    return {{"id", member_or_null(row, "id")},
            {"labels", core::page_text::label_keys_of(member_or_null(row, "ai_labels"))},
            {"actionType", member_or_null(row, "action_type")},
            {"importance", member_or_null(row, "importance")},
            {"pending", !(status && *status == "completed")}};
}

json catalog_parents(const labels::catalog::Catalog& catalog) {
    json out = json::array();
    for (const auto& l : catalog)
        out.push_back({{"key", l.key}, {"parentKey", l.parent_key ? json(*l.parent_key) : json(nullptr)}});
    return out;
}

// A name of blanks alone falls through to the address, which is not trimmed.
std::string sender_of(const json& row) {
    if (const auto* name = api::http::text_member(row, "sender_name")) {
        auto trimmed = core::page_text::js_trim(*name);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (const auto* address = api::http::text_member(row, "sender_address")) return *address;
    return "";
}

int normalise_days(const json& value) {
    // By the rules of Number(), "60" gives 60 and null gives 0, while "abc" gives NaN, which fails
    // the comparisons and ends as 30. The cast is reached with exact whole values alone.
    double n = core::page_text::js_number(value);
    if (n == 0) return 0;
    if (n == 30 || n == 60 || n == 180) return static_cast<int>(n);
    return 30;
}

}  // namespace tidepost::workflows
