// Puts a process-wide setting back when a scope ends, also when a failed
// assertion ends the test early: all tests of a program share one process,
// and a setting (or a callback into a finished test's locals) left behind
// would change every test that runs after it.
#pragma once

#include <functional>
#include <utility>

namespace tidepost::testsupport {

class Restore {
public:
    // Runs `undo` when the object goes.
    explicit Restore(std::function<void()> undo) : undo_(std::move(undo)) {}
    ~Restore() {
        if (undo_) undo_();
    }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

private:
    std::function<void()> undo_;
};

// Keeps what `get` answers now and hands it back to `set` at the end, e.g.
// `auto kept = restore(job_limits, set_job_limits);`.
template <class Get, class Set>
Restore restore(Get get, Set set) {
    return Restore([set, saved = get()] { set(saved); });
}

}  // namespace tidepost::testsupport
