// Helpers for local API tests: a shared state over a fresh database, a
// handler installed for the life of a scope, and the day log of this test
// process (logging goes to a temporary folder on first use).
#pragma once

#include "api/route.hpp"
#include "core/state.hpp"

#include <filesystem>
#include <string>

namespace tidepost::testsupport {

// A shared state over a fresh "quillhub.db" in `dir`, with both wake-up
// signals and a memory session (signed out); no gateway.
core::state::AppState make_state(const std::filesystem::path& dir);

// Installs `h` for `id` and puts back what was there when it goes.
class ScopedHandler {
public:
    ScopedHandler(std::string id, api::Handler h);
    ~ScopedHandler();
    ScopedHandler(const ScopedHandler&) = delete;
    ScopedHandler& operator=(const ScopedHandler&) = delete;

private:
    std::string id_;
    api::Handler before_;
};

// Today's log of this process so far (logging is set up on first call).
std::string log_text();

}  // namespace tidepost::testsupport
