// The in-process extraction of every format: attached mail (which reads
// its own attachments the same way, one level deep) and xls workbooks
// here, the rest as the documents reader reads them.
#include "attachments/read/local.hpp"

#include "attachments/read/documents.hpp"
#include "attachments/read/route.hpp"
#include "attachments/read/sheet.hpp"
#include "attachments/read/text.hpp"
#include "core/util.hpp"
#include "mail/wire/html.hpp"
#include "mail/wire/parse.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tidepost::attachments::read {

namespace {

// Extracts the text of one attachment without leaving the process. `read_here` routes by name and
// type, passes what belongs to the documents reader on, and applies the size bound before it picks
// the mail or the workbook reader. It and `forwarded_text` call each other: at depth 0 a mail
// sends its listed parts back through `read_here` with depth 1, and at depth 1 that step is
// skipped, which ends the recursion.
constexpr std::size_t kInnerAttachments = 5;
constexpr std::size_t kInnerChars = 8000;
constexpr std::string_view kNameless = "未命名附件";

// Shifts the instant by the offset and prints the shifted clock with that offset: 23:30 UTC at 480
// minutes gives 07:30 of the next day and "+08:00". `floor` keeps the day right before 1970 too.
// The sign is taken off first, so -330 prints "-05:30".
std::string rfc3339(std::chrono::sys_seconds at, int offset_minutes) {
    auto local = at + std::chrono::minutes(offset_minutes);
    auto days = std::chrono::floor<std::chrono::days>(local);
    std::chrono::year_month_day ymd(days);
    std::chrono::hh_mm_ss hms(local - days);
    int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
}

}  // namespace

Outcome forwarded_text(std::string_view bytes, int depth) {
    auto mail = mail::wire::parse::attached_mail(bytes);
    // Bytes that do not parse as mail give an empty outcome, not a failure.
    if (!mail) return std::nullopt;
    const auto& e = mail->email;
    std::vector<std::string> lines;
    lines.emplace_back("[转发的邮件]");
    lines.push_back("主题：" + e.subject);
    std::string from;
    if (e.from) {
        if (!e.from->name.empty() && !e.from->address.empty()) from = e.from->name + " <" + e.from->address + ">";
        else if (!e.from->address.empty()) from = e.from->address;
        else from = e.from->name;
    }
    lines.push_back("发件人：" + from);
    // Without a known offset the time is printed as UTC, "+00:00".
    if (e.date) lines.push_back("时间：" + rfc3339(*e.date, mail->utc_offset_minutes.value_or(0)));

    // listed: every attachment but the nameless inline ones
    std::vector<const mail::wire::parse::DeclaredPart*> listed;
    // The list holds pointers into `mail->parts`, so `mail` has to outlive it.
    for (const auto& p : mail->parts)
        if (p.file_name || !p.disposition || !core::util::ascii_iequal(*p.disposition, "inline")) listed.push_back(&p);
    if (!listed.empty()) {
        std::string names;
        for (const auto* p : listed) {
            if (!names.empty()) names += "、";
            names += p->file_name ? *p->file_name : std::string(kNameless);
        }
        lines.push_back("附件：" + names);
    }
    lines.emplace_back("正文：");
    std::string body;
    if (mail->text_body) body = std::string(core::util::trim(e.body_text));
    // HTML stands in when there is no plain text or when it trims to nothing.
    if (body.empty() && e.body_html) body = std::string(core::util::trim(mail::wire::html::text_only(*e.body_html)));
    lines.push_back(std::move(body));

    if (depth == 0) {
        // The bound counts listed parts, not texts won: an unreadable one still uses up one of the
        // five.
        for (std::size_t i = 0; i < listed.size() && i < kInnerAttachments; ++i) {
            const auto& p = *listed[i];
            std::string name = p.file_name ? *p.file_name : std::string(kNameless);
            auto inner = read_here(name, p.content_type, p.content, std::nullopt, 1);
            // A part that fails or has no text costs only its own section; its name is already in
            // the list above.
            if (!inner || !*inner) continue;
            auto text = clean(name, p.content_type, **inner);
            if (text.empty()) continue;
            lines.push_back(fmt::format("\n【转发邮件里的附件：{}】\n{}", name, core::util::char_prefix(text, kInnerChars)));
        }
    }
    Sink out;
    // Invalid bytes are replaced before the sink sees them, because the sink cuts at a character
    // boundary when its cap is reached.
    for (std::size_t i = 0; i < lines.size() && !out.full(); ++i) {
        if (i > 0) out.append('\n');
        out.append(core::util::utf8_lossy(lines[i]));
    }
    return out.take();
}

Outcome read_here(std::string_view file_name, std::string_view content_type, std::string_view content,
                  const std::optional<std::string>& password, int depth) {
    auto how = route(file_name, content_type);
    if (reader_for(how, content) == Reader::Documents) return read_document(file_name, content_type, content, password, depth);
    // Stands before both calls below, so neither the mail parser nor the workbook reader gets more
    // than `kMaxInput`.
    if (content.size() > kMaxInput) return std::unexpected(too_large(content.size()));
    if (how == Route::Mail) return forwarded_text(content, depth);
    // Whatever is neither a documents route nor mail ends up here, so a new route needs its own
    // branch above.
    return sheet_text(content);
}

}  // namespace tidepost::attachments::read
