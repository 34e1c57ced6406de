/*
 * Holds the tokens of one sign-in in memory, mirrors them to the keychain or a file, and trades
 * the refresh token for new tokens when little time is left. A caller enters through access_token,
 * which serialises on refresh_mu_ and lets renew_once copy the held tokens, ask the gateway with
 * tokens_mu_ free, and store the answer through save_if only if the held tokens still equal the
 * copy. Nested locks follow one order: refresh_mu_, then tokens_mu_, then failure_mu_. Stored
 * texts and gateway answers are taken whole or rejected whole, so a partly filled set of tokens is
 * not kept.
 */
#include "server/session.hpp"

#include "core/hooks.hpp"
#include "core/logging.hpp"
#include "core/unread.hpp"
#include "core/util.hpp"
#include "server/secrets.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <system_error>

namespace tidepost::server::session {

namespace {

constexpr std::string_view kRefresh = "desktop-session-refresh";
constexpr std::string_view kClose = "desktop-session-close";

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "+600", "-5", "42" after trimming; nothing else.
std::optional<std::int64_t> integer_text(std::string_view text) {
    text = core::util::trim(text);
    if (text.empty()) return std::nullopt;
    bool plus = text.front() == '+';
    if (plus) text.remove_prefix(1);
    // from_chars takes a leading "-" but no "+", so the plus is stripped by hand. Without this
    // test "+-5" would then pass as -5; "++5" fails in from_chars itself.
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The number must use up the whole text: "42s" stops before the end, and a value too large for
    // 64 bits sets ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    // Steps by whole characters, so the length rule for refresh tokens counts characters, not
    // bytes: 16 characters of two bytes each count as 16.
    for (std::size_t i = 0; i < text.size(); ++n) i += core::util::next_char(text, i).second;
    return n;
}

// A missing member, one that is not a string and a blank one all give empty text, so issued_tokens
// needs a single test for each token.
std::string trimmed_text(const nlohmann::json& answer, const char* name) {
    auto it = answer.find(name);
    if (it == answer.end() || !it->is_string()) return {};
    return std::string(core::util::trim(it->get_ref<const std::string&>()));
}


std::optional<Tokens> load(const std::string& key, const Persistence& p) {
    switch (p.kind) {
        case Persistence::Kind::Keychain: {
            auto stored = server::secrets::load_session(key);
            if (!stored) {
                core::logging::write("[SESSION] {}", stored.error().text());
                return std::nullopt;
            }
            // The keychain answered but holds nothing for this key: signed out, and not worth a
            // log line.
            if (!*stored) return std::nullopt;
            return Tokens::from_text(**stored);
        }
        case Persistence::Kind::File: {
            auto text = core::util::read_file(p.file);
            if (!text) return std::nullopt;
            auto doc = core::util::parse_json_strict(*text);
            if (!doc || !doc->is_object()) return std::nullopt;
            // The file has room for one sign-in, so the key written by file_text must match
            // exactly before its tokens are used. On a mismatch this key starts signed out and the
            // file stays untouched until the next save.
            auto server = doc->find("server");
            if (server == doc->end() || !server->is_string() || server->get_ref<const std::string&>() != key)
                return std::nullopt;  // another gateway's sign-in
            auto tokens = doc->find("tokens");
            if (tokens == doc->end()) return std::nullopt;
            return Tokens::from_json(*tokens);
        }
        case Persistence::Kind::Memory:
            break;
    }
    return std::nullopt;
}

}  // namespace

// ---- tokens ----

Tokens Tokens::make(std::string email, std::string access_token, std::int64_t lifetime, std::string refresh_token,
                    std::optional<std::int64_t> now) {
    return Tokens{std::move(email), std::move(access_token), now.value_or(unix_now()) + lifetime,
                  std::move(refresh_token)};
}

std::string Tokens::to_text() const {
    // The replace handler in the dump below swaps invalid UTF-8 for a replacement character; the
    // strict default would throw, and here that would happen while tokens_mu_ is held for
    // persisting.
    nlohmann::ordered_json j;
    j["email"] = email;
    j["accessToken"] = access_token;
    j["accessExpiresAt"] = access_expires_at;
    j["refreshToken"] = refresh_token;
    // Kept in member order, so not through core::util::json_text.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Tokens> Tokens::from_json(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    // Gives pointers into `v` rather than copies; the strings are copied only once all four
    // members have passed.
    auto text = [&](const char* name) -> const std::string* {
        auto it = v.find(name);
        return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    auto email = text("email");
    auto access = text("accessToken");
    auto refresh = text("refreshToken");
    auto exp = v.find("accessExpiresAt");
    if (!email || !access || !refresh || exp == v.end()) return std::nullopt;
    auto at = core::util::json_int64(*exp);
    if (!at) return std::nullopt;
    return Tokens{*email, *access, *at, *refresh};
}

std::optional<Tokens> Tokens::from_text(std::string_view text) {
    auto doc = core::util::parse_json_strict(text);
    if (!doc) return std::nullopt;
    return from_json(*doc);
}

std::string file_text(const std::string& key, const Tokens& t) {
    // nlohmann::json sorts its members by name, so the text comes out alphabetically whatever the
    // order written here. load finds them by name and does not depend on it.
    nlohmann::json j = {{"server", key},
                        {"tokens",
                         {{"accessExpiresAt", t.access_expires_at},
                          {"accessToken", t.access_token},
                          {"email", t.email},
                          {"refreshToken", t.refresh_token}}}};
    return core::util::json_text(j);
}

std::optional<Issued> issued_tokens(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    std::optional<std::int64_t> lifetime;
    if (auto it = answer.find("expires_in"); it != answer.end()) {
        // The lifetime may come as text: " +3600 " and 3600 give the same result.
        if (it->is_string()) lifetime = integer_text(it->get_ref<const std::string&>());
        else lifetime = core::util::json_int64(*it);
    }
    if (!lifetime) return std::nullopt;
    std::string access = trimmed_text(answer, "access_token");
    std::string refresh = trimmed_text(answer, "refresh_token");
    // Only a literal false refuses the answer. A missing "success", or one of another type, leaves
    // the decision to the token checks below.
    if (auto s = answer.find("success"); s != answer.end() && s->is_boolean() && !s->get<bool>()) return std::nullopt;
    // Both texts are already trimmed, so a blank access token counts as empty. Lifetimes of 1 and
    // 3600 pass, 0 and 3601 do not.
    if (access.empty() || scalar_count(refresh) < 32 || *lifetime < 1 || *lifetime > 3600) return std::nullopt;
    return Issued{std::move(access), *lifetime, std::move(refresh)};
}

// ---- session ----

Clock Clock::system() { return Clock{unix_now, [] { return std::chrono::steady_clock::now(); }}; }

Session::Session() : Session(std::string(), Persistence::memory()) {}

Session::Session(std::string key, Persistence persistence, Clock clock)
    : key_(std::move(key)), persistence_(std::move(persistence)), clock_(std::move(clock)) {
    // Reads the members, not the parameters, which have been moved from by now.
    tokens_ = load(key_, persistence_);
}

bool Session::is_logged_in() const {
    std::lock_guard lock(tokens_mu_);
    return tokens_.has_value();
}

std::optional<std::string> Session::current_email() const {
    std::lock_guard lock(tokens_mu_);
    if (!tokens_) return std::nullopt;
    return tokens_->email;
}

std::optional<std::string> Session::refresh_token() const {
    std::lock_guard lock(tokens_mu_);
    if (!tokens_) return std::nullopt;
    return tokens_->refresh_token;
}

std::optional<std::string> Session::current_valid_token() const {
    // persist runs under this lock, so it can stay taken for the length of a keychain or file
    // write. None therefore means "not right now" and does not prove that nobody is signed in.
    std::unique_lock lock(tokens_mu_, std::try_to_lock);
    if (!lock.owns_lock() || !tokens_) return std::nullopt;
    // With an expiry of 1000 the token is given at 999 and no longer at 1000.
    if (tokens_->access_expires_at - clock_.unix_seconds() < 1) return std::nullopt;
    return tokens_->access_token;
}

void Session::save(std::optional<Tokens> tokens) {
    {
        // Released before tokens_mu_ is taken. save_if takes failure_mu_ inside tokens_mu_, so
        // holding both here in the opposite order could deadlock.
        std::lock_guard lock(failure_mu_);
        last_failure_.reset();
    }
    std::lock_guard lock(tokens_mu_);
    tokens_ = std::move(tokens);
    // Storing under the lock keeps memory and store in step: of two saves at once, the later one
    // in memory is also the later one written. refresh_mu_ is not taken, so a sign-out does not
    // wait for a renewal in progress.
    persist(tokens_);
}

bool Session::save_if(const Tokens& expected, std::optional<Tokens> tokens) {
    std::lock_guard lock(tokens_mu_);
    // Equality covers all four fields, so a new sign-in with the same email but other tokens
    // already counts as a change.
    if (!tokens_ || !(*tokens_ == expected)) return false;
    {
        std::lock_guard failure(failure_mu_);
        last_failure_.reset();
    }
    tokens_ = std::move(tokens);
    persist(tokens_);
    return true;
}

// The caller holds tokens_mu_ and has already set tokens_. A failure here is logged and does not
// undo that, so the running session goes on with the new state.
void Session::persist(const std::optional<Tokens>& tokens) {
    switch (persistence_.kind) {
        case Persistence::Kind::Keychain: {
            auto r = tokens ? server::secrets::save_session(key_, tokens->to_text()) : server::secrets::delete_session(key_);
            if (!r) core::logging::write("[SESSION] {}", r.error().text());
            break;
        }
        case Persistence::Kind::File: {
            const auto& path = persistence_.file;
            if (!tokens) {
                std::error_code ec;
                // Removing a file that does not exist is no error, so signing out twice logs
                // nothing.
                std::filesystem::remove(path, ec);
                if (ec) core::logging::write("[SESSION] 删除登录状态文件失败：{}", ec.message());
                break;
            }
            // Created owner-only from the first byte and renamed into place.
            if (auto w = core::util::write_file_atomic(path, file_text(key_, *tokens), 0600); !w) {
                core::logging::write("[SESSION] 登录状态写文件失败：{}", w.error());
                break;
            }
            std::error_code ec;
            std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace, ec);
            if (ec) core::logging::write("[SESSION] 设置登录状态文件权限失败：{}", ec.message());
            break;
        }
        case Persistence::Kind::Memory:
            break;
    }
}

std::expected<std::string, TokenError> Session::access_token(const server::zentrel::Zentrel& gateway) {
    std::lock_guard serial(refresh_mu_);
    // The sign-in can change while a renewal waits on the gateway; then the
    // answer is for the sign-in that holds afterwards. Each change is a
    // sign-in or sign-out by the user, so this goes round a few times at most.
    for (int round = 0;; ++round) {
        // Each round copies the held tokens afresh. A caller that waited for another's renewal
        // finds more than 120 seconds left and returns without a request.
        auto r = renew_once(gateway);
        if (r) return std::move(r->token);
        auto& e = r.error();
        // Rounds run from 0 to 3, so a fourth superseded result ends the loop and is reported as
        // signed_out with an empty text. Other errors return at once.
        if (!e.superseded || round == 3) return std::unexpected(TokenError{e.signed_out || e.superseded, std::move(e.text)});
    }
}

std::expected<Session::Renewed, Session::RenewError> Session::renew_once(const server::zentrel::Zentrel& gateway) {
    std::optional<Tokens> held;
    {
        std::lock_guard lock(tokens_mu_);
        held = tokens_;
    }
    if (!held) return std::unexpected(RenewError{true, false, {}});
    const std::int64_t remaining = held->access_expires_at - clock_.unix_seconds();
    // With an expiry of 1000 the held token is returned as it is up to 879 (121 left); from 880 on
    // a renewal is due.
    if (remaining > 120) return Renewed{held->access_token};

    bool cooling = false;
    {
        std::lock_guard lock(failure_mu_);
        if (last_failure_) {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.steady() - *last_failure_);
            // The cast drops fractions: 29.9 seconds count as 29 and still cool, 30.0 end the
            // pause. The steady clock keeps changes of the system time out of it.
            cooling = elapsed.count() <= 29;
        }
    }
    std::string failure;
    if (cooling) {
        // No request is made and last_failure_ stays as it was, so calls during the pause do not
        // prolong it.
        failure = std::string(kRefresh) + " 刚失败过，稍后再续";
    } else {
        auto reply = gateway.send(kRefresh, nlohmann::json{{"refresh_token", held->refresh_token}});
        if (!reply) {
            failure = reply.error().text();
        } else if (reply->status >= 200 && reply->status <= 299 && !server::zentrel::gateway_fault(reply->body)) {
            if (auto issued = issued_tokens(reply->body)) {
                auto renewed = Tokens::make(held->email, issued->access_token, issued->lifetime, issued->refresh_token,
                                            clock_.unix_seconds());
                // Copied before the move below, which empties `renewed` even when save_if refuses;
                // the refresh token is then still needed to close the new server session.
                std::string token = renewed.access_token;
                std::string refresh = renewed.refresh_token;
                if (save_if(*held, std::move(renewed))) return Renewed{std::move(token)};
                // Signed out or in as someone else meanwhile: the session
                // the gateway just opened belongs to nobody; close it.
                (void)gateway.send(kClose, nlohmann::json{{"refresh_token", refresh}});
                return std::unexpected(RenewError{false, true, {}});
            }
            failure = std::string(kRefresh) + " 回的令牌不合要求";
        } else if (reply->status == 401 || reply->status == 403) {
            // The gateway no longer takes this sign-in; one made meanwhile stays.
            if (!save_if(*held, std::nullopt)) return std::unexpected(RenewError{false, true, {}});
            // Reached only when the local sign-out took effect, so someone who signed in meanwhile
            // keeps their unread count.
            core::unread::set(0);
            return std::unexpected(RenewError{true, false, {}});
        } else {
            // A 2xx answer whose body carries a gateway fault also ends here. Code 40110 under
            // status 200 thus starts the cool-down and does not sign out; only status 401 or 403
            // does.
            failure = fmt::format("{} 返回 HTTP {}：{}", kRefresh, reply->status, reply->error_code().value_or(""));
        }
        std::lock_guard lock(failure_mu_);
        // Set after the reply, so the pause counts from the end of the failed attempt. Renewed,
        // superseded and signed-out results have returned before this.
        last_failure_ = clock_.steady();
    }
    // A token with time left still works for a while.
    if (remaining >= 1) return Renewed{held->access_token};
    // The tokens stay held, so a call after the cool-down tries the same refresh token again.
    return std::unexpected(RenewError{false, false, std::move(failure)});
}

}  // namespace tidepost::server::session
