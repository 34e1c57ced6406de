// The crash uploader: one background thread, "crash-upload", that sends the
// crash records to the makers' cloud storage and deletes each once stored.
// It runs in passes, the first 30 seconds after start and then 600 seconds
// after the previous one, each earlier as soon as a new record is saved or
// someone signs in.
// Records stay while the user is offline or signed out; only a record too
// large to send is given up. The upload itself (the signed-in gateway call
// and the PUT) is handed in at start-up.
#pragma once

#include "diagnostics/log_bundle.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

namespace tidepost::diagnostics::crash {

// Uploads one record's bytes: the stored object's name, or why not.
using Upload = log_bundle::Put;

// At most this many records a pass; larger records are never sent.
inline constexpr std::size_t kPerPass = 10;
inline constexpr std::uintmax_t kMaxRecord = 2'097'152;

// One pass: the 10 oldest records of `folder`, each uploaded and deleted, or
// deleted unsent when too large. Signed out ends the pass silently, any
// other failure ends it with its line.
void upload_pending(const Upload& upload, const std::filesystem::path& folder);

struct Pacing {
    std::chrono::milliseconds first{std::chrono::seconds(30)};
    std::chrono::milliseconds every{std::chrono::seconds(600)};
};
// The thread's body: waits `first`, then passes with `every` between them,
// until `stop` is set (and the wake-up raised); the program never sets it.
void run(const Upload& upload, const std::filesystem::path& folder, Pacing pacing, const std::atomic<bool>& stop);

// Starts the thread "crash-upload" when the crash folder was set up.
void spawn(Upload upload);

}  // namespace tidepost::diagnostics::crash
