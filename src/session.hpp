// The signed-in state. Holds the session tokens behind its own lock.
// (The sign-in flow and persistence come with the gateway work; until then
// the session lives in memory only.)
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace tidepost::session {

class Session {
public:
    // The signed-in e-mail address, or nothing when signed out.
    std::optional<std::string> current_email() const;
    void set_email_for_memory_session(std::optional<std::string> email);

private:
    mutable std::mutex mu_;
    std::optional<std::string> email_;
};

}  // namespace tidepost::session
