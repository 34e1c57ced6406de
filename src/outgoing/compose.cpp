/*
 * Builds the subjects, footers and bodies of outgoing mail. The subject functions flatten the
 * stored subject to one line first and add a prefix only where none is recognised.
 * build_forward_bodies joins most of the other pieces: the user's words, the header items of the
 * original, its quoted body, the signature and the footer, each made once as text and once as
 * HTML. The only state carried between calls is the `seen` set that the caller hands to
 * deduplicate.
 */
#include "outgoing/compose.hpp"

#include "config/app_config.hpp"
#include "core/util.hpp"
#include "mail/wire/html.hpp"
#include "mail/wire/smtp_message.hpp"
#include "outgoing/address_input.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace tidepost::outgoing::send {

namespace {

using core::util::escape_html;
using core::util::trim;

std::string_view trim_end(std::string_view text) {
    // `end` moves past each character that is no blank, so after the walk it marks where the last
    // one ends; all-blank text leaves it at 0 and gives an empty view.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, n] = core::util::next_char(text, i);
        i += n;
        if (!core::util::is_space(cp)) end = i;
    }
    return text.substr(0, end);
}

std::string_view skip_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto [cp, n] = core::util::next_char(text, i);
        if (!core::util::is_space(cp)) break;
        i += n;
    }
    return text.substr(i);
}

std::string site_host() {
    std::string_view site = config::app_config::product_site();
    if (auto p = site.find("://"); p != std::string_view::npos) site.remove_prefix(p + 3);
    return std::string(site);
}

bool colon_next(std::string_view rest) {
    rest = skip_space(rest);
    return rest.starts_with(":") || rest.starts_with("：");
}

constexpr std::string_view kNoSubject = "（无主题）";

}  // namespace

std::string reply_subject(std::string_view stored) {
    const auto subject = mail::wire::smtp::one_line(stored);
    std::string_view rest;
    if (subject.size() >= 2 && (subject[0] == 'r' || subject[0] == 'R') && (subject[1] == 'e' || subject[1] == 'E'))
        rest = std::string_view(subject).substr(2);
    else if (subject.starts_with("回复"))
        rest = std::string_view(subject).substr(std::string_view("回复").size());
    else
        return "Re: " + subject;
    // The colon tells a prefix from a word: "Report" leaves "port" and becomes "Re: Report", while
    // "RE : hi" leaves " : hi" and is returned as it stands.
    if (skip_space(rest).starts_with(":")) return subject;
    return "Re: " + subject;
}

std::string forward_subject(std::string_view stored) {
    const auto line = mail::wire::smtp::one_line(stored);
    const std::string subject(trim(line));
    if (subject.empty()) return fmt::format("Fw: {}", kNoSubject);
    const auto lower = core::util::ascii_lower(subject);
    std::string_view rest;
    // "fwd" has to be tested before "fw": otherwise "Fwd: x" would leave "d: x", show no colon and
    // get a second prefix.
    bool prefixed = true;
    if (lower.starts_with("fwd"))
        rest = std::string_view(subject).substr(3);
    else if (lower.starts_with("fw"))
        rest = std::string_view(subject).substr(2);
    else if (lower.starts_with("转发"))
        rest = std::string_view(subject).substr(std::string_view("转发").size());
    else
        prefixed = false;
    if (prefixed) {
        rest = skip_space(rest);
        if (rest.starts_with(":") || rest.starts_with("：")) return subject;
        if (rest.starts_with("[")) {
            std::size_t i = 1;
            while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
            // For "Fw[2]: x" the rest is "[2]: x"; i stops at 2 on the "]", a colon follows, and
            // the subject stays. i > 1 asks for at least one digit, so "Fw[]: x" gets a new
            // prefix.
            if (i > 1 && i < rest.size() && rest[i] == ']' && colon_next(rest.substr(i + 1))) return subject;
        }
    }
    return "Fw: " + subject;
}

std::string text_to_html(std::string_view text) {
    std::string out;
    // Escaping comes first; done after the loop it would turn the added "<br>" into visible text.
    for (char c : escape_html(text)) {
        if (c == '\n')
            out += "<br>";
        else
            out += c;
    }
    return out;
}

std::string sent_by_text() { return "Sent by " + site_host(); }

std::string sent_by_html() {
    return fmt::format(R"(<div style="color:#94a3b8;font-size:12px">Sent by <a href="{}" style="color:#94a3b8">{}</a></div>)",
                       config::app_config::product_site(), site_host());
}

std::string append_sent_by_text(std::string_view text) {
    // Only the end is trimmed, so the indentation of a first line survives; the HTML form trims
    // both ends.
    const auto body = trim_end(text);
    if (body.empty()) return sent_by_text();
    return fmt::format("{}\n\n{}", body, sent_by_text());
}

std::string append_sent_by_html(std::string_view html) {
    const auto body = trim(html);
    if (body.empty()) return sent_by_html();
    return fmt::format("{}<br>{}", body, sent_by_html());
}

std::string value_text(const nlohmann::json* value) {
    if (!value) return {};
    if (value->is_string()) return value->get<std::string>();
    // The replace handler puts a substitute character for bytes that are no UTF-8, where the
    // default handler of dump would throw.
    if (value->is_array()) return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return {};
}

// The first entry with an address wins and keeps its name. Sharing one `seen` over several lists
// makes the earlier list win, so the order of the calls matters. Addresses are compared exactly,
// so they should arrive lower-cased.
std::vector<Address> deduplicate(const std::vector<Address>& list, std::set<std::string>& seen) {
    std::vector<Address> out;
    for (const auto& a : list)
        if (seen.insert(a.address).second) out.push_back(a);
    return out;
}

std::string forward_time(std::string_view received_at) {
    auto at = core::util::parse_rfc3339(received_at);
    if (!at) return std::string(received_at);
    const std::time_t t = std::chrono::system_clock::to_time_t(*at);
    std::tm local{};
    if (!localtime_r(&t, &local)) return std::string(received_at);
    // The table begins on Monday but tm_wday counts from Sunday as 0, hence the shift by 6: Sunday
    // gives 6 % 7 = 6, "日", and Tuesday gives 8 % 7 = 1, "二".
    static const char* const kDays[] = {"一", "二", "三", "四", "五", "六", "日"};
    return fmt::format("{}年{}月{}日星期{} {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       kDays[(local.tm_wday + 6) % 7], local.tm_hour, local.tm_min);
}

ForwardBodies build_forward_bodies(std::string_view content, std::string_view html, const ForwardOriginal& message,
                                   const std::optional<mail::wire::signature::OutgoingSignature>& signature) {
    // the user's words
    const auto t = trim(content);
    const std::string lead_text = t.empty() ? std::string() : fmt::format("{}\n\n", t);
    std::string user_html;
    if (!trim(html).empty())
        user_html = mail::wire::html::clean_rich_text(html);
    else if (!t.empty())
        user_html = text_to_html(t);
    // Tests the cleaned HTML, not the input, so markup that cleans down to nothing adds no empty
    // block.
    const std::string lead_html = user_html.empty() ? std::string() : fmt::format("<div>{}</div><br>", user_html);

    // the header items
    std::vector<std::pair<std::string, std::string>> items;
    const auto name = message.sender_name ? std::string(trim(*message.sender_name)) : std::string();
    items.emplace_back("发件人", name.empty() ? message.sender_address : fmt::format("{} <{}>", name, message.sender_address));
    items.emplace_back("时间", forward_time(message.received_at));
    items.emplace_back("主题", message.subject.empty() ? std::string(kNoSubject) : message.subject);
    const auto to = format_address_list(message.to);
    items.emplace_back("收件人", to.empty() ? std::string("—") : to);
    // A missing "cc" drops its row, while an empty "to" list above still shows a dash.
    if (!message.cc.empty()) items.emplace_back("抄送", format_address_list(message.cc));

    constexpr std::string_view kSeparator = "---------- 转发的邮件 ----------";
    auto body = mail::wire::html::normalize_email_text(message.text);
    if (body.empty()) body = "（原邮件没有文本正文）";
    std::string block_text(kSeparator);
    for (const auto& [label, value] : items) block_text += fmt::format("\n{}: {}", label, value);
    block_text += "\n\n" + body;

    std::string header_html;
    // The values are plain text and need escaping here: the sender row may read "name <address>",
    // and the part in angle brackets would otherwise be taken for a tag.
    for (const auto& [label, value] : items)
        header_html += fmt::format("<div><b>{}:</b> {}</div>", escape_html(label), escape_html(value));
    std::optional<std::string> quoted;
    if (message.html) quoted = mail::wire::html::sanitize_forwarded_html(*message.html, message.content_ids);
    // Reached when the original has no HTML or the sanitizer gives none back. pre-wrap keeps the
    // line breaks of the text, so no "<br>" is needed.
    if (!quoted) quoted = fmt::format(R"(<div style="white-space:pre-wrap">{}</div>)", escape_html(body));
    const auto block_html = fmt::format(R"(<div style="color:#475569;font-size:13px;line-height:1.6"><div>{}</div>{}</div><br><div>{}</div>)",
                                        escape_html(kSeparator), header_html, *quoted);

    const std::string sig_text = signature ? fmt::format("{}\n\n", signature->text) : std::string();
    const std::string sig_html = signature ? fmt::format("<div>{}</div><br>", signature->html) : std::string();
    ForwardBodies out;
    out.record_text = lead_text + block_text;
    out.record_html = lead_html + block_html;
    // With the words "Hi" and no signature, record_text is "Hi", a blank line and the block;
    // mail_text puts the footer and another blank line between them. The lead and signature
    // strings bring their own trailing gap and are empty when absent, but the footer has none, so
    // its gap is added here.
    out.mail_text = lead_text + sig_text + sent_by_text() + "\n\n" + block_text;
    out.mail_html = lead_html + sig_html + sent_by_html() + "<br>" + block_html;
    return out;
}

}  // namespace tidepost::outgoing::send
