// An environment variable set (or unset) for the length of a scope.
#pragma once

#include <optional>
#include <string>

namespace tidepost::testsupport {

// Sets (a value) or unsets (none) one variable; the old state comes back
// when the scope ends.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace tidepost::testsupport
