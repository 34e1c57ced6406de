// Reader processes: every attachment that is not plain text is read by a
// reader program (the documents reader, or the mail reader for attached
// mail and xls workbooks: route.hpp), one process per file, so that a file made to crash, hang or exhaust a reader costs one
// attachment and never the program. The process limits itself (20 s of
// CPU, 512 MiB of data, as its command line says or tighter; no core, no
// file writes, only its pipe, gone with the program); the program kills it after 40 s, reaps it, and runs at
// most two at once. The request goes through the pipe, never the command
// line or the environment.
#pragma once

#include "attachments/read/frames.hpp"
#include "attachments/read/route.hpp"

#include <chrono>
#include <expected>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tidepost::attachments::read {

// The arguments that start the documents reader and the mail reader; the
// program itself, started with either, becomes that reader.
inline constexpr std::string_view kReaderFlag = "--attachment-reader";
inline constexpr std::string_view kMailReaderFlag = "--attached-mail-reader";
// A reader process's exit status when an allocation fails.
inline constexpr int kReaderMemoryExit = 86;

// The limits a reader process sets itself, and the most it accepts.
inline constexpr std::chrono::seconds kReaderCpu{20};
inline constexpr std::size_t kReaderMemoryMiB = 512;

// How reader processes are started; the program's own executable unless a
// test or benchmark sets another.
struct ReaderProgram {
    std::filesystem::path path;        // empty: this executable
    std::filesystem::path mail_path;   // the mail reader; empty: `path`
    // after the program name; by default the reader's flag (kReaderFlag or
    // kMailReaderFlag) and the limits below ("--cpu-seconds=N",
    // "--memory-mib=N")
    std::vector<std::string> args;
    std::chrono::milliseconds wall{40'000};
    std::chrono::milliseconds slot_wait{60'000};
    // the reader's own limits; tighter ones only (looser are cut to the most)
    std::chrono::seconds cpu = kReaderCpu;
    std::size_t memory_mib = kReaderMemoryMiB;
};
void set_reader_program(ReaderProgram program);
// The settings as a reader of `kind` starts: its path and its arguments.
ReaderProgram reader_program(Reader kind = Reader::Documents);

// The reply of one reader process to `request`. A crash, a kill or a
// limit is a reply with `Failed` and its text (logged under "[附件]"); an
// error of the call (no process could start, no slot free within the wait)
// is the error text, and the file is tried again later.
std::expected<Reply, std::string> run_reader(const Request& request);

// How a reader program reads a file (`read_document` or `read_here`).
using ReadFile = Outcome (*)(std::string_view file_name, std::string_view content_type, std::string_view content,
                             const std::optional<std::string>& password, int depth);

// The reader mode's whole life: limits, one request from standard input,
// the reply on standard output, files read with `read`. Called by a reader
// program's `main` before anything else, with the arguments after its flag
// (the limits; anything else ends it with status 2 before it reads).
int reader_main(std::span<char* const> limits, ReadFile read);

}  // namespace tidepost::attachments::read
