/*
 * Measures the steps of a handler and writes them as one log line when the Steps object is
 * destroyed. Each mark measures from the previous one, or from construction, and takes over the
 * sub-steps recorded since. One mutex guards both lists and the time of the last mark.
 */
#include "api/timing.hpp"

#include "core/logging.hpp"

#include <cstdlib>

namespace tidepost::api::timing {

bool enabled() {
    static const bool on = std::getenv("TIDEPOST_TIMING") != nullptr;
    return on;
}

Millis millis_between(Clock::time_point from, Clock::time_point to) {
    // Millis is unsigned, so a negative difference would turn into a huge count.
    if (to <= from) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<Millis>(ns) / 1'000'000;
}

Millis millis_since(Clock::time_point from) { return millis_between(from, Clock::now()); }

std::string millis_text(Millis v) {
    // The loop below yields no digits for 0. For 120 it takes 0, 2 and 1, putting each in front.
    if (v == 0) return "0";
    std::string s;
    while (v > 0) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

Steps::Steps(std::string_view name, bool on) : on_(on), name_(name), start_(Clock::now()), last_(start_) {}

void Steps::mark(std::string_view label) {
    if (!on_) return;
    std::lock_guard lock(mu_);
    // Read under the lock, so concurrent marks take their times in the order in which they update
    // last_.
    auto now = Clock::now();
    auto ms = millis_between(last_, now);
    last_ = now;
    std::string step(label);
    step += ' ';
    step += millis_text(ms);
    if (!subs_.empty()) {
        step += "（";
        for (std::size_t i = 0; i < subs_.size(); ++i) {
            if (i) step += " / ";
            step += subs_[i];
        }
        step += "）";
        subs_.clear();
    }
    steps_.push_back(std::move(step));
}

void Steps::add_sub(std::string_view label, Millis ms) {
    std::lock_guard lock(mu_);
    std::string sub(label);
    sub += ' ';
    sub += millis_text(ms);
    subs_.push_back(std::move(sub));
}

std::string Steps::line() const {
    std::lock_guard lock(mu_);
    std::string out = "[TIMING] ";
    out += name_;
    out += ' ';
    out += millis_text(millis_since(start_));
    out += " ms：";
    bool first = true;
    // Sub-steps recorded after the last mark belong to no step yet and follow the steps as entries
    // of their own.
    for (auto* list : {&steps_, &subs_}) {
        for (auto& s : *list) {
            if (!first) out += " · ";
            out += s;
            first = false;
        }
    }
    return out;
}

Steps::~Steps() {
    if (!on_) return;
    core::logging::write(line());
}

}  // namespace tidepost::api::timing
