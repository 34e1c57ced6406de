#include "support/signed_in.hpp"

#include "account/auth.hpp"
#include "core/util.hpp"
#include "mail/mailbox.hpp"
#include "server/serverdb.hpp"
#include "server/session.hpp"
#include "server/zentrel.hpp"
#include "support/api_state.hpp"
#include "support/process.hpp"

#include <chrono>
#include <stdexcept>

namespace tidepost::testsupport {

SignedInWorld::SignedInWorld() {
    state = make_state(dir.path());
    state.gateway = std::make_shared<server::zentrel::Zentrel>(gw.origin(), gw.project());
    state.server_db = std::make_shared<server::serverdb::ServerDb>(gw.table_base());
    session_file = dir / "session.json";
    state.session = std::make_shared<server::session::Session>(state.gateway->workflow_base(),
                                                       server::session::Persistence::in_file(session_file));
    state.mailboxes = std::make_shared<mail::MailboxCache>();
}

api::http::Req SignedInWorld::request(std::string method, std::string path, nlohmann::json body, std::string lang) {
    api::http::Request r{std::move(method), "/api/" + path, {{"x-ui-lang", lang}},
                         body.is_null() ? std::string() : body.dump()};
    auto req = api::http::Req::from_http(std::move(r));
    // A path that from_http does not accept is a mistake in the test, so it throws instead of
    // returning an error result.
    if (!req) throw std::runtime_error("not an API path: " + path);
    return std::move(*req);
}

api::http::Req SignedInWorld::bare_request(std::string method, std::string body,
                                           std::map<std::string, std::string> query) {
    api::http::Req r;
    r.method = std::move(method);
    r.body = std::move(body);
    r.query_params = std::move(query);
    return r;
}

api::http::Result SignedInWorld::sign_in(const std::string& email, std::string lang) {
    auto asked = account::auth::request_code(state, request("POST", "email-login/request-code", {{"email", email}}, lang));
    if (!asked) return std::unexpected(asked.error());
    // The lookup uses the trimmed, lower-case address, while the routes get it as typed. With no
    // code found, an empty one is sent to verify.
    auto code = accounts.code_for(core::util::to_lower(core::util::trim(email)));
    // Counted before verify, since the background request may be answered before verify returns,
    // and the wait would then see no change.
    const auto before = accounts.own_workspace_answers();
    auto r = account::auth::verify(state,
                                   request("POST", "email-login/verify", {{"email", email}, {"code", code.value_or("")}}, lang));
    // A sign-in asks for the user's own workspace on a thread of its own:
    // wait until the stand-in has answered it, so that a test counting the
    // gateway's requests from here on does not count that one.
    const auto* answer = r ? r->as_json() : nullptr;
    // An answer with "redirect" skips the wait. The wait's result is dropped, so after 10 seconds
    // without a change sign_in returns all the same.
    if (answer && answer->value.is_object() && !answer->value.contains("redirect"))
        (void)wait_until([&] { return accounts.own_workspace_answers() != before; }, std::chrono::seconds(10),
                         std::chrono::milliseconds(2));
    return r;
}

AliceWorld::AliceWorld() {
    log_text();  // the day log exists before anything is logged
    add_cast(accounts);
    signed_in_as("alice@example.com");
}

void SignedInWorld::signed_in_as(const std::string& email) {
    // The access token is issued by accounts for this user, which is why AliceWorld calls add_cast
    // first.
    state.session->save(server::session::Tokens::make(email, accounts.issue_token(email), 3600,
                                              "rt-not-used-" + core::util::new_id()));
}

}  // namespace tidepost::testsupport
