#include "support/gateway_rule_suggestions.hpp"

#include "support/gateway_trash.hpp"

#include "core/util.hpp"

#include <algorithm>

namespace tidepost::testsupport {

namespace {

using nlohmann::json;

bool holds(const std::vector<std::string>& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The id of the open suggestion of `key` in the space, made when missing.
std::string open_suggestion(std::vector<json>& rows, const json& args, const std::string& key, const std::string& email_id,
                            const std::vector<std::string>& source, const std::vector<std::string>& target,
                            const std::string& now) {
    const json* newest = nullptr;
    for (const auto& s : rows)
        if (in_space(s, args) && s.value("label_key", json()) == key && s.value("status", json()) == "pending" &&
            (!newest || s.value("created_at", "") >= newest->value("created_at", "")))
            newest = &s;
    if (newest) return newest->value("id", "");
    const auto id = core::util::new_id();
    rows.push_back({{"id", id},
                    {"organization_id", args.value("p_organization_id", json())},
                    {"team_id", args.value("p_team_id", json())},
                    {"email_message_id", email_id},
                    {"label_id", nullptr},
                    {"label_key", key},
                    {"source_label_keys", source},
                    {"target_label_keys", target},
                    {"current_description", ""},
                    {"proposed_description", ""},
                    {"current_examples", ""},
                    {"proposed_examples", ""},
                    {"reason", ""},
                    {"status", "pending"},
                    {"generation_status", "pending"},
                    {"revision", 0},
                    {"generated_at", nullptr},
                    {"evidence_updated_at", now},
                    {"created_by", args.value("p_actor_profile_id", json())},
                    {"reviewed_by", nullptr},
                    {"created_at", now},
                    {"reviewed_at", nullptr}});
    return id;
}

}  // namespace

void serve_rule_suggestions(Gateway& gw) {
    gw.declare("email_label_rule_suggestions",
               "id uuid, organization_id text, team_id text, email_message_id text, label_id text, label_key text, "
               "source_label_keys text[], target_label_keys text[], current_description text, "
               "proposed_description text, current_examples text, proposed_examples text, reason text, status text, "
               "generation_status text, revision int, generated_at timestamptz, evidence_updated_at timestamptz, "
               "created_by text, reviewed_by text, created_at timestamptz, reviewed_at timestamptz");
    gw.declare("email_label_rule_suggestion_evidence",
               "id uuid, organization_id text, team_id text, suggestion_id text, email_message_id text, effect text, "
               "source_label_keys text[], target_label_keys text[], instruction text, created_at timestamptz");
}

void file_rule_evidence(Gateway& gw, const json& args, const std::string& email_id, const std::vector<std::string>& source,
                        const std::vector<std::string>& target) {
    std::vector<std::string> touched;
    for (const auto& k : source)
        if (!holds(target, k)) touched.push_back(k);
    for (const auto& k : target)
        if (!holds(source, k)) touched.push_back(k);
    if (touched.empty()) return;
    const auto now = core::util::now_iso();
    std::vector<std::pair<std::string, std::string>> filed;  // suggestion id, label key
    gw.update("email_label_rule_suggestions", [&](std::vector<json>& rows) {
        for (const auto& key : touched) {
            const auto id = open_suggestion(rows, args, key, email_id, source, target, now);
            for (auto& s : rows)
                if (s.value("id", "") == id) s["evidence_updated_at"] = now;
            filed.emplace_back(id, key);
        }
    });
    gw.update("email_label_rule_suggestion_evidence", [&](std::vector<json>& rows) {
        for (const auto& [id, key] : filed)
            rows.push_back({{"id", core::util::new_id()},
                            {"organization_id", args.value("p_organization_id", json())},
                            {"team_id", args.value("p_team_id", json())},
                            {"suggestion_id", id},
                            {"email_message_id", email_id},
                            {"effect", holds(target, key) ? "added" : "removed"},
                            {"source_label_keys", source},
                            {"target_label_keys", target},
                            {"instruction", args.value("p_instruction", json())},
                            {"created_at", now}});
    });
}

}  // namespace tidepost::testsupport
