// Binds background mail work to the account and space it started in. A
// space switch or a sign-out raises the fence; work that started before
// writes nothing more afterwards, neither into the local database nor to
// the server. A local write runs while holding the fence (`if_current`),
// so a reset never slips in between the check and the write; server calls
// use the token and member scope taken when the work started, never the
// ones active when they happen to run.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <cstdint>
#include <expected>
#include <functional>

namespace tidepost::core::state { struct AppState; }

namespace tidepost::mail::sync {

// Why bound work stopped without writing.
inline constexpr std::string_view kStale = "已切换空间或退出登录，这一轮同步停下";

// The account and space one piece of work belongs to.
struct Bound {
    account::remote::Remote remote;  // token and member scope when the work started
    std::uint64_t generation = 0;    // of the fence when the work started

    // True while no reset has happened since the work started.
    bool current() const;
};

// The binding of work starting now: the fence's generation is read before
// the server access of the active space is made, so a reset in between
// leaves the binding stale rather than pointing at the new space.
std::expected<Bound, api::http::ApiError> bind(const core::state::AppState& state);

// The fence's generation.
std::uint64_t generation();

// Raises the fence; returns once no write runs under the old generation.
void raise_fence();

// Runs `write` holding the fence when `bound` is current: true when it ran.
bool if_current(const Bound& bound, const std::function<void()>& write);

}  // namespace tidepost::mail::sync
