#include "support/gateway_guidance.hpp"

#include "core/util.hpp"

namespace tidepost::testsupport {

using nlohmann::json;

void serve_guidance(Gateway& gw) {
    gw.declare("ai_guidance_versions",
               "id text, organization_id text, team_id text, version_no int, status text, content jsonb, "
               "created_by text, created_at timestamptz, updated_at timestamptz");
    gw.unique("ai_guidance_versions", {"team_id", "version_no"});
    gw.unique_by("ai_guidance_versions", "ai_guidance_versions_one_active",
                 [](const json& row) -> std::optional<std::string> {
                     if (!row.is_object() || row.value("status", json()) != "active") return std::nullopt;
                     return row.value("team_id", json()).dump();
                 });
}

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
                                      {"created_by", nullptr},
                                      {"created_at", now},
                                      {"updated_at", now}}});
    return id;
}

}  // namespace tidepost::testsupport
