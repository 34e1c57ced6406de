/*
 * Registers on a Gateway the constraints, the update hook and the two server functions that take a
 * row of ai_guidance_versions from draft to active to archived. A draft starts from the active
 * content; the hook raises revision when content changes, and publishing compares that revision
 * with the one recorded as tested. Both functions read and write inside one gw.update callback
 * over the whole table and carry their result out through captured locals. seed_guidance_version
 * puts a row in any status straight into the table.
 */
#include "support/gateway_guidance.hpp"

#include "core/util.hpp"

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

// Both ids must match, so a known team id under another organisation finds nothing.
bool of_team(const json& row, const std::string& org, const std::string& team) {
    return text_of(row, "organization_id") == org && text_of(row, "team_id") == team;
}

// Gives 0 for a non-object row, an absent column, null or a non-integer such as "3" or 3.0. Where
// 0 and null must differ, the caller asks is_null first.
std::int64_t int_of(const json& row, const char* name) {
    if (!row.is_object()) return 0;
    auto it = row.find(name);
    return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// An absent column counts as null, so a row seeded without the test columns is judged like one
// never tested. The row must be an object.
bool is_null(const json& row, const char* name) {
    auto it = row.find(name);
    return it == row.end() || it->is_null();
}

// The first refusal of a publication, in the server's order; empty when
// the row may be published.
std::string refusal(const json* row, bool confirm_looser) {
    // This check comes first because every later one reads through the pointer.
    if (!row) return "not_found";
    if (text_of(*row, "status") != "draft") return "not_draft";
    if (is_null(*row, "tested_at") || is_null(*row, "tested_revision")) return "not_tested";
    const auto revision = int_of(*row, "revision");
    // Tested at revision 3 and then edited, the row stands at revision 4, and 3 against 4 refuses
    // it until it is tested again.
    if (int_of(*row, "tested_revision") != revision) return "changed_after_test";
    const auto summary = row->value("test_summary", json());
    // Either source marks the draft as looser: a sighting at the current revision, or looser set
    // to true in the test summary. A sighting at revision 2 no longer counts at revision 3. The
    // null check matters because int_of turns null into 0, which would equal a missing revision.
    // The is_object check matters because value() throws on anything else.
    const bool looser = (!is_null(*row, "looser_seen_revision") && int_of(*row, "looser_seen_revision") == revision) ||
                        (summary.is_object() && summary.value("looser", json()) == json(true));
    if (looser && !confirm_looser) return "looser_unconfirmed";
    return {};
}

// Each element is a pair that begins with a string, so the braces build a JSON object and not an
// array.
json empty_content() {
    return {{"background", ""}, {"sender_notes", json::array()}, {"strict_prefs", ""}, {"examples", json::array()}};
}

}  // namespace

void serve_guidance(Gateway& gw) {
    gw.unique("ai_guidance_versions", {"team_id", "version_no"});
    gw.unique_by("ai_guidance_versions", "ai_guidance_versions_one_active",
                 [](const json& row) -> std::optional<std::string> {
                     // Only an active row yields a key, its team id, so drafts and archived
                     // versions of the same team do not collide with it.
                     if (!row.is_object() || row.value("status", json()) != "active") return std::nullopt;
                     return row.value("team_id", json()).dump();
                 });
    // The revision counts changes of the content; test columns leave it alone.
    gw.on_before_update("ai_guidance_versions", [](const json& before, json& after) {
        // The comparison is by JSON value, so writing equal content back is no change. The old
        // number is then put back over whatever revision the writer sent.
        if (before.value("content", json()) == after.value("content", json())) {
            after["revision"] = before.value("revision", json());
            return;
        }
        // Counted from the row before the update, not from the written value: 4 becomes 5 whatever
        // the caller sent, and a missing revision becomes 1.
        after["revision"] = int_of(before, "revision") + 1;
        after["updated_at"] = core::util::now_iso();
    });

    gw.on_rpc("ensure_ai_guidance_draft", [&gw](const json& args) {
        const auto org = text_of(args, "p_organization_id"), team = text_of(args, "p_team_id");
        const auto actor = text_of(args, "p_actor_profile_id");
        json id;
        gw.update("ai_guidance_versions", [&](std::vector<json>& rows) {
            std::int64_t last = 0;
            const json* active = nullptr;
            for (const auto& r : rows) {
                if (!of_team(r, org, team)) continue;
                // An existing draft ends the callback before anything is added, so repeated calls
                // answer the same id.
                if (text_of(r, "status") == "draft") {
                    id = r["id"];
                    return;
                }
                if (text_of(r, "status") == "active") active = &r;
                // Archived versions count too, so their numbers are not reused: with 1 archived
                // and 2 active the draft gets 3, and a team without versions gets 1.
                last = std::max(last, int_of(r, "version_no"));
            }
            const auto now = core::util::now_iso();
            // active points into rows, so the draft must be complete before push_back, which may
            // move the elements.
            json draft = {{"id", core::util::new_id()},
                          {"organization_id", org},
                          {"team_id", team},
                          {"version_no", last + 1},
                          {"status", "draft"},
                          {"content", active ? active->value("content", empty_content()) : empty_content()},
                          {"revision", 1},
                          {"tested_at", nullptr},
                          {"tested_revision", nullptr},
                          {"test_summary", json::object()},
                          {"looser_seen_revision", nullptr},
                          {"source_version_id", active ? active->value("id", json()) : json()},
                          {"notes", nullptr},
                          {"created_by", actor.empty() ? json() : json(actor)},
                          {"created_at", now},
                          {"updated_at", now},
                          {"published_by", nullptr},
                          {"published_at", nullptr},
                          {"retired_at", nullptr}};
            // The id is copied out before the move leaves draft without its contents.
            id = draft["id"];
            rows.push_back(std::move(draft));
        });
        return id;
    });

    gw.on_rpc("publish_ai_guidance_version", [&gw](const json& args) {
        const auto org = text_of(args, "p_organization_id"), team = text_of(args, "p_team_id");
        const auto version = text_of(args, "p_version_id"), actor = text_of(args, "p_actor_profile_id");
        // Only the JSON value true confirms; the string "true" or the number 1 does not.
        const bool confirm = args.value("p_confirm_looser", json()) == json(true);
        std::string code;
        gw.update("ai_guidance_versions", [&](std::vector<json>& rows) {
            json* row = nullptr;
            // The version id is looked up within the team, so another team's version is refused as
            // not_found.
            for (auto& r : rows)
                if (of_team(r, org, team) && text_of(r, "id") == version) row = &r;
            code = refusal(row, confirm);
            // A refusal leaves the callback before the first write; code takes the reason out to
            // the reply.
            if (!code.empty()) return;
            const auto now = core::util::now_iso();
            // The old active version is archived before the draft turns active. In the other order
            // this loop would find the new version active and archive it as well.
            for (auto& r : rows)
                if (of_team(r, org, team) && text_of(r, "status") == "active") {
                    r["status"] = "archived";
                    r["retired_at"] = now;
                }
            (*row)["status"] = "active";
            (*row)["published_at"] = now;
            (*row)["published_by"] = actor.empty() ? json() : json(actor);
            (*row)["updated_at"] = now;
        });
        if (!code.empty()) return json{{"ok", false}, {"code", code}};
        return json{{"ok", true}, {"version_id", version}};
    });
}

// The row starts at revision 1 without test columns, and refusal reads those as null, so a seeded
// draft is refused as not_tested until a test writes them.
std::string seed_guidance_version(Gateway& gw, const std::string& organization_id, const std::string& team_id,
                                  json content, const std::string& status, std::int64_t version_no) {
    const auto id = core::util::new_id();
    const auto now = core::util::now_iso();
    gw.seed("ai_guidance_versions", {{{"id", id},
                                      {"organization_id", organization_id},
                                      {"team_id", team_id},
                                      {"version_no", version_no},
                                      {"status", status},
                                      {"content", std::move(content)},
                                      {"revision", 1},
                                      {"created_by", nullptr},
                                      {"created_at", now},
                                      {"updated_at", now}}});
    return id;
}

}  // namespace tidepost::testsupport
