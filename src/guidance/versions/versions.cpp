#include "guidance/versions/versions.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "guidance/versions/looser.hpp"
#include "guidance/versions/pending.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <set>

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

// The publications running in this process, by account and space: their
// records are theirs until they end, so no other request settles them, and
// a second publication of the same account and space is turned away.
class Running {
public:
    explicit Running(const account::remote::Scope& scope)
        : key_(scope.profile_id + '\x01' + scope.organization_id + '\x01' + scope.team_id) {
        std::lock_guard lock(mu());
        owned_ = keys().insert(key_).second;
    }
    ~Running() {
        if (!owned_) return;
        std::lock_guard lock(mu());
        keys().erase(key_);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    bool owned() const { return owned_; }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string>& keys() {
        static std::set<std::string> k;
        return k;
    }
    std::string key_;
    bool owned_ = false;
};

// `base` followed by the examples of `extra` whose key it lacks.
content::Content with_missing(const content::Content& base, const content::Examples& extra) {
    auto keys = content::example_keys(base.examples);
    auto examples = base.examples;
    for (const auto& e : extra) {
        auto key = content::example_key(e);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        examples.push_back(e);
    }
    return base.with_examples(std::move(examples));
}

// Writes what `target` makes of the current draft by compare-and-save: a
// draft that changed between the read and the write is read again and the
// write tried again, up to `kRestoreRetries` more times. `target` answers
// none when nothing is to be written.
using Target = std::function<std::optional<content::Content>(const json& row, const content::Content& current)>;
std::expected<void, api::http::ApiError> write_until_saved(const account::remote::Remote& remote,
                                                           const std::string& draft_id, const Target& target) {
    api::http::ApiError last(409, std::string(blocked("changed_after_test").message));
    for (int attempt = 0; attempt <= kRestoreRetries; ++attempt) {
        auto now = load_version(remote, "draft");
        if (!now) {
            last = std::move(now.error());
            continue;
        }
        if (!*now || (!draft_id.empty() && api::http::text_or_empty(**now, "id") != draft_id)) return {};
        const auto current = content::read_content(api::http::member_or_null(**now, "content"));
        const auto wanted = target(**now, current);
        if (!wanted || *wanted == current) return {};
        auto written = write_draft(remote, **now, *wanted);
        if (written && *written) return {};
        if (!written) last = std::move(written.error());
    }
    return std::unexpected(std::move(last));
}

// Puts the kept content back onto the draft the sequence started with. The
// whole content goes back while the draft is still as the sequence left it
// (at the revision its own write gave, or, when that write went unanswered,
// holding the published content); a draft another manager changed since
// keeps that change and gets back only the kept items it lacks. A draft
// that is now another row is left alone.
std::expected<void, api::http::ApiError> restore(const account::remote::Remote& remote, const Pending& pending) {
    auto done = write_until_saved(remote, pending.draft_id, [&](const json& row, const content::Content& current) {
        if (current == pending.kept) return std::optional<content::Content>();
        const bool untouched = pending.revision ? revision(row) == *pending.revision : current == pending.published;
        return std::optional<content::Content>(untouched ? pending.kept : with_missing(current, pending.kept.examples));
    });
    if (!done) core::logging::write("[AI-GUIDANCE] 发布没成，草稿内容没能改回去：" + done.error().message);
    return done;
}

// Gives the draft that follows a publication the after content: whole
// while the server's new draft still holds what went out, else (another
// manager edited it meanwhile) that draft with the after items it lacks.
std::expected<void, api::http::ApiError> fill_next_draft(const account::remote::Remote& remote, const Pending& pending) {
    std::optional<api::http::ApiError> last;
    for (int attempt = 0; attempt <= kRestoreRetries; ++attempt) {
        auto ensured = ensure_draft(remote);
        if (!ensured) {
            last = std::move(ensured.error());
            continue;
        }
        auto done = write_until_saved(remote, "", [&](const json&, const content::Content& current) {
            return std::optional<content::Content>(current == pending.published ? pending.after
                                                                                 : with_missing(current, pending.after.examples));
        });
        if (done) return {};
        last = std::move(done.error());
    }
    core::logging::write("[AI-GUIDANCE] 已经发布，新草稿的内容还没写好：" + last->message);
    return std::unexpected(std::move(*last));
}

// Whether the draft the sequence started with is now the active version;
// none when the server could not tell.
std::optional<bool> went_out(const account::remote::Remote& remote, const std::string& draft_id) {
    for (int attempt = 0; attempt <= kRestoreRetries; ++attempt) {
        auto active = load_version(remote, "active");
        if (active) return *active && !draft_id.empty() && api::http::text_or_empty(**active, "id") == draft_id;
    }
    return std::nullopt;
}

void forget(const core::db::Db& store, const account::remote::Remote& remote) {
    if (auto dropped = drop_pending(store, remote.scope); !dropped)
        core::logging::write("[AI-GUIDANCE] 发布记录没能清掉：" + dropped.error().text());
}

enum class Ending { restored, published, published_draft_pending };

// Ends a sequence of `pending` that stopped on the way; the record stays
// when the server could not tell or the draft could not be written.
std::expected<Ending, api::http::ApiError> finish(const core::db::Db& store, const account::remote::Remote& remote,
                                                  const Pending& pending) {
    const auto out = went_out(remote, pending.draft_id);
    if (!out) return std::unexpected(api::http::ApiError(502, std::string(kUnsettled)));
    if (*out) {
        if (!fill_next_draft(remote, pending)) return Ending::published_draft_pending;
        forget(store, remote);
        return Ending::published;
    }
    if (!restore(remote, pending)) return std::unexpected(api::http::ApiError(502, std::string(kUnsettled)));
    forget(store, remote);
    return Ending::restored;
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

std::expected<Published, api::http::ApiError> swap_published(const core::db::Db& store,
                                                             const account::remote::Remote& remote, const json& draft,
                                                             const content::Content& publish, const content::Content& after,
                                                             bool looser, bool confirm_looser) {
    Running running(remote.scope);
    if (!running.owned()) return std::unexpected(api::http::ApiError(409, std::string(kPublishRunning)));
    Pending pending{api::http::text_or_empty(draft, "id"),
                    content::read_content(draft.is_object() ? draft.value("content", json()) : json()), publish, after,
                    std::nullopt};
    if (auto kept = keep_pending(store, remote.scope, pending); !kept)
        return std::unexpected(api::http::ApiError::from_db(kept.error()));

    // A step that failed: the draft gets its content back unless the
    // publication went out after all.
    auto fail = [&](api::http::ApiError e) -> std::expected<Published, api::http::ApiError> {
        auto ended = finish(store, remote, pending);
        if (ended && *ended == Ending::published) return Published{};
        if (ended && *ended == Ending::published_draft_pending) return Published{std::string(kAfterPending)};
        return std::unexpected(std::move(e));
    };

    auto written = write_draft(remote, draft, publish);
    if (!written) return fail(std::move(written.error()));
    if (!*written) {
        forget(store, remote);
        return std::unexpected(blocked("changed_after_test"));
    }
    const json& row = **written;
    const auto r = revision(row);
    pending.revision = r;
    if (auto kept = keep_pending(store, remote.scope, pending); !kept)
        core::logging::write("[AI-GUIDANCE] 发布记录没能更新：" + kept.error().text());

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

    if (!fill_next_draft(remote, pending)) return Published{std::string(kAfterPending)};
    forget(store, remote);
    return Published{};
}

std::expected<void, api::http::ApiError> settle_pending(const core::db::Db& store, const account::remote::Remote& remote) {
    Running running(remote.scope);
    if (!running.owned()) return {};
    auto pending = load_pending(store, remote.scope);
    if (!pending) return std::unexpected(api::http::ApiError::from_db(pending.error()));
    if (!*pending) return {};
    auto ended = finish(store, remote, **pending);
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (*ended == Ending::published_draft_pending) return std::unexpected(api::http::ApiError(502, std::string(kUnsettled)));
    return {};
}

}  // namespace tidepost::guidance::versions
