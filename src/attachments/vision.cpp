/*
 * Decides whether an attachment is handed to AI vision, sends it, and stores the text that comes
 * back. `route_vision` asks `queue_vision` first, which runs the cheap local checks, then settings
 * and limits, and finally claims the server row by a conditional update. Only a queued attachment
 * goes on to `vision_then_analyze`, where `run_vision` calls the AI and settles the row, and
 * analysis follows only if there is text. The server row carries the progress in `parser_status`,
 * and `work.current()` is asked again before writes that follow slow steps, so outdated work
 * leaves the row alone.
 */
#include "attachments/vision.hpp"

#include "account/ai.hpp"
#include "attachments/analysis.hpp"
#include "attachments/answers.hpp"
#include "core/base64.hpp"
#include "attachments/read/extract.hpp"
#include "attachments/read/route.hpp"
#include "attachments/rows/server_rows.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "server/serverdb.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tidepost::attachments {

namespace {

using nlohmann::json;
using server::serverdb::Query;


// A stored number outside the range is pulled to its nearest end, while a missing or unreadable
// one gives the fallback: for `vision_max_pages`, 80 becomes 50, 0 becomes 1 and null becomes 10.
std::int64_t clamped(const json* row, const char* name, std::int64_t low, std::int64_t high, std::int64_t fallback) {
    if (!row || !row->is_object()) return fallback;
    const auto it = row->find(name);
    if (it == row->end()) return fallback;
    const auto v = core::util::json_int64(*it);
    return v ? std::clamp(*v, low, high) : fallback;
}

std::expected<std::uint64_t, api::http::ApiError> count(const account::remote::Remote& remote, std::string_view table,
                                                         const Query& q) {
    auto n = remote.db->count(remote.token, table, q);
    if (!n) return std::unexpected(account::remote::db_error(std::move(n.error())));
    return *n;
}

// The vision uses among a table's attachment rows.
Query vision_rows() {
    Query q;
    q.param("select", "id")
        .filter("parsed_by", "like", fmt::format("{}%", kVisionPrefix))
        .filter("parsed_by", "neq", kVisionSkippedLabel);
    return q;
}

// Two counts added: attachment rows and handling events.
std::expected<std::uint64_t, api::http::ApiError> sum(const account::remote::Remote& remote, const Query& rows,
                                                      const Query& events) {
    // These are two separate reads, and a failure of either fails the sum, so a partial count is
    // never taken for the whole.
    auto a = count(remote, "email_attachments", rows);
    if (!a) return a;
    auto b = count(remote, "email_handling_events", events);
    if (!b) return b;
    return *a + *b;
}

}  // namespace

VisionSettings VisionSettings::from_row(const json* row) {
    VisionSettings s;
    // Only a stored JSON false switches vision off; a missing row, a null or a value of another
    // type leaves the default.
    if (row && row->is_object())
        if (const auto it = row->find("vision_enabled"); it != row->end() && *it == json(false)) s.enabled = false;
    s.max_pages = clamped(row, "vision_max_pages", 1, 50, 10);
    s.max_bytes = clamped(row, "vision_max_bytes", 1, 8'388'608, 5'242'880);
    // Zero is allowed here, unlike for pages and bytes: a count of 0 already reaches a limit of 0,
    // so nothing is queued.
    s.daily_limit = clamped(row, "vision_daily_limit", 0, 100'000, 300);
    return s;
}

// The declared type is trusted over the file name, and common aliases are folded into one
// spelling, so `image/pjpeg` gives `image/jpeg`.
std::optional<std::string> vision_content_type(std::string_view filename, std::string_view content_type) {
    const auto type = read::media_type(content_type);
    if (type == "application/pdf") return type;
    if (type == "image/jpeg" || type == "image/jpg" || type == "image/pjpeg") return "image/jpeg";
    if (type == "image/png" || type == "image/x-png") return "image/png";
    if (type == "image/gif" || type == "image/webp") return type;
    // Any other declared image type is refused outright: `image/tiff` with the name "a.png" gives
    // none, because the extension is not consulted.
    if (type.starts_with("image/")) return std::nullopt;
    // Types that are neither PDF nor image fall back to the extension after the last dot, in lower
    // case: `application/octet-stream` with "Scan.PDF" counts as a PDF, and "a.pdf.png" as a PNG.
    const auto name = core::util::to_lower(filename);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    const auto ext = std::string_view(name).substr(dot + 1);
    if (ext == "pdf") return "application/pdf";
    if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return std::nullopt;
}

std::expected<std::uint64_t, api::http::ApiError> count_for_email(const account::remote::Remote& remote,
                                                                  std::string_view email_id) {
    auto rows = vision_rows();
    rows.filter("email_message_id", "eq", email_id);
    Query events;
    // Retry events are left out here but included in `count_today`, so a retry uses the day's
    // allowance and not the e-mail's.
    events.param("select", "id").filter("email_message_id", "eq", email_id).filter("action_key", "eq", "attachment_vision_handoff");
    return sum(remote, rows, events);
}

std::expected<std::uint64_t, api::http::ApiError> count_today(const account::remote::Remote& remote,
                                                              std::string_view organization_id,
                                                              std::chrono::system_clock::time_point now) {
    const auto start = core::util::iso_millis(start_of_vision_day(now));
    auto rows = vision_rows();
    // A row has a single `parsed_at`, rewritten by each attempt, so it counts on the day of its
    // latest one; events count by their creation time.
    rows.filter("organization_id", "eq", organization_id).filter("parsed_at", "gte", start);
    Query events;
    events.param("select", "id")
        .filter("organization_id", "eq", organization_id)
        .is_in("action_key", {"attachment_vision_handoff", "attachment_vision_retry"})
        .filter("created_at", "gte", start);
    return sum(remote, rows, events);
}

std::chrono::system_clock::time_point start_of_vision_day(std::chrono::system_clock::time_point at) {
    constexpr std::chrono::hours kOffset{8};
    // The day starts at midnight UTC+8, which is 16:00 UTC. For 17:30 UTC on the 1st, adding 8
    // hours gives 01:30 on the 2nd, flooring gives 00:00, and taking the 8 hours off again gives
    // 16:00 UTC on the 1st.
    return std::chrono::floor<std::chrono::days>(at + kOffset) - kOffset;
}

// Takes the codes `queue_vision` returns with `Skipped`. The value of a `Limited` decision is
// already a full message and would end in the general text at the bottom.
std::string_view vision_reason_text(std::string_view code) {
    if (code == "raced") return "这个附件正在处理，请稍后再试";
    if (code == "encrypted") return "加了密码的 PDF 交不给 AI 识别";
    if (code == "small_image") return "图片太小（多半是签名或图标），不识别";
    if (code == "pdf_unreadable") return "PDF 打不开（可能已损坏），没法交给 AI 识别";
    if (code == "vision_disabled") return "已关闭“AI 识别扫描件和图片”，请联系平台管理员处理";
    if (code == "not_pdf_or_image") return "AI 识别只读 PDF 和 jpg、png、gif、webp 图片";
    return "重新识别失败，请稍后再试";
}

// What `value` holds depends on the kind: a reason code for `Skipped`, the message for `Limited`,
// the content type to send for `Queued`. `Skipped` leaves the row as it was, whereas `Limited`
// records the message on it. `forced` lifts only the limit per e-mail; size, pages and the daily
// limit still hold.
std::expected<VisionDecision, api::http::ApiError> queue_vision(const Work& work, const Local& local,
                                                                std::string_view attachment_id, std::string_view bytes,
                                                                bool encrypted, bool forced) {
    using Kind = VisionDecision::Kind;
    const auto type = vision_content_type(local.filename, local.content_type);
    if (!type) return VisionDecision{Kind::Skipped, "not_pdf_or_image"};
    if (encrypted) return VisionDecision{Kind::Skipped, "encrypted"};
    const bool pdf = *type == "application/pdf";
    // An image of 8191 bytes is skipped and one of 8192 goes on; PDFs are exempt, however small.
    if (!pdf && bytes.size() < 8192) return VisionDecision{Kind::Skipped, "small_image"};

    Query q;
    q.param("select", "vision_enabled,vision_max_pages,vision_max_bytes,vision_daily_limit")
        .filter("organization_id", "eq", work.email.organization_id);
    auto rows = work.remote.rows("ai_configurations", q);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // An organisation without a configuration row gets the defaults of `from_row`.
    const auto settings = VisionSettings::from_row(rows->empty() ? nullptr : &rows->front());
    if (!settings.enabled) return VisionDecision{Kind::Skipped, "vision_disabled"};

    std::optional<std::string> message;
    // Size is tested before the pages, so an oversized PDF is refused without being opened. A file
    // of exactly the maximum size passes.
    if (bytes.size() > static_cast<std::uint64_t>(settings.max_bytes)) {
        message = fmt::format("附件太大（{}），AI 识别只看 {} 以内的", read::format_mb(bytes.size()),
                              read::format_mb(static_cast<std::uint64_t>(settings.max_bytes)));
    } else if (pdf) {
        auto pages = read::pdf_pages(bytes);
        if (!pages || !*pages) return VisionDecision{Kind::Skipped, "pdf_unreadable"};
        if (**pages > static_cast<std::uint64_t>(settings.max_pages))
            message = fmt::format("页数太多（{} 页），AI 识别只看 {} 页以内", **pages, settings.max_pages);
    }
    // The counts cost server reads, so they are made only while nothing else has refused the
    // attachment.
    if (!message && !forced) {
        auto used = count_for_email(work.remote, work.email.id);
        if (!used) return std::unexpected(std::move(used.error()));
        // The count is taken before this attachment is queued, so reaching the limit is already
        // enough to refuse.
        if (*used >= kVisionPerEmail)
            message = fmt::format("这封邮件已经识别了 {} 个附件，AI 识别每封最多 {} 个", *used, kVisionPerEmail);
    }
    if (!message) {
        auto today = count_today(work.remote, work.email.organization_id, std::chrono::system_clock::now());
        if (!today) return std::unexpected(std::move(today.error()));
        if (*today >= static_cast<std::uint64_t>(settings.daily_limit))
            message = fmt::format("今天已识别 {} 个附件，达到每天 {} 个的上限，这个附件不再识别", *today, settings.daily_limit);
    }

    // The reads above take time, and the work may have gone stale meanwhile; it then ends before
    // the row is touched.
    if (!work.current()) return std::unexpected(Work::stale());
    const auto now = core::util::now_iso();
    Query row;
    // Only a row without a parser status matches. This makes the queued write below a claim: once
    // one desktop has set "queued", the same update from another matches nothing and comes back as
    // "raced".
    row.param("select", "id").filter("id", "eq", attachment_id).filter("parser_status", "is", "null");
    if (message) {
        auto wrote = work.remote.update("email_attachments", row,
                                        json{{"parser_id", nullptr},
                                             {"parsed_by", kVisionSkippedLabel},
                                             {"parser_status", "failed"},
                                             {"parser_error", core::util::char_prefix(*message, 2000)},
                                             {"parsed_at", now},
                                             {"updated_at", now}});
        if (!wrote) return std::unexpected(std::move(wrote.error()));
        return VisionDecision{Kind::Limited, std::move(*message)};
    }
    auto wrote = work.remote.update("email_attachments", row,
                                    json{{"parser_id", nullptr},
                                         {"parsed_by", kVisionLabel},
                                         {"parser_status", "queued"},
                                         {"parser_error", nullptr},
                                         {"parsed_at", now}});
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    if (wrote->empty()) return VisionDecision{Kind::Skipped, "raced"};
    return VisionDecision{Kind::Queued, *type};
}

// Three outcomes: the text; an empty optional when the row has been settled without text; or an
// error. The caller should analyze only in the first case.
std::expected<std::optional<std::string>, api::http::ApiError> run_vision(const Work& work, const Local& local,
                                                                          std::string_view attachment_id,
                                                                          std::string_view vision_type,
                                                                          std::string_view bytes) {
    using Out = std::optional<std::string>;
    // Taken before the AI call, so the writes below carry the time the attempt began and not when
    // the reply came.
    const auto now = core::util::now_iso();
    const json input = {{"attachment",
                         {{"filename", local.filename},
                          {"content_type", vision_type},
                          {"content_base64", core::base64::encode(bytes)}}}};
    const account::ai::Invocation inv{std::string(attachment_id), work.email.team_id, "execute", "email_attachment",
                                      std::nullopt};
    // Without a gateway this error stays in place, and the attachment goes through the same
    // failure path as a failed call.
    std::expected<json, api::http::ApiError> reply = std::unexpected(account::ai::error("AI_SERVICE_UNAVAILABLE"));
    if (work.gateway)
        reply = account::ai::invoke_with(*work.gateway, work.remote, account::ai::ATTACHMENT_VISION, inv, input, std::nullopt);
    // Checked after the long call and before any write: for stale work the reply is dropped,
    // whether it succeeded or not.
    if (!work.current()) return std::unexpected(Work::stale());
    if (!reply) {
        const auto& e = reply.error();
        core::logging::write("[附件] {} AI 识别失败：{}", attachment_id, e.message);
        auto wrote = Work::patch(work.remote, attachment_id,
                                 {{"parser_status", "failed"},
                                  {"parser_error", core::util::char_prefix(e.message, 2000)},
                                  {"parsed_at", now},
                                  {"updated_at", now}});
        if (!wrote) return std::unexpected(std::move(wrote.error()));
        // A rate limit is passed on after the row is marked failed, so the caller learns of it;
        // other AI failures end with the row and count as settled.
        if (e.code == "AI_RATE_LIMITED") return std::unexpected(std::move(reply.error()));
        return Out{};
    }
    auto text = vision_text(*reply);
    // The AI answered but found no text. The parser is completed with a note, while the extraction
    // and analysis columns stay as they were.
    if (!text) {
        auto wrote = Work::patch(work.remote, attachment_id,
                                 {{"parsed_by", kVisionLabel},
                                  {"parser_status", "completed"},
                                  {"parser_error", kNoTextNote},
                                  {"parsed_at", now},
                                  {"updated_at", now}});
        if (!wrote) return std::unexpected(std::move(wrote.error()));
        return Out{};
    }
    // The text goes into the local database first, because the server update below does not carry
    // it. "completed" makes the row visible to `screening_texts`, which by then finds the local
    // text; if the save fails, the row is not marked completed.
    if (auto saved = work.write_local([&](core::db::Conn& conn) { return save_text(conn, local.id, text->text); }); !saved)
        return std::unexpected(std::move(saved.error()));
    // Clears what an earlier failure or password prompt left on the row and sets the analysis to
    // "processing" for the `analyze_and_save` call that follows.
    auto wrote = Work::patch(work.remote, attachment_id,
                             {{"extraction_status", "completed"},
                              {"extraction_error", nullptr},
                              {"analysis_status", "processing"},
                              {"analysis_reason", nullptr},
                              {"password_required", false},
                              {"parser_status", "completed"},
                              {"parser_error", text->cut ? json(kCutNote) : json()},
                              {"parsed_by", kVisionLabel},
                              {"parsed_at", now},
                              {"updated_at", now}});
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    return Out{std::move(text->text)};
}

std::expected<void, api::http::ApiError> vision_then_analyze(const Work& work, const Local& local,
                                                             std::string_view attachment_id, std::string_view vision_type,
                                                             std::string_view bytes) {
    auto text = run_vision(work, local, attachment_id, vision_type, bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    // No text is a success here, since `run_vision` has already written the outcome on the row.
    if (!*text) return {};
    return analyze_and_save(work, local, attachment_id, **text);
}

std::expected<void, api::http::ApiError> route_vision(const Work& work, const Local& local, std::string_view attachment_id,
                                                      std::string_view bytes, bool encrypted) {
    auto decision = queue_vision(work, local, attachment_id, bytes, encrypted, false);
    if (!decision) return std::unexpected(std::move(decision.error()));
    // Skipped and limited attachments are normal ends, not errors; the reason is not passed on to
    // the caller.
    if (decision->kind != VisionDecision::Kind::Queued) return {};
    return vision_then_analyze(work, local, attachment_id, decision->value, bytes);
}

}  // namespace tidepost::attachments
