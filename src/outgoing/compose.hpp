// The texts of outgoing mail that reply and forward share or own: the reply
// and forward subjects, plain text as HTML, the "Sent by" footer in its two
// forms, the duplicate filter of recipient lists, and the bodies of a
// forward with the quoted original. Pure text work. No subject given back
// holds a line break, so a received subject cannot add a header.
#pragma once

#include "mail/wire/signature.hpp"
#include "mail/wire/smtp.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::outgoing::send {

using Address = mail::wire::smtp::Address;

// "Re: " in front unless the subject already begins with "re" or "回复"
// and (after white space) an ASCII colon; CR and LF become blanks.
std::string reply_subject(std::string_view stored);
// "Fw: " in front unless already forwarded ("fwd", "fw", "转发", then a
// colon or "[digits]" and a colon); CR and LF become blanks, then trimmed;
// "Fw: （无主题）" for an empty subject.
std::string forward_subject(std::string_view stored);

// Escaped, every line feed made "<br>".
std::string text_to_html(std::string_view text);
// The body with the footer: after two line feeds, or "<br>" for HTML.
std::string append_sent_by_text(std::string_view text);
std::string append_sent_by_html(std::string_view html);
// "Sent by tidepost.app" and its HTML form.
std::string sent_by_text();
std::string sent_by_html();

// A string itself, an array as its compact JSON text, anything else "".
std::string value_text(const nlohmann::json* value);

// The list without the addresses already in `seen`; every kept address is
// added to `seen`.
std::vector<Address> deduplicate(const std::vector<Address>& list, std::set<std::string>& seen);

// The stored message a forward quotes.
struct ForwardOriginal {
    std::string sender_address;
    std::optional<std::string> sender_name;
    std::string received_at;  // RFC 3339 as stored
    std::string subject;
    std::vector<Address> to;
    std::vector<Address> cc;
    std::string text;
    std::optional<std::string> html;
    std::set<std::string> content_ids;  // normalised ids of the parts that travel with the forward
};

struct ForwardBodies {
    std::string record_text;  // without signature and footer
    std::string record_html;
    std::string mail_text;  // as sent
    std::string mail_html;
};

ForwardBodies build_forward_bodies(std::string_view content, std::string_view html, const ForwardOriginal& message,
                                   const std::optional<mail::wire::signature::OutgoingSignature>& signature);

// The received time as "2024年3月5日星期二 14:07" in the computer's zone;
// the stored text unchanged when it is no RFC 3339 time.
std::string forward_time(std::string_view received_at);

}  // namespace tidepost::outgoing::send
