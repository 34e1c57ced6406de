/*
 * Guards one optional e-mail address with a mutex; a read hands out a copy made under the lock.
 */
#include "session.hpp"

namespace tidepost::session {

std::optional<std::string> Session::current_email() const {
    std::lock_guard lock(mu_);
    return email_;
}

void Session::set_email_for_memory_session(std::optional<std::string> email) {
    std::lock_guard lock(mu_);
    email_ = std::move(email);
}

}  // namespace tidepost::session
