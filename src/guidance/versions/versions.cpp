#include "guidance/versions/versions.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "guidance/versions/looser.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tidepost::guidance::versions {

using nlohmann::json;
namespace util = core::util;

namespace {

struct Refusal {
    std::string_view code;
    std::string_view text;
};
constexpr std::array<Refusal, 5> kRefusals = {{
    {"not_found", "没找到这份草稿，请刷新页面"},
    {"not_draft", "这个版本已经发布过了，请刷新页面"},
    {"not_tested", "还没拿邮件看过效果。请先至少选一封，看判断会怎么变"},
    {"changed_after_test", "看完之后补充又改过了，请再看一遍，再让新邮件用上"},
    {"looser_unconfirmed", "有的邮件会判得更松，请先勾选确认，再让新邮件用上"},
}};

// Puts the kept content back onto the draft the sequence started with. A
// draft that is now another row, or that changed again, is left alone; a
// request that fails is tried again.
void restore(const account::remote::Remote& remote, const std::string& draft_id, const content::Content& kept) {
    std::string last_error;
    for (int attempt = 0; attempt <= kRestoreRetries; ++attempt) {
        auto now = load_version(remote, "draft");
        if (!now) {
            last_error = now.error().message;
            continue;
        }
        if (!*now || api::http::text_or_empty(**now, "id") != draft_id) return;
        auto written = write_draft(remote, **now, kept);
        if (written) return;
        last_error = written.error().message;
    }
    core::logging::write("[AI-GUIDANCE] 发布没成，草稿内容没能改回去：" + last_error);
}

}  // namespace

std::int64_t revision(const json& row) {
    return whole(row, "revision").value_or(0);
}

std::expected<std::optional<json>, api::http::ApiError> load_version(const account::remote::Remote& remote,
                                                                    std::string_view status) {
    auto q = remote.in_team();
    q.param("select", kColumns).filter("status", "eq", status);
    return remote.row(kTable, q);
}

std::expected<void, api::http::ApiError> ensure_draft(const account::remote::Remote& remote) {
    auto reply = remote.rpc("ensure_ai_guidance_draft", {{"p_organization_id", remote.scope.organization_id},
                                                         {"p_team_id", remote.scope.team_id},
                                                         {"p_actor_profile_id", remote.scope.profile_id}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

server::serverdb::Query draft_query(const account::remote::Remote& remote, const json& row) {
    auto q = remote.in_team();
    q.filter("id", "eq", api::http::text_or_empty(row, "id")).filter("status", "eq", "draft").filter("revision", "eq", revision(row));
    return q;
}

std::expected<std::optional<json>, api::http::ApiError> write_draft(const account::remote::Remote& remote,
                                                                   const json& row, const content::Content& content) {
    auto rows = remote.update(kTable, draft_query(remote, row), {{"content", content.to_json()}});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<json>();
    return std::optional<json>(std::move(rows->front()));
}

api::http::ApiError blocked(std::string_view code) {
    const Refusal* found = &kRefusals[0];
    for (const auto& r : kRefusals)
        if (r.code == code) found = &r;
    return api::http::ApiError(409, std::string(found->text)).with_code(found->code);
}

std::expected<void, api::http::ApiError> swap_published(const account::remote::Remote& remote, const json& draft,
                                                        const content::Content& publish, const content::Content& after,
                                                        bool looser, bool confirm_looser) {
    const auto kept = content::read_content(draft.is_object() ? draft.value("content", json()) : json());
    const auto draft_id = api::http::text_or_empty(draft, "id");

    auto written = write_draft(remote, draft, publish);
    if (!written) return std::unexpected(std::move(written.error()));
    if (!*written) return std::unexpected(blocked("changed_after_test"));
    const json& row = **written;

    auto fail = [&](api::http::ApiError e) -> std::expected<void, api::http::ApiError> {
        restore(remote, draft_id, kept);
        return std::unexpected(std::move(e));
    };

    const auto r = revision(row);
    const auto t = util::now_iso();
    json marker = {{"tested_at", t},
                   {"tested_revision", r},
                   {"test_summary",
                    {{"looser", looser},
                     {"tested", 1},
                     {"looserCount", looser ? 1 : 0},
                     {"failed", 0},
                     {"testedRevision", r},
                     {"testedAt", t},
                     {"results", json::array()}}}};
    if (looser) marker["looser_seen_revision"] = r;
    auto q = draft_query(remote, row);
    q.param("select", "id");
    auto marked = remote.update(kTable, q, marker);
    if (!marked) return fail(std::move(marked.error()));
    if (marked->empty()) return fail(blocked("changed_after_test"));

    auto reply = remote.rpc("publish_ai_guidance_version",
                            {{"p_organization_id", remote.scope.organization_id},
                             {"p_team_id", remote.scope.team_id},
                             {"p_version_id", row.is_object() ? row.value("id", json()) : json()},
                             {"p_actor_profile_id", remote.scope.profile_id},
                             {"p_confirm_looser", confirm_looser}});
    if (!reply) return fail(std::move(reply.error()));
    const auto result = server::serverdb::rpc_result(*reply, "publish_ai_guidance_version");
    const bool ok = result.is_object() && result.value("ok", json()) == json(true);
    if (!ok) {
        const auto code = api::http::text_or_empty(result, "code");
        return fail(blocked(code.empty() ? "not_found" : code));
    }

    if (auto ensured = ensure_draft(remote); !ensured) return ensured;
    auto fresh = load_version(remote, "draft");
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (*fresh) {
        auto filled = write_draft(remote, **fresh, after);
        if (!filled) return std::unexpected(std::move(filled.error()));
    }
    return {};
}

}  // namespace tidepost::guidance::versions
