/*
 * Takes a mail signature from editor input to outgoing message: its HTML is cleaned, its small
 * images are checked and stored beside it, and both become a text body, an HTML body and inline
 * attachments. Stored HTML and images are tied together only by an id in each tag's src, and the
 * code here resolves it through the same tag scan, attribute lookup and id check. That scan is
 * plain string search, so it relies on HTML in the form `clean_html` gives: lower-case tag names
 * and double-quoted attributes. An image goes through `inspect_image` before `add_image`, which
 * trusts the type, bytes and dimensions it is handed. Nothing is kept between calls.
 */
#include "mail/wire/signature.hpp"

#include "api/http.hpp"
#include "core/base64.hpp"
#include "core/util.hpp"
#include "mail/wire/html_profile.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace tidepost::mail::wire::signature {

using nlohmann::json;

namespace {

// The scheme of an image source inside stored signature HTML. `outgoing` swaps it for a "cid:"
// source, so a change here also affects HTML that is already stored.
constexpr std::string_view kPrefix = "sig-image:";
constexpr std::size_t kAltChars = 100;
constexpr std::uint32_t kMaxWidth = 480;
constexpr std::uint32_t kMaxHeight = 1200;
// Measured on the bytes left after metadata has been removed, not on the uploaded file.
constexpr std::uint64_t kMaxImageBytes = 200 * 1024;
constexpr std::size_t kMaxImages = 3;
// Three images at the single limit reach this exactly (3 × 204800 = 614400) and still pass,
// because the check refuses only what is greater.
constexpr std::uint64_t kMaxTotalBytes = 600 * 1024;

// ---- image tags in serialised HTML ----

// Calls `text` with what lies between image tags and `tag` with each tag
// ("<img" up to its first ">"). An "<img" without a later ">" goes to
// `text` with everything after it, and the scan ends.
template <class Text, class Tag>
void each_image_tag(std::string_view html, Text&& text, Tag&& tag) {
    std::size_t at = 0;
    for (;;) {
        const auto open = html.find("<img", at);
        if (open == std::string_view::npos) {
            text(html.substr(at));
            return;
        }
        // May pass an empty view, for instance when two image tags touch; the callbacks here only
        // append or ignore it.
        text(html.substr(at, open - at));
        const auto close = html.find('>', open);
        if (close == std::string_view::npos) {
            text(html.substr(open));
            return;
        }
        tag(html.substr(open, close + 1 - open));
        at = close + 1;
    }
}

// The image a tag names among `by_id`, with its id; none when it names none.
const StoredImage* named_image(std::string_view tag, const std::map<std::string, const StoredImage*, std::less<>>& by_id,
                               std::string& id) {
    // Each failed step gives null and leaves `id` untouched, so callers test the pointer before
    // they use the id. The returned pointer refers to the image list behind the map.
    auto src = attribute(tag, "src");
    if (!src) return nullptr;
    auto read = image_id(*src);
    if (!read) return nullptr;
    auto it = by_id.find(*read);
    if (it == by_id.end()) return nullptr;
    id = std::move(*read);
    return it->second;
}

// The map points into `images`, so that vector must outlive it and must not grow or be reordered
// while the map is in use.
std::map<std::string, const StoredImage*, std::less<>> by_id(const std::vector<StoredImage>& images) {
    std::map<std::string, const StoredImage*, std::less<>> map;
    for (const auto& image : images) map[image.id] = &image;  // a later one replaces an earlier one
    return map;
}

// True for an empty view; callers fix the length first.
bool hex_digits(std::string_view s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Accepts the 8-4-4-4-12 layout: hyphens at offsets 8, 13, 18 and 23, hex digits everywhere else.
// The length test comes first so that the indexing stays in range.
bool hyphenated(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i : {8u, 13u, 18u, 23u})
        if (s[i] != '-') return false;
    return hex_digits(s.substr(0, 8)) && hex_digits(s.substr(9, 4)) && hex_digits(s.substr(14, 4)) &&
           hex_digits(s.substr(19, 4)) && hex_digits(s.substr(24));
}

// The signature profile: the stock settings with nine elements and the
// link and image schemes of a signature.
html::Profile signature_profile() {
    html::Profile p = html::base_profile();
    p.allowed = {"div", "p", "br", "b", "strong", "i", "em", "a", "img"};
    p.per_element["a"].insert("href");
    p.per_element["img"].insert("src");
    p.per_element["img"].insert("alt");
    p.forced["a"] = {{"target", "_blank"}};
    p.schemes = {"https", "mailto", "tel", "sig-image"};
    p.filter = [](std::string_view element, std::string_view attribute, std::string_view value) -> html::Verdict {
        if (element == "img" && attribute == "src") {
            // The source is rewritten with the lower-cased id, which gives stored HTML one
            // spelling per id. A value that is no image id is refused, so remote and "data:"
            // images do not get in; `clean_html` then drops a tag that names no known image.
            auto id = image_id(core::util::trim(value));
            return id ? html::Verdict::replace(std::string(kPrefix) + *id) : html::Verdict::remove();
        }
        if (element == "img" && attribute == "alt") {
            // cut before it is escaped, so never inside a character reference
            if (core::util::char_length(value) > kAltChars) return html::Verdict::replace(core::util::char_prefix(value, kAltChars));
            return html::Verdict::keep();
        }
        // The scheme list above is shared by links and images, so this narrows it for links: a
        // "sig-image" href is refused. The test ignores case and outer white space, and the kept
        // value is trimmed but retains its own case.
        if (element == "a" && attribute == "href") {
            const auto trimmed = core::util::trim(value);
            const auto lower = core::util::ascii_lower(trimmed);
            if (lower.starts_with("https://") || lower.starts_with("mailto:") || lower.starts_with("tel:"))
                return html::Verdict::replace(std::string(trimmed));
            return html::Verdict::remove();
        }
        return html::Verdict::keep();
    };
    return p;
}

// The search resumes behind the inserted text, so a `to` that contains `from` cannot loop. `from`
// must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Prepares plain text for the later `strip_tags` and `decode_entities` steps, which undo it
// exactly. Quotes can stay as they are because the result never lands inside an attribute.
std::string escape_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Phase 1 of the plain text: every link becomes its text.
std::string links_as_text(std::string_view html) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto open = html.find("<a ", at);
        if (open == std::string_view::npos) break;
        out.append(html.substr(at, open - at));
        const auto gt = html.find('>', open);
        const auto end = html.find("</a>", open);
        // An unfinished link stops the phase; everything from its "<a" on is appended unchanged
        // after the loop and left to the later phases.
        if (gt == std::string_view::npos || end == std::string_view::npos) {
            at = open;
            break;
        }
        // the tag from "<a" on, so its first attribute has the blank before it
        const auto start_tag = html.substr(open, gt - open);
        const std::string href = decode_entities(attribute(start_tag, "href").value_or(""));
        // The first ">" can lie behind "</a>" when the start tag is itself unclosed. The label is
        // then empty, and the comparison also keeps the length in `substr` from wrapping.
        const std::string label =
            gt < end ? decode_entities(core::util::trim(strip_tags(html.substr(gt + 1, end - (gt + 1))))) : std::string();
        std::string_view target = href;
        for (std::string_view prefix : {std::string_view("mailto:"), std::string_view("tel:")}) {
            if (target.starts_with(prefix)) {
                target.remove_prefix(prefix.size());
                break;
            }
        }
        // With href "tel:123", the label "Call" gives "Call (123)", "Call 123" stays as it is, and
        // an empty label gives "123". Without an href the target is empty, which is found in any
        // label, so the label stands alone.
        std::string shown;
        if (label.empty()) shown = target;
        else if (label.find(target) != std::string::npos) shown = label;
        else shown = fmt::format("{} ({})", label, target);
        // Label and target are decoded by now. Without escaping them again, a "<" in the label
        // would be taken for a tag by `strip_tags` and swallow the text after it.
        out += escape_text(shown);
        at = end + 4;
    }
    out.append(html.substr(at));
    return out;
}

std::string_view trim_end(std::string_view s) {
    // Unicode white space at the end only
    auto whole = core::util::trim(s);
    if (whole.empty()) return {};
    return s.substr(0, static_cast<std::size_t>(whole.data() - s.data()) + whole.size());
}

// Reads four bytes, highest first; the caller must have checked that they exist. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits.
std::uint32_t be32(std::string_view b, std::uint64_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) | (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

std::uint32_t be16(std::string_view b, std::uint64_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 8) | std::uint32_t{static_cast<unsigned char>(b[at + 1])};
}

// What a walk over an image file yields: the rebuilt file without the parts left out, and the
// pixel size read from its header.
struct Walked {
    std::string bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The chunks of a PNG that carry the picture, copied whole; IHDR first,
// nothing after IEND. None when a chunk runs past the end or IEND never comes.
std::optional<Walked> walk_png(std::string_view file) {
    Walked w;
    w.bytes.assign(file.substr(0, 8));
    const std::uint64_t size = file.size();
    std::uint64_t pos = 8;
    bool first = true;
    for (;;) {
        // A chunk takes 12 bytes besides its data: length, type and checksum, four each. `pos`
        // never exceeds `size`, as the check below proves before each advance, so the subtraction
        // cannot wrap.
        if (size - pos < 12) return std::nullopt;
        const std::uint64_t length = be32(file, pos);
        // The sum is made in 64 bits, so even a declared length of 0xFFFFFFFF cannot wrap past the
        // test.
        if (pos + 12 + length > size) return std::nullopt;
        const std::string_view type = file.substr(pos + 4, 4);
        if (first) {
            // The size fields are the first 8 data bytes of IHDR, at file offsets 16 and 20 (8
            // signature + 8 length and type). Requiring a length of at least 8 keeps both reads
            // inside the chunk.
            if (type != "IHDR" || length < 8) return std::nullopt;
            w.width = be32(file, 16);
            w.height = be32(file, 20);
            first = false;
        }
        // Chunks not listed, such as text, time and Exif data, are left out. Kept ones are copied
        // with their checksum, which covers only the chunk's own type and data and so stays valid.
        static const std::set<std::string_view> kept = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA",
                                                        "cHRM", "sRGB", "iCCP", "sBIT", "pHYs", "bKGD"};
        if (kept.contains(type)) w.bytes.append(file.substr(pos, 12 + length));
        if (type == "IEND") break;
        pos += 12 + length;
    }
    if (w.width == 0 || w.height == 0) return std::nullopt;
    return w;
}

// The markers C0 to CF that start a frame, and so carry the picture's size. C4, C8 and CC lie in
// the same range but are no frame headers.
bool frame_header(unsigned m) {
    return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
}

// The segments of a JPEG up to its scan, without application data (APP1 to
// APP13, APP15) and comments, then the scan and everything after it.
std::optional<Walked> walk_jpeg(std::string_view file) {
    const std::uint64_t size = file.size();
    // Two bytes of start marker plus the four read at the top of the loop (marker and length).
    // Each way round the loop renews the guarantee that four bytes remain at `pos`.
    if (size < 6) return std::nullopt;
    Walked w;
    w.bytes.assign("\xFF\xD8");
    std::uint64_t pos = 2;
    for (;;) {
        if (static_cast<unsigned char>(file[pos]) != 0xFF) return std::nullopt;
        const unsigned m = static_cast<unsigned char>(file[pos + 1]);
        // A marker may be preceded by extra FF bytes. They are skipped one at a time and not
        // copied; the test beforehand ensures four bytes remain after the step.
        if (m == 0xFF) {
            if (pos + 5 > size) return std::nullopt;
            ++pos;
            continue;
        }
        if (m == 0xD9) return std::nullopt;
        // The length counts its own two bytes but not the marker, hence the minimum of 2 and the
        // `2 + length` for a whole segment.
        const std::uint64_t length = be16(file, pos + 2);
        if (length < 2 || pos + 2 + length > size) return std::nullopt;
        // Height and width end 9 bytes after the marker's start, so a length of at least 7 is
        // needed to hold them. Height comes first in the format.
        if (frame_header(m) && length > 6) {
            w.height = be16(file, pos + 5);
            w.width = be16(file, pos + 7);
        }
        // Scan data has no segment lengths to walk by, so from here on the rest is copied
        // untouched, including anything behind the end of the picture.
        if (m == 0xDA) {
            w.bytes.append(file.substr(pos));
            break;
        }
        // APP0 (JFIF) and APP14 (Adobe) are kept because decoders use them to interpret the
        // picture; APP14 can state the colour transform, and dropping it may change the colours.
        const bool dropped = (m >= 0xE1 && m <= 0xED) || m == 0xEF || m == 0xFE;
        if (!dropped) w.bytes.append(file.substr(pos, 2 + length));
        const std::uint64_t end = pos + 2 + length;
        if (end + 4 > size) return std::nullopt;
        pos = end;
    }
    // Also catches a scan that was reached without any usable frame header, since both fields then
    // still hold 0.
    if (w.width == 0 || w.height == 0) return std::nullopt;
    return w;
}

// Reads one element as `images_json` writes it. All six fields must be present with the right
// type; other keys are ignored, and the id, type and base64 text are not checked for content.
std::optional<StoredImage> read_image(const json& v) {
    if (!v.is_object()) return std::nullopt;
    StoredImage image;
    for (auto [name, field] : {std::pair{"id", &image.id}, std::pair{"content_type", &image.content_type}, std::pair{"data", &image.data}}) {
        auto it = v.find(name);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        *field = it->get<std::string>();
    }
    // Refuses negative and fractional numbers as well as those above `max`, so the later casts to
    // 32 bits lose nothing.
    auto number = [&](const char* name, std::uint64_t max) -> std::optional<std::uint64_t> {
        auto it = v.find(name);
        if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
        const auto n = it->get<std::uint64_t>();
        if (n > max) return std::nullopt;
        return n;
    };
    auto size = number("size", std::numeric_limits<std::uint64_t>::max());
    auto width = number("width", std::numeric_limits<std::uint32_t>::max());
    auto height = number("height", std::numeric_limits<std::uint32_t>::max());
    if (!size || !width || !height) return std::nullopt;
    image.size = *size;
    image.width = static_cast<std::uint32_t>(*width);
    image.height = static_cast<std::uint32_t>(*height);
    return image;
}

}  // namespace

// The storage form, read back by `read_images`. Renaming a key makes every list already stored
// unreadable, because a missing field is refused there.
json images_json(const std::vector<StoredImage>& images) {
    json out = json::array();
    for (const auto& i : images)
        out.push_back({{"content_type", i.content_type}, {"data", i.data}, {"height", i.height}, {"id", i.id},
                       {"size", i.size}, {"width", i.width}});
    return out;
}

std::optional<std::vector<StoredImage>> read_images(const json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<StoredImage> out;
    out.reserve(value.size());
    // One bad element refuses the whole list, so a caller never gets a shortened list that looks
    // complete.
    for (const auto& element : value) {
        auto image = read_image(element);
        if (!image) return std::nullopt;
        out.push_back(std::move(*image));
    }
    return out;
}

std::optional<std::vector<StoredImage>> read_images_text(std::string_view text) {
    auto value = api::http::read_json(text, true);
    if (!value) return std::nullopt;
    return read_images(*value);
}

// The value comes back as written, entities still escaped, as a view into `tag`. The blank in the
// pattern keeps "src" from matching inside "data-src". An empty value gives an empty view, which
// differs from a missing attribute.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
    const std::string pattern = " " + std::string(name) + "=\"";
    const auto at = tag.find(pattern);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + pattern.size();
    const auto end = tag.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return tag.substr(start, end - start);
}

// Accepts a UUID as 32 hex digits, hyphenated, in braces or behind "urn:uuid:". The result is
// lower-cased but keeps its form: braces and "urn:uuid:" are not removed, so different forms of
// one UUID count as different ids.
std::optional<std::string> image_id(std::string_view source) {
    if (!source.starts_with(kPrefix)) return std::nullopt;
    std::string rest = core::util::ascii_lower(source.substr(kPrefix.size()));
    std::string_view r = rest;
    const bool valid = (r.size() == 32 && hex_digits(r)) || hyphenated(r) ||
                       (r.size() == 38 && r.front() == '{' && r.back() == '}' && hyphenated(r.substr(1, 36))) ||
                       (r.starts_with("urn:uuid:") && hyphenated(r.substr(9)));
    if (!valid) return std::nullopt;
    return rest;
}

// Shows an image at half its pixel width, at most 200, with the height in proportion: 480×1200
// gives min(200, 240) = 200 wide and 200 × 1200 / 480 = 500 high. Zero counts as 1, which avoids a
// division by zero, and neither result falls below 1.
std::pair<std::uint32_t, std::uint32_t> display_size(std::uint32_t width, std::uint32_t height) {
    const double w = width == 0 ? 1.0 : width;
    const double h = height == 0 ? 1.0 : height;
    const double shown_w = std::min(200.0, std::max(1.0, std::round(w * 0.5)));
    const double shown_h = std::max(1.0, std::round(shown_w * h / w));
    const double cap = std::numeric_limits<std::uint32_t>::max();
    return {static_cast<std::uint32_t>(shown_w), static_cast<std::uint32_t>(std::min(shown_h, cap))};
}

std::string clean_html(std::string_view input, const std::vector<StoredImage>& images) {
    const auto map = by_id(images);
    // Cleaning must come before the tag scan, since it produces the uniform markup that the scan
    // and `attribute` search for.
    const std::string cleaned = html::clean(signature_profile(), input);
    std::string out;
    each_image_tag(
        cleaned, [&](std::string_view text) { out.append(text); },
        [&](std::string_view tag) {
            std::string id;
            const StoredImage* image = named_image(tag, map, id);
            if (!image) return;
            const auto [w, h] = display_size(image->width, image->height);
            // The tag is built anew, so width and height always come from the stored image. The
            // alt text is still escaped as the cleaner wrote it and must not be escaped again.
            out += fmt::format(R"(<img src="{}{}" alt="{}" width="{}" height="{}">)", kPrefix, id,
                               attribute(tag, "alt").value_or(""), w, h);
        });
    return std::string(core::util::trim(out));
}

// Collects the ids first and then filters, so the result keeps the order of `images`, not that of
// the HTML. Ids in the HTML without a stored image are ignored.
std::vector<StoredImage> referenced(std::string_view html, const std::vector<StoredImage>& images) {
    std::set<std::string, std::less<>> ids;
    each_image_tag(
        html, [](std::string_view) {},
        [&](std::string_view tag) {
            if (auto src = attribute(tag, "src"))
                if (auto id = image_id(*src)) ids.insert(std::move(*id));
        });
    std::vector<StoredImage> out;
    for (const auto& image : images)
        if (ids.contains(image.id)) out.push_back(image);
    return out;
}

// Drops everything from "<" to the next ">", quoted or not. A "<" that is never closed swallows
// the rest of the text, while a ">" outside a tag is kept.
std::string strip_tags(std::string_view text) {
    std::string out;
    bool in_tag = false;
    for (char c : text) {
        if (in_tag) {
            if (c == '>') in_tag = false;
        } else if (c == '<') {
            in_tag = true;
        } else {
            out += c;
        }
    }
    return out;
}

// Decodes in one pass, so "&amp;lt;" becomes "&lt;" and not "<". Anything that is no known
// reference keeps its "&" as written.
std::string decode_entities(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto amp = text.find('&', at);
        if (amp == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, amp - at));
        at = amp + 1;
        const auto semi = text.find(';', amp + 1);
        // Only the "&" is consumed here and the scan goes on right behind it. In "a & b &lt; c"
        // the first "&" pairs with the ";" of the second and names nothing, yet "&lt;" is still
        // decoded on the next round.
        if (semi == std::string_view::npos || semi - amp - 1 > 10) {
            out += '&';
            continue;
        }
        const std::string name = core::util::ascii_lower(text.substr(amp + 1, semi - amp - 1));
        std::optional<char32_t> code;
        if (name == "lt") code = U'<';
        else if (name == "gt") code = U'>';
        else if (name == "amp") code = U'&';
        else if (name == "quot") code = U'"';
        else if (name == "apos") code = U'\'';
        else if (name == "nbsp") code = U' ';
        else if (name.starts_with('#')) {
            std::string_view digits = std::string_view(name).substr(1);
            const bool hex = digits.starts_with('x');
            if (hex) digits.remove_prefix(1);
            if (digits.starts_with('+')) digits.remove_prefix(1);
            std::uint64_t value = 0;
            bool ok = !digits.empty();
            for (char c : digits) {
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                if (d < 0) {
                    ok = false;
                    break;
                }
                value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
                // Checked after every digit, so the 64-bit value cannot overflow however many
                // digits there are.
                if (value > 0xFFFFFFFFu) {
                    ok = false;
                    break;
                }
            }
            // Surrogates and values above 0x10FFFF are no characters that UTF-8 can encode; such a
            // reference stays as written.
            if (ok && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) code = static_cast<char32_t>(value);
        }
        if (!code) {
            out += '&';
            continue;
        }
        core::util::append_utf8(out, *code);
        at = semi + 1;
    }
}

namespace {

// `name` includes the "<" or "</". The character after it must end the tag name, so "<p" does not
// match "<pre>".
bool starts_with_tag(std::string_view html, std::string_view name) {
    if (html.size() < name.size() + 1 || !core::util::ascii_iequal(html.substr(0, name.size()), name)) return false;
    const char next = html[name.size()];
    return next == '>' || next == ' ' || next == '/' || next == '\t' || next == '\r' || next == '\n';
}

// The line breaks of signature HTML as line feeds, the tags left in place:
// a line break and the end of a "div" or "p" end a line; a "<br>" just
// before such an end is the editor's placeholder and counts once with it,
// as do nested ends ("</p></div>");
// a "div" or "p" that opens after text on the same line starts a new one
// (an editor nests "<div>A<div>B</div></div>", whose only end tags come
// after B), while one opening at the start of a line adds nothing, so no
// empty line is doubled. Tag names in any case.
std::string line_breaks(std::string_view html) {
    std::string out;
    out.reserve(html.size());
    bool text_on_line = false;
    bool after_block_end = false;  // nothing but blanks since the end of a block
    std::size_t at = 0;
    while (at < html.size()) {
        const char c = html[at];
        if (c != '<') {
            if (c == '\n') text_on_line = false;
            else if (c != ' ' && c != '\t' && c != '\r') {
                text_on_line = true;
                after_block_end = false;
            }
            out += c;
            ++at;
            continue;
        }
        const auto gt = html.find('>', at);
        // An unclosed tag runs to the end of the input, which also ends the loop.
        const auto tag = html.substr(at, gt == std::string_view::npos ? std::string_view::npos : gt + 1 - at);
        at += tag.size();
        const auto rest = html.substr(at);
        if (starts_with_tag(tag, "<br")) {
            // "<div>A<br></div><div>B</div>" thus gives one break after A, from the "</div>"
            // alone, and "<div><br></div>" gives one empty line rather than two.
            if (!starts_with_tag(rest, "</div") && !starts_with_tag(rest, "</p")) out += '\n';
            text_on_line = false;
        } else if (starts_with_tag(tag, "</div") || starts_with_tag(tag, "</p")) {
            if (!after_block_end) out += '\n';
            text_on_line = false;
            after_block_end = true;
            out.append(tag);
            continue;
        } else if (starts_with_tag(tag, "<div") || starts_with_tag(tag, "<p")) {
            if (text_on_line) out += '\n';
            text_on_line = false;
        }
        // Reached by every tag except a block end, which skips it above. An empty block after
        // another one therefore still adds its own break.
        after_block_end = false;
        out.append(tag);
    }
    return out;
}

}  // namespace

// The order of the phases matters. Links and line breaks need the tags, so stripping comes after
// them; entities are decoded last, or a decoded "<" would be stripped as a tag. Runs of empty
// lines then shrink to one: "A", "", "", "B" gives "A", "", "B".
std::string text(std::string_view html) {
    std::string s = decode_entities(strip_tags(line_breaks(links_as_text(html))));
    s = replace_all(std::move(s), "\u00A0", " ");
    std::string out;
    bool in_empty_run = false;
    std::size_t start = 0;
    for (;;) {
        const auto lf = s.find('\n', start);
        const auto line = trim_end(std::string_view(s).substr(start, lf == std::string::npos ? std::string::npos : lf - start));
        if (!line.empty()) {
            out.append(line);
            out += '\n';
            in_empty_run = false;
        } else if (!in_empty_run) {
            out += '\n';
            in_empty_run = true;
        }
        // Tested after the line is handled, so a last line without a line feed is not lost.
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return std::string(core::util::trim(out));
}

std::expected<InspectedImage, std::string> inspect_image(std::string_view bytes) {
    std::optional<Walked> walked;
    std::string content_type;
    // 33 bytes are the signature (8) plus a complete IHDR chunk (12 + 13), the least that can
    // precede the other chunks. The walks rely on these size and prefix tests.
    if (bytes.size() >= 33 && bytes.starts_with("\x89PNG\r\n\x1A\n")) {
        walked = walk_png(bytes);
        content_type = "image/png";
    } else if (bytes.size() >= 4 && bytes.starts_with("\xFF\xD8")) {
        walked = walk_jpeg(bytes);
        content_type = "image/jpeg";
    }
    if (!walked) return std::unexpected(std::string("图片无法识别，只支持 PNG、JPG、GIF，请换一张再试"));
    // The limits apply to the rebuilt image: a 250 KB photo with 60 KB of Exif data passes the
    // byte limit.
    if (walked->width > kMaxWidth || walked->height > kMaxHeight)
        return std::unexpected(fmt::format("图片尺寸太大（{}×{}），请重新选择图片", walked->width, walked->height));
    if (walked->bytes.size() > kMaxImageBytes)
        return std::unexpected(fmt::format("压缩后单张图片仍超过 {}KB，请换一张更简单的图片", kMaxImageBytes / 1024));
    return InspectedImage{std::move(walked->bytes), std::move(content_type), walked->width, walked->height};
}

std::expected<std::pair<std::vector<StoredImage>, StoredImage>, std::string> add_image(
    const std::vector<StoredImage>& images, const std::set<std::string, std::less<>>& keep, const InspectedImage& image) {
    // Images not named in `keep` are dropped from the returned list and count towards neither
    // limit. `images` itself is unchanged, so the caller has to store the result.
    std::vector<StoredImage> kept;
    for (const auto& i : images)
        if (keep.contains(i.id)) kept.push_back(i);
    if (kept.size() >= kMaxImages) return std::unexpected(fmt::format("签名最多 {} 张图片，请先删掉一张", kMaxImages));
    std::uint64_t total = image.bytes.size();
    for (const auto& i : kept) {
        // a stored size may be anything: saturate rather than wrap
        total = i.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                           : total + i.size;
    }
    if (total > kMaxTotalBytes)
        return std::unexpected(fmt::format("签名图片合计不能超过 {}KB，请先删掉一张或换一张更小的", kMaxTotalBytes / 1024));
    StoredImage added{core::util::new_id(), image.content_type, core::base64::encode(image.bytes), image.bytes.size(), image.width, image.height};
    // A copy goes into the list because `added` itself is moved into the second half of the
    // result. Its `size` counts the raw bytes, not the longer base64 text.
    kept.push_back(added);
    return std::pair{std::move(kept), std::move(added)};
}

// The form for display, with the picture as a data URL. Its keys differ from those of
// `images_json`, so `read_images` does not accept it.
json image_views(const std::vector<StoredImage>& images) {
    json out = json::array();
    for (const auto& i : images)
        out.push_back({{"id", i.id},
                       {"contentType", i.content_type},
                       {"width", i.width},
                       {"height", i.height},
                       {"size", i.size},
                       {"dataUrl", fmt::format("data:{};base64,{}", i.content_type, i.data)}});
    return out;
}

std::optional<OutgoingSignature> outgoing(const SignatureRow& row) {
    OutgoingSignature out;
    out.text = text(row.html);
    // An early exit for HTML with neither text nor an image tag. The second test below is still
    // needed, because every image tag may turn out to name no stored image.
    if (row.html.find("<img") == std::string::npos && out.text.empty()) return std::nullopt;
    const auto map = by_id(row.images);
    std::vector<const StoredImage*> used;
    each_image_tag(
        row.html, [&](std::string_view text) { out.html.append(text); },
        [&](std::string_view tag) {
            std::string id;
            const StoredImage* image = named_image(tag, map, id);
            if (!image) return;
            bool seen = false;
            // A repeated image is attached once, and each of its tags points to that one part.
            // `used` keeps the order of first appearance, which numbers the file names.
            for (const auto* u : used) seen = seen || u->id == image->id;
            if (!seen) used.push_back(image);
            // The search text holds the lower-cased id, so the swap needs the src spelled as
            // `clean_html` writes it. The new source must match the `content_id` set below, or the
            // mail reader cannot find the picture.
            out.html += replace_all(std::string(tag), fmt::format(R"(src="{}{}")", kPrefix, id),
                                    fmt::format(R"(src="cid:signature-{}@tidepost")", id));
        });
    if (out.text.empty() && used.empty()) return std::nullopt;
    std::size_t n = 0;
    for (const auto* image : used) {
        smtp::OutgoingAttachment part;
        part.filename = fmt::format("signature-{}.{}", ++n, image->content_type == "image/png" ? "png" : "jpg");
        part.content_type = image->content_type;
        part.content_id = fmt::format("signature-{}@tidepost", image->id);
        // Data that does not decode gives a part with empty bytes; the message is still built.
        part.bytes = core::base64::decode(image->data).value_or(std::string());
        // Sums the decoded bytes rather than the stored `size`, which is read from storage without
        // being compared to the data.
        out.image_bytes += part.bytes.size();
        out.attachments.push_back(std::move(part));
    }
    return out;
}

}  // namespace tidepost::mail::wire::signature
