/*
 * Reads and saves the display name in the caller's own profiles row. get and update both connect
 * first to learn the scope, then go through own_profile, which selects the row by the scope's
 * profile id. update cleans and checks the name before connecting, writes only a changed name, and
 * refreshes the cached shell last, so a failed save leaves the cache alone.
 */
#include "feed/profile.hpp"

#include "account/shell.hpp"
#include "core/logging.hpp"
#include "core/page_text.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::feed::profile {

using account::remote::Remote;
using api::http::ApiError;
using nlohmann::json;
using server::serverdb::Query;

namespace {

Query own_row(const Remote& remote) {
    Query q;
    q.filter("id", "eq", remote.scope.profile_id);
    return q;
}

// The cause goes to the log only; the page gets a general text in its language, with status 500
// whatever the cause's own status was.
ApiError save_failed(std::string_view lang, const ApiError& cause) {
    core::logging::write("[PROFILE] 保存姓名失败：{}", cause.message);
    return ApiError(500, core::page_text::text(lang, "保存失败，请稍后重试", "Could not save. Try again later."));
}

}  // namespace

std::string clean_name(std::string_view name) {
    std::string out;
    bool blank = false;
    for (std::size_t i = 0; i < name.size();) {
        auto [c, n] = core::util::next_char(name, i);
        i += n;
        if (c <= 0x20 || c == 0x7f || core::util::is_space(c)) {
            // Only notes that a blank is due; it is written when the next visible character comes.
            // So "  Ann \t Lee " becomes "Ann Lee", with nothing to trim at the end.
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        core::util::append_utf8(out, c);
    }
    return out;
}

std::expected<json, ApiError> own_profile(const Remote& remote) {
    auto q = own_row(remote);
    q.param("select", "display_name,email");
    auto row = remote.row("profiles", q);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return json{{"display_name", ""}, {"email", nullptr}};
    return std::move(**row);
}

api::http::Result get(const core::state::AppState& state) {
    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto row = own_profile(*remote);
    if (!row) return std::unexpected(std::move(row.error()));
    std::string email;
    // The address in the scope takes precedence; the row's email is used only when the scope has
    // none.
    if (remote->scope.email) email = *remote->scope.email;
    else if (const auto* e = api::http::text_member(*row, "email")) email = *e;
    email = core::util::to_lower(core::util::trim(email));
    return api::http::Resp::json({{"displayName", api::http::text_or_empty(*row, "display_name")},
                                  {"email", email.empty() ? json() : json(email)},
                                  {"maxLength", kMaxNameLength}});
}

api::http::Result update(const core::state::AppState& state, const api::http::Req& req) {
    const json body = req.json().value_or(json());
    const auto name = clean_name(api::http::text_or_empty(body, "displayName"));
    if (name.empty()) return std::unexpected(ApiError(400, core::page_text::text(req.lang, "请填写你的姓名", "Enter your name")));
    // Measured after cleaning and in UTF-16 units: an emoji outside the basic plane counts as two,
    // so 30 of them fill the limit.
    if (core::util::utf16_length(name) > kMaxNameLength)
        return std::unexpected(
            ApiError(400, core::page_text::text(req.lang, "姓名最多 60 个字", "Names can be up to 60 characters")));

    auto remote = account::remote::connect(state);
    if (!remote) return std::unexpected(std::move(remote.error()));
    auto row = own_profile(*remote);
    if (!row) return std::unexpected(save_failed(req.lang, row.error()));
    if (api::http::member_or_null(*row, "display_name") != name) {
        auto done = remote->update("profiles", own_row(*remote), {{"display_name", name}});
        if (!done) return std::unexpected(save_failed(req.lang, done.error()));
    }
    // Runs even when the row already held this name, so a cached shell with an older name is
    // brought up to date.
    account::shell::remember_name(state, name);
    return api::http::Resp::json({{"success", true}, {"displayName", name}, {"maxLength", kMaxNameLength}});
}

}  // namespace tidepost::feed::profile
