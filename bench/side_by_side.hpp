// What the side-by-side benchmarks share: a program run to its end with
// its output dropped (the reference tool of a round), and the counters of
// a series of rounds (min, median and max, and the load average).
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace tidepost::bench {

// Runs `argv` (found on PATH) with its output to /dev/null and waits;
// true when it exits 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args.front(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Counters "<name>_min", "<name>_med" and "<name>_max" of the rounds' figures.
inline void min_med_max(benchmark::State& state, const std::string& name, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[name + "_min"] = v.front();
    state.counters[name + "_med"] = v[v.size() / 2];
    state.counters[name + "_max"] = v.back();
}

// The counter "load1": the machine's load average over the last minute.
inline void load_counter(benchmark::State& state) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0) state.counters["load1"] = load[0];
}

}  // namespace tidepost::bench
