/*
 * Sets the calling member's read mark, either for the whole inbox through one remote procedure or
 * for a single e-mail through a row of its own. The single path first checks that the e-mail is
 * visible in the team, then updates the member's row or inserts it if there is none. An insert
 * that loses a race falls back to the same update, so both orders end with the requested mark.
 */
#include "labels/handling/read_marks.hpp"

#include "account/remote.hpp"
#include "labels/handling/body.hpp"
#include "labels/handling/clock.hpp"

namespace tidepost::labels::handling {

namespace {

constexpr const char* kReads = "email_read_states";

}  // namespace

api::http::Result mark_read(const core::state::AppState& state, const api::http::Req& req) {
    const auto body = lenient_body(req, {{"id", Kind::Text}, {"isRead", Kind::Boolean}, {"markAllRead", Kind::Boolean}});
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(remote.error());
    const auto& scope = remote->scope;

    // Checked before the id, so a body with both marks everything and ignores the id.
    if (boolean_of(body, "markAllRead") == true) {
        auto r = remote->rpc("mark_inbox_read", {{"p_organization_id", scope.organization_id},
                                                 {"p_team_id", scope.team_id},
                                                 {"p_profile_id", scope.profile_id},
                                                 {"p_mailbox_id", nullptr}});
        if (!r) return std::unexpected(r.error());
        return api::http::Resp::json({{"success", true}});
    }
    const auto id = text_of(body, "id");
    if (!id) return std::unexpected(api::http::ApiError(400, "缺少邮件 ID"));
    // An absent or null `isRead` counts as true, because an empty optional differs from false;
    // only an explicit false marks the e-mail unread.
    const bool read = boolean_of(body, "isRead") != false;

    // The mark's own query filters by e-mail and member only, so team membership and deletion must
    // be settled here first.
    auto q = remote->in_team();
    q.filter("id", "eq", *id).filter("deleted_at", "is", "null").param("select", "id");
    auto email = remote->row("email_messages", q);
    if (!email) return std::unexpected(email.error());
    if (!*email) return std::unexpected(api::http::ApiError(404, "邮件不存在或无权查看"));

    const auto at = now_iso();
    // Marking unread also clears `read_at`.
    nlohmann::json change = {{"is_read", read}, {"read_at", read ? nlohmann::json(at) : nlohmann::json()}, {"updated_at", at}};
    server::serverdb::Query mine;
    mine.filter("email_message_id", "eq", *id).filter("profile_id", "eq", scope.profile_id);
    // Works on a copy of `mine`, so the select does not end up in the query the update uses.
    auto existing = remote->row(kReads, server::serverdb::Query(mine).param("select", "email_message_id"));
    if (!existing) return std::unexpected(existing.error());
    auto update = [&]() -> api::http::Result {
        if (auto u = remote->update(kReads, mine, change); !u) return std::unexpected(u.error());
        return api::http::Resp::json({{"success", true}, {"isRead", read}});
    };
    if (*existing) return update();

    auto row = change;
    row["organization_id"] = scope.organization_id;
    row["email_message_id"] = *id;
    row["profile_id"] = scope.profile_id;
    if (auto inserted = remote->insert(kReads, row); !inserted) {
        // Another request made the row meanwhile: move that one instead.
        if (inserted.error().is_conflict()) return update();
        return std::unexpected(account::remote::db_error(std::move(inserted.error())));
    }
    return api::http::Resp::json({{"success", true}, {"isRead", read}});
}

}  // namespace tidepost::labels::handling
