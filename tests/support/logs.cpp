/*
 * Installs the day log on first use and reads back a stretch of it. A LogSince notes the size of
 * today's file when made, and text() cuts that many bytes off the front.
 */
#include "support/logs.hpp"

#include "core/logging.hpp"
#include "support/temp_dir.hpp"

namespace tidepost::testsupport {

const std::filesystem::path& process_log_dir() {
    static TempDir dir("tidepost-logs");
    static const std::filesystem::path installed = [] {
        core::logging::init(dir / "logs");
        return core::logging::dir();
    }();
    return installed;
}

namespace {

std::filesystem::path today_file() {
    return core::logging::file_path(process_log_dir(), core::logging::local_today());
}

}  // namespace

LogSince::LogSince() : file_(today_file()) {
    std::error_code ec;
    auto size = std::filesystem::file_size(file_, ec);
    // Without a file yet there is nothing to skip, so text() starts at byte 0.
    start_ = ec ? 0 : size;
}

std::string LogSince::text() const {
    auto text = read_file(file_);
    text = start_ < text.size() ? text.substr(start_) : std::string();
    // past midnight the log went on in the next day's file
    if (auto now = today_file(); now != file_) text += read_file(now);
    return text;
}

}  // namespace tidepost::testsupport
