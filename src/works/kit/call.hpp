// One call of the script kit: a fresh engine runtime (256 MiB heap, 1 MiB
// stack, stopped once more than 600 seconds have passed since it was made:
// past that only a few more engine jobs run before the call fails)
// and one full context, the host function `__host` bound to the call's host,
// the whole bundle evaluated, one entry of the global `kit` called with JSON
// arguments, its promise driven to the end one engine job at a time and the
// settled value handed back as JSON. Nothing survives the call. The steps
// are timed ("建运行时", "加载脚本", "执行（其中等宿主 N ms）", "结果转 JSON").
// Failures are plain texts; callers decide what to log or answer.
#pragma once

#include "works/kit/host.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::api::timing { class Steps; }

namespace tidepost::works::kit {

// The limits of one call, and the clock its deadline and host waits are
// read on (a seam, so the deadline can be reached without waiting).
struct Limits {
    std::size_t memory = 268'435'456;                 // bytes of engine heap
    std::size_t stack = 1'048'576;                    // bytes of engine stack
    std::chrono::nanoseconds run_time = std::chrono::seconds(600);  // more than this stops the script
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The text of a call its deadline ended, whatever its script was doing
// then (the engine's own text of an interrupted script, which may be
// followed by a line feed and the stack where it stopped).
inline constexpr std::string_view kTimedOutText = "Error: interrupted";

// Whether a failed call's text says its deadline ended it.
bool timed_out(std::string_view error);

// The error reply every host operation gets once the call's time is up
// (the operation is not run).
inline constexpr std::string_view kTimeUpMessage = "后台任务已超时";

// Runs `entry` of the embedded bundle with `args`.
std::expected<nlohmann::json, std::string> call(Host host, std::string_view entry, const std::vector<nlohmann::json>& args);

// The same over another script (a bundle text; the engine reads it up to
// its length, and it must be followed by a NUL in memory, as std::string
// and the embedded bundle are), with other limits, marking its steps on
// `steps` (named after the entry by the caller).
std::expected<nlohmann::json, std::string> call_script(Host host, std::string_view script, std::string_view entry,
                                                       const std::vector<nlohmann::json>& args, const Limits& limits,
                                                       api::timing::Steps& steps);

}  // namespace tidepost::works::kit
