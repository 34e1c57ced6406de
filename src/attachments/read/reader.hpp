// Reader processes: every attachment that is not plain text is read by the
// program's own executable started in its reader mode, one process per
// file, so that a file made to crash, hang or exhaust a reader costs one
// attachment and never the program. The process limits itself (20 s of
// CPU, 512 MiB of data, no core, no file writes, only its pipe, gone with
// the program); the program kills it after 40 s, reaps it, and runs at
// most two at once. The request goes through the pipe, never the command
// line or the environment.
#pragma once

#include "attachments/read/frames.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tidepost::attachments::read {

// The argument that starts the program as a reader process.
inline constexpr std::string_view kReaderFlag = "--attachment-reader";
// A reader process's exit status when an allocation fails.
inline constexpr int kReaderMemoryExit = 86;

// How reader processes are started; the program's own executable unless a
// test or benchmark sets another.
struct ReaderProgram {
    std::filesystem::path path;        // empty: this executable
    std::vector<std::string> args;     // after the program name; {kReaderFlag} by default
    std::chrono::milliseconds wall{40'000};
    std::chrono::milliseconds slot_wait{60'000};
};
void set_reader_program(ReaderProgram program);
ReaderProgram reader_program();

// The reply of one reader process to `request`. A crash, a kill or a
// limit is a reply with `Failed` and its text (logged under "[附件]"); an
// error of the call (no process could start, no slot free within the wait)
// is the error text, and the file is tried again later.
std::expected<Reply, std::string> run_reader(const Request& request);

// The reader mode's whole life: limits, one request from standard input,
// the reply on standard output. Called by `main` before anything else.
int reader_main();

}  // namespace tidepost::attachments::read
