// Where the benchmark process's resident memory lies, as counters of a
// Google Benchmark: the resident total and its anonymous and file-backed
// parts, the threads alive, what the malloc heap holds (in use, free but
// kept, mapped on its own) and what SQLite's allocator holds (its page
// caches among it). Read once the process has gone idle, these say which of
// heap, SQLite, thread stacks and code pages the idle figure is made of.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

namespace tidepost::bench {

// The value of a "Key:   N kB"-style line of a /proc file, in MiB.
inline double proc_mib(const char* file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
    return 0;
}

inline double threads_alive() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Threads:")) return std::stod(line.substr(8));
    return 0;
}

// Counters named `prefix` + what: rss, anon, file, threads, heap_used,
// heap_free, heap_mapped, sqlite (MiB except threads).
inline void count_memory(benchmark::State& state, const std::string& prefix) {
    constexpr double kMiB = 1024.0 * 1024.0;
    const auto heap = mallinfo2();
    state.counters[prefix + "rss_mib"] = proc_mib("/proc/self/status", "VmRSS:");
    state.counters[prefix + "anon_mib"] = proc_mib("/proc/self/status", "RssAnon:");
    state.counters[prefix + "file_mib"] = proc_mib("/proc/self/status", "RssFile:");
    state.counters[prefix + "threads"] = threads_alive();
    state.counters[prefix + "heap_used_mib"] = static_cast<double>(heap.uordblks) / kMiB;
    state.counters[prefix + "heap_free_mib"] = static_cast<double>(heap.fordblks) / kMiB;
    state.counters[prefix + "heap_mapped_mib"] = static_cast<double>(heap.hblkhd) / kMiB;
    state.counters[prefix + "sqlite_mib"] = static_cast<double>(sqlite3_memory_used()) / kMiB;
}

}  // namespace tidepost::bench
