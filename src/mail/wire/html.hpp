// Clean-up of mail HTML: received mail for display (inline images become
// their data: URLs, plain-http images go through the image proxy, scripts
// and titles go with their content) and the HTML the user typed for
// sending (a few formatting elements and links); the test whether cleaned
// HTML shows anything at all, the normalisation of plain-text bodies, and
// the Content-ID normalisation that the inline-image lookups share. The
// profiles themselves, also the outgoing one that quotes received mail,
// are in html_profile.hpp.
#pragma once

#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::mail::wire::html {

// A Content-ID (or a "cid:" reference's id) trimmed, every leading "<" and
// trailing ">" removed, trimmed again and lower-cased; none when nothing is left.
std::optional<std::string> normalize_content_id(std::string_view id);

// A received message's HTML cleaned for display; `inline_sources` maps
// normalised content ids to what their images show (data: URLs). None when
// nothing visible survives.
std::optional<std::string> sanitize_email_html(std::string_view html, const std::map<std::string, std::string>& inline_sources);

// A received message's HTML made safe for quoting in a forward: the
// outgoing profile, "cid:" images kept only for the normalised ids in
// `content_ids` (the parts the forward carries), no image proxy. None when
// nothing visible survives.
std::optional<std::string> sanitize_forwarded_html(std::string_view html, const std::set<std::string>& content_ids);

// HTML typed in the editor, reduced to paragraphs, line breaks, divisions,
// spans, bold, italic, underline, strike-through, lists, quotes and links
// (http, https, mailto or relative, opening in a new window).
std::string clean_rich_text(std::string_view html);

// What remains of `html` under an allow-list that keeps no element: its
// text, still HTML-escaped ("&amp;", "&lt;"), scripts and titles dropped
// with their content; always valid UTF-8.
std::string text_only(std::string_view html);

// The HTML unchanged when it shows at least 10 characters of text or an
// image source; none otherwise.
std::optional<std::string> with_visible_content(std::string_view html);

// A plain-text body for display: common entities decoded, no-break spaces
// made blanks, zero-width characters dropped, line breaks unified, runs of
// blanks shrunk, at most one empty line in a row, trimmed.
std::string normalize_email_text(std::string_view text);

// The image proxy's address of a plain-http image:
// "tidepost-img://localhost/?u=" followed by the form-encoded address.
std::string proxied(std::string_view address);

}  // namespace tidepost::mail::wire::html
