// A shared state wired to the whole gateway stand-in (`StandIn`, sign-in and
// accounts included): both clients, a file-kept session in the test's folder, an
// empty mailbox cache; helpers to send local API requests in a language and
// to sign in through the real routes.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"
#include "support/accounts.hpp"
#include "support/gateway.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace tidepost::testsupport {

struct SignedInWorld {
    TempDir dir{"signed-in"};
    Gateway gw;
    StandIn standin{gw};
    Accounts& accounts = standin.accounts;
    core::state::AppState state;
    std::filesystem::path session_file;

    SignedInWorld();

    // A parsed local API request with "x-ui-lang" set to `lang`.
    static api::http::Req request(std::string method, std::string path, nlohmann::json body = nullptr,
                                  std::string lang = "zh");

    // A request as a handler sees it, without a path: a method, a raw body
    // and query parameters.
    static api::http::Req bare_request(std::string method, std::string body = "",
                                       std::map<std::string, std::string> query = {});

    // Requests a code for `email` and verifies it through the routes; the
    // verification's answer.
    api::http::Result sign_in(const std::string& email, std::string lang = "zh");

    // Starts out signed in as `email` (an added user) with a token issued
    // for an hour, without the sign-in routes and their side effects.
    void signed_in_as(const std::string& email);
};

// The space tests' world: the cast of `add_cast` and Alice signed in, with
// the state under a short name.
struct AliceWorld : SignedInWorld {
    AliceWorld();
    core::state::AppState& st = state;
};

}  // namespace tidepost::testsupport
