// AI vision for attachments whose text this computer cannot read (scans,
// photos, PDFs without a text layer): the gate every hand-off passes (type,
// encryption, size, the organisation's switch and limits, three uses per
// e-mail, the daily limit counted per vision day from 16:00 UTC), and the
// run that sends the content once, cleans and cuts the text that comes
// back, stores it like a locally read text and hands it to the analysis.
#pragma once

#include "attachments/answers.hpp"
#include "attachments/rows/context.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::attachments {

// `parsed_by` of an attachment vision read, and of one a limit refused.
inline constexpr std::string_view kVisionLabel = "AI 识别（Zentrel）";
inline constexpr std::string_view kVisionSkippedLabel = "AI 识别（已跳过）";
// What every vision label begins with.
inline constexpr std::string_view kVisionPrefix = "AI 识别（";
// `parser_error` of a vision run that read no text, and of one cut short.
inline constexpr std::string_view kNoTextNote = "AI 识别没有读出文字";
inline constexpr std::string_view kCutNote = "只读出一部分：AI 单次输出长度到了上限，后面的内容没有识别";
// Vision uses one e-mail may have unless the user forces one more.
inline constexpr std::uint64_t kVisionPerEmail = 3;

// The organisation's vision settings, each read and clamped as stored
// (defaults when there is no row or the value is not a JSON integer).
struct VisionSettings {
    bool enabled = true;
    std::int64_t max_pages = 10;
    std::int64_t max_bytes = 5'242'880;
    std::int64_t daily_limit = 300;

    static VisionSettings from_row(const nlohmann::json* row);
};

// The type an attachment goes to vision under, from its declared type or,
// failing that, its file name; none when it is not a PDF or a picture.
std::optional<std::string> vision_content_type(std::string_view filename, std::string_view content_type);

// The gate's answer: queued (the row is marked "queued"; `value` is the
// vision content type), limited (the row holds the refusal; `value` is its
// message) or skipped (nothing written; `value` is the skip code).
struct VisionDecision {
    enum class Kind { Queued, Limited, Skipped };
    Kind kind = Kind::Skipped;
    std::string value;

    bool operator==(const VisionDecision&) const = default;
};

// Decides whether the attachment goes to vision and marks its row; only a
// row without a parser state is ever changed. `forced` passes the per-mail
// cap, never the daily limit. Server failures are the error.
std::expected<VisionDecision, api::http::ApiError> queue_vision(const Work& work, const Local& local,
                                                                std::string_view attachment_id, std::string_view bytes,
                                                                bool encrypted, bool forced);

// Vision uses of one e-mail, and of an organisation in the vision day of `now`.
std::expected<std::uint64_t, api::http::ApiError> count_for_email(const account::remote::Remote& remote,
                                                                  std::string_view email_id);
std::expected<std::uint64_t, api::http::ApiError> count_today(const account::remote::Remote& remote,
                                                              std::string_view organization_id,
                                                              std::chrono::system_clock::time_point now);

// The instant the vision day holding `at` began (midnight at UTC+8).
std::chrono::system_clock::time_point start_of_vision_day(std::chrono::system_clock::time_point at);

// The user's text for a skip code.
std::string_view vision_reason_text(std::string_view code);

// The round's hand-off: the gate without force, then, when queued, the run
// and the analysis.
std::expected<void, api::http::ApiError> route_vision(const Work& work, const Local& local, std::string_view attachment_id,
                                                      std::string_view bytes, bool encrypted);

// The run and, when text came back, its analysis.
std::expected<void, api::http::ApiError> vision_then_analyze(const Work& work, const Local& local,
                                                             std::string_view attachment_id, std::string_view vision_type,
                                                             std::string_view bytes);

// One vision call for a queued attachment: the stored text, none when no
// text came back or the call failed (recorded on the row), or an error (an
// AI rate limit, a failed write).
std::expected<std::optional<std::string>, api::http::ApiError> run_vision(const Work& work, const Local& local,
                                                                          std::string_view attachment_id,
                                                                          std::string_view vision_type,
                                                                          std::string_view bytes);

}  // namespace tidepost::attachments
