// What reading an attachment answers, and the bounds every reader keeps.
// A reader gives the text it found, nothing (a format this program does not
// read, or an attached mail it cannot parse), or a failure: a PDF that
// wants a password, or a file that cannot be read, with the text callers
// store and show. Files come from any sender, so every reader is bounded in
// input, output, unpacked size and nesting; crossing a bound is a failure
// of that one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::attachments::read {

struct Failure {
    enum class Kind { PasswordRequired, Failed };
    Kind kind = Kind::Failed;
    std::string message;  // empty for PasswordRequired

    bool operator==(const Failure&) const = default;
};

// The text (not yet cleaned), nothing, or a failure.
using Outcome = std::expected<std::optional<std::string>, Failure>;

inline constexpr std::size_t kMiB = 1024 * 1024;
// A stored attachment text keeps its first this many characters.
inline constexpr std::size_t kMaxText = 40'000;
// Larger input is not read at all.
inline constexpr std::size_t kMaxInput = 64 * kMiB;
// A reader stops adding text here (callers keep a hundredth of it).
inline constexpr std::size_t kMaxOutput = 4 * kMiB;
// ZIP containers: entries, bytes unpacked per entry and per file, and the
// ratio an entry may not pass once past its first MiB.
inline constexpr std::size_t kMaxZipEntries = 10'000;
inline constexpr std::size_t kMaxZipEntryBytes = 64 * kMiB;
inline constexpr std::size_t kMaxZipTotalBytes = 256 * kMiB;
inline constexpr std::size_t kMaxZipRatio = 200;
// Elements open at once in one XML document.
inline constexpr std::size_t kMaxXmlDepth = 256;

// The failure texts of the bounds and of a reader process that ended badly.
inline constexpr std::string_view kTooLargeText = "附件太大（{}），本机只读 {} 以内的附件";
inline constexpr std::string_view kUnpackedTooLarge = "压缩内容解开后超过上限，不再读取";
inline constexpr std::string_view kTooDeep = "文档嵌套太深，不再读取";
inline constexpr std::string_view kTimedOut = "读取超时，文件可能已损坏";
inline constexpr std::string_view kOutOfMemory = "读取时内存超过上限，文件可能已损坏";
inline constexpr std::string_view kCrashed = "读取程序异常退出，文件可能已损坏";

inline Failure failed(std::string message) { return {Failure::Kind::Failed, std::move(message)}; }
inline Failure password_required() { return {Failure::Kind::PasswordRequired, {}}; }

// `Failed` with an error's own description: anything with `what()` or
// `message()`, or a text.
template <typename E>
Failure broken(const E& error) {
    if constexpr (requires { error.what(); }) return failed(std::string(error.what()));
    else if constexpr (requires { error.message(); }) return failed(std::string(error.message()));
    else return failed(std::string(error));
}

// A byte count as size text: under 1 MiB whole KB rounded half up (at
// least 1KB), else MB with one decimal rounded down ("5MB" when whole).
std::string format_mb(std::uint64_t bytes);

// The failure for input over `kMaxInput`.
Failure too_large(std::uint64_t bytes);

// Text that stops growing at `kMaxOutput` bytes, never cut inside a
// character. Readers append through it and stop once it is full.
class Sink {
public:
    explicit Sink(std::size_t cap = kMaxOutput) : cap_(cap) {}
    void append(std::string_view text);
    void append(char c) { append(std::string_view(&c, 1)); }
    bool full() const { return full_; }
    std::string& text() { return text_; }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    std::size_t cap_;
    bool full_ = false;
};

}  // namespace tidepost::attachments::read
