/*
 * Cleans mail HTML against allow-list profiles and normalises plain-text bodies. A profile starts
 * as `base_profile` and is narrowed or widened by a builder; `clean` then parses the input into a
 * tree, and `serialise` walks it, writing only what the profile keeps. Elements that are not
 * allowed vanish but leave their content, while dropped ones take it along. Because written HTML
 * can parse differently the second time, `clean` repeats parse and write until the text settles.
 * Received and forwarded mail then passes `with_visible_content`, which turns a result with
 * nothing to show into none.
 */
#include "mail/wire/html.hpp"

#include "core/util.hpp"
#include "mail/wire/css.hpp"
#include "mail/wire/html_profile.hpp"
#include "mail/wire/html_tree.hpp"

#include <gumbo.h>

#include <functional>
#include <set>
#include <vector>

namespace tidepost::mail::wire::html {

std::optional<std::string> normalize_content_id(std::string_view id) {
    // Example: ` <Logo1> ` loses its outer blanks, then its brackets, and comes back as `logo1`.
    // Without the first trim the blanks would hide the brackets from the two loops.
    id = core::util::trim(id);
    while (!id.empty() && id.front() == '<') id.remove_prefix(1);
    while (!id.empty() && id.back() == '>') id.remove_suffix(1);
    // Blanks inside the brackets, as in `< logo1 >`, are exposed only once the brackets are gone.
    id = core::util::trim(id);
    if (id.empty()) return std::nullopt;
    return core::util::to_lower(id);
}

namespace {

// Attributes whose values are URLs.
const Names& url_attributes() {
    // Only attributes named here have their scheme checked by `url_allowed`. A profile that allows
    // a further URL-valued attribute needs its name in this set too, or the address passes without
    // that check.
    static const Names names = {"action", "background", "cite", "classid", "codebase", "data", "formaction", "href",
                                "icon", "longdesc", "manifest", "poster", "profile", "src", "usemap", "xmlns"};
    return names;
}

}  // namespace

// Returns a fresh copy, so callers change it freely. It sets no filter and leaves `keep_relative`
// at true; a profile that wants it stricter must say so itself.
Profile base_profile() {
    Profile p;
    p.allowed = {"a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br", "caption",
                 "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details", "dfn", "div", "dl", "dt",
                 "em", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr",
                 "i", "img", "ins", "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "rtc", "ruby",
                 "s", "samp", "small", "span", "strike", "strong", "sub", "summary", "sup", "table", "tbody", "td", "th",
                 "thead", "time", "tr", "tt", "u", "ul", "var", "wbr"};
    // `serialise` looks at `dropped` before `allowed`, so a name in both sets is removed with its
    // content.
    p.dropped = {"script", "style"};
    p.on_every = {"lang", "title"};
    p.per_element = {
        {"a", {"href", "hreflang"}},
        {"bdo", {"dir"}},
        {"blockquote", {"cite"}},
        {"col", {"align", "char", "charoff", "span"}},
        {"colgroup", {"align", "char", "charoff", "span"}},
        {"del", {"cite", "datetime"}},
        {"ins", {"cite", "datetime"}},
        {"hr", {"align", "size", "width"}},
        {"img", {"align", "alt", "height", "src", "width"}},
        {"ol", {"start"}},
        {"q", {"cite"}},
        {"table", {"align", "char", "charoff", "summary"}},
        {"tbody", {"align", "char", "charoff"}},
        {"tfoot", {"align", "char", "charoff"}},
        {"thead", {"align", "char", "charoff"}},
        {"tr", {"align", "char", "charoff"}},
        {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
        {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
    };
    p.link_rel = "noopener noreferrer";
    p.schemes = {"bitcoin", "ftp", "ftps", "geo", "http", "https", "im", "irc", "ircs", "magnet", "mailto", "mms", "mx",
                 "news", "nntp", "openpgp4fpr", "sip", "sms", "smsto", "ssh", "tel", "url", "webcal", "wtai", "xmpp"};
    return p;
}

// The result is for comparing only: the whole value is lower-cased, not just its scheme. `
// Da\tTa:X` becomes `data:x`, so a scheme cannot hide behind case, blanks or line breaks.
std::string scheme_key(std::string_view value) {
    std::string key;
    key.reserve(value.size());
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') key += c;
    std::string_view lead = key;
    // Control bytes and multi-byte blanks can alternate at the front, so both tests repeat until
    // neither removes anything.
    for (;;) {
        if (!lead.empty() && static_cast<unsigned char>(lead.front()) <= 0x20) {
            lead.remove_prefix(1);
            continue;
        }
        if (lead.empty()) break;
        // Blanks beyond ASCII take several bytes; `n` is the length of the character just read, so
        // the view is not cut in the middle of one.
        auto [c, n] = core::util::next_char(lead, 0);
        if (!core::util::is_space(c)) break;
        lead.remove_prefix(n);
    }
    return core::util::ascii_lower(lead);
}

using core::util::ascii_lower;

// Widens the stock element and attribute lists for mail layout, but replaces the stock schemes by
// a short list. The two flags decide whether style blocks, `class` and `id` survive and whether
// http images are rewritten.
Profile email_builder(bool for_outgoing, bool proxy_remote_images, std::map<std::string, std::string> inline_sources) {
    Profile p = base_profile();
    for (const char* e : {"img", "center", "table", "thead", "tbody", "tfoot", "tr", "th", "td", "colgroup", "col", "font"})
        p.allowed.insert(e);
    for (const char* a : {"style", "title", "align", "valign", "width", "height", "bgcolor", "dir", "lang"})
        p.on_every.insert(a);
    for (const char* a : {"href", "name"}) p.per_element["a"].insert(a);
    for (const char* a : {"src", "alt"}) p.per_element["img"].insert(a);
    for (const char* a : {"border", "cellpadding", "cellspacing", "role"}) p.per_element["table"].insert(a);
    for (const char* a : {"colspan", "rowspan", "headers"}) p.per_element["td"].insert(a);
    for (const char* a : {"colspan", "rowspan", "scope"}) p.per_element["th"].insert(a);
    p.per_element["col"].insert("span");
    for (const char* a : {"color", "face", "size"}) p.per_element["font"].insert(a);
    p.forced["a"] = {{"target", "_blank"}};
    // `data` and `cid` are admitted here because image sources need them; the scheme list cannot
    // tell attributes apart, so the filter below takes them away from everything but `img src`.
    p.schemes = {"http", "https", "mailto", "data", "cid"};
    // The proxy's own addresses, which this profile writes for http images,
    // pass when the display is cleaned again (an image source only).
    if (proxy_remote_images && !for_outgoing) p.schemes.insert("tidepost-img");
    // An address without a scheme, such as `logo.png`, loses its attribute.
    p.keep_relative = false;
    // Without this the title element would merely be unwrapped and its text would show up in the
    // body.
    p.dropped.insert("title");
    if (!for_outgoing) {
        // Kept for display: the mail's own style block, class and id.
        p.dropped.erase("style");
        // Both steps are needed: out of `dropped`, which is tested first, and into `allowed`, or
        // the CSS would be written as ordinary text.
        p.allowed.insert("style");
        p.on_every.insert("class");
        p.on_every.insert("id");
    }
    // The closure owns the map, so the profile can outlive the caller's data and be used for
    // several documents.
    p.filter = [sources = std::move(inline_sources), for_outgoing, proxy_remote_images](
                   std::string_view element, std::string_view attribute, std::string_view value) -> Verdict {
        const std::string key = scheme_key(value);
        if (element == "img" && attribute == "src") {
            if (key.size() >= 4 && key.starts_with("cid:")) {
                // The key is already lower case, and ids are normalised the same way on both sides
                // of the lookup: `CID:<Logo1>` finds the entry `logo1`.
                auto id = normalize_content_id(std::string_view(key).substr(4));
                if (!id) return Verdict::remove();
                // For an unknown id only the `src` attribute goes; the `img` element stays with
                // its other attributes, such as `alt`.
                auto it = sources.find(*id);
                if (it == sources.end()) return Verdict::remove();
                // Outgoing mail gets the reference back in normalised form, display gets the
                // mapped value. Either one passes this filter unchanged on the next cleaning pass.
                return Verdict::replace(for_outgoing ? "cid:" + *id : it->second);
            }
            // Only plain http is rewritten; https images keep their address. A rewritten source
            // starts with `tidepost-img:`, so a later pass does not wrap it a second time.
            if (proxy_remote_images && !for_outgoing && key.size() >= 7 && key.starts_with("http://")) {
                // the address as the browser would fetch it: without tabs and line breaks
                std::string address;
                // Built from `value`, not from `key`, because the path and query of an address may
                // depend on upper and lower case.
                for (char c : core::util::trim(value))
                    if (c != '\t' && c != '\n' && c != '\r') address += c;
                return Verdict::replace(proxied(address));
            }
            return Verdict::keep();
        }
        // Reached for attributes other than an image's `src`: a link to `data:` or `cid:` passed
        // the scheme list and is stopped here.
        if ((key.size() >= 5 && key.starts_with("data:")) || (key.size() >= 4 && key.starts_with("cid:")) ||
            key.starts_with("tidepost-img:"))
            return Verdict::remove();
        return Verdict::keep();
    };
    return p;
}

namespace {

// A profile that keeps no element: what remains is the document's text.
Profile text_only_profile() {
    // Clearing `allowed` alone unwraps elements; `dropped` still holds script and style, so their
    // code does not turn into text.
    Profile p = base_profile();
    p.allowed.clear();
    return p;
}

// How a URL-valued attribute fares: absolute with an allowed scheme or
// relative where relative ones stay.
bool url_allowed(const Profile& p, std::string_view raw) {
    // A browser drops tabs and line breaks anywhere in an address, and
    // leading and trailing C0 controls and blanks.
    std::string stripped;
    stripped.reserve(raw.size());
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') stripped += c;
    std::string_view value = stripped;
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
    while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.remove_suffix(1);
    // A scheme is a letter followed by letters, digits, `+`, `-` or `.` up to a colon. `HTTPS:` is
    // looked up as `https`; in `a/b:c` the scan stops at the slash, so that counts as relative.
    std::size_t i = 0;
    if (!value.empty() && std::isalpha(static_cast<unsigned char>(value[0]))) {
        i = 1;
        while (i < value.size() && (std::isalnum(static_cast<unsigned char>(value[i])) || value[i] == '+' ||
                                    value[i] == '-' || value[i] == '.'))
            ++i;
        if (i < value.size() && value[i] == ':') return p.schemes.contains(ascii_lower(value.substr(0, i)));
    }
    // Also the answer for an empty value and for one that starts with `//`.
    return p.keep_relative;
}

// Works in one pass over the input, so an `&` it writes is not escaped again. A double quote is
// escaped only in attributes, where it would end the value.
void escape_into(std::string& out, std::string_view text, bool attribute) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (attribute && c == '"') out += "&quot;";
        else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
            // The no-break space is the byte pair C2 A0 in UTF-8; the extra step skips its second
            // byte. `with_visible_content` relies on this spelling.
            out += "&nbsp;";
            ++i;
        } else out += c;
    }
}

// Elements listed here get no closing tag, and their children are not visited.
bool is_void(std::string_view name) {
    static const Names names = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"};
    return names.contains(name);
}

// The opening tag of a kept element with the attributes the profile keeps.
void open_tag(const Profile& p, const GumboElement& e, const std::string& name, std::string& out) {
    out += '<';
    out += name;
    auto per = p.per_element.find(name);
    auto forced = p.forced.find(name);
    const bool link = name == "a" && p.link_rel;
    // Attributes the profile sets itself are skipped in the mail's version. Of two attributes with
    // the same name an HTML parser keeps the first, so a mail's own `target` would otherwise win
    // over the forced one.
    auto is_forced = [&](std::string_view attr) {
        if (link && attr == "rel") return true;
        if (forced == p.forced.end()) return false;
        for (const auto& [a, v] : forced->second)
            if (a == attr) return true;
        return false;
    };
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
        std::string_view attr = a->name;
        std::string value = a->value;
        if (is_forced(attr)) continue;
        // Tests run from cheap to specific: name, then scheme, then filter. The filter therefore
        // sees only attributes that passed the first two.
        if (!p.on_every.contains(attr) && (per == p.per_element.end() || !per->second.contains(attr))) continue;
        if (url_attributes().contains(attr) && !url_allowed(p, value)) continue;
        if (p.filter) {
            auto v = p.filter(name, attr, value);
            if (v.kind == Verdict::Kind::Remove) continue;
            // The new value does not go through `url_allowed` in this pass but does in the next
            // one, so a filter may return only addresses whose scheme the profile lists.
            if (v.kind == Verdict::Kind::Replace) value = std::move(v.value);
        }
        if (attr == "style") value = css::clean(value);
        out += ' ';
        out += attr;
        out += "=\"";
        escape_into(out, value, true);
        out += '"';
    }
    // Written even when the element had no attributes, so a bare `<a>` also gets its `target`.
    if (forced != p.forced.end()) {
        for (const auto& [attr, value] : forced->second) {
            out += ' ' + attr + "=\"";
            escape_into(out, value, true);
            out += '"';
        }
    }
    if (link) {
        out += " rel=\"";
        escape_into(out, *p.link_rel, true);
        out += '"';
    }
    out += '>';
}

// A kept style block: its CSS cleaned, and no "</style" left inside that
// could end the block early when the result is read again.
void style_block(const GumboElement& e, std::string& out) {
    std::string text;
    for (unsigned i = 0; i < e.children.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(e.children.data[i]);
        if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA) text += c->v.text.text;
    }
    // The CSS is cleaned before the loop below, so that the loop sees the final text and no `</`
    // can appear after it.
    text = css::clean(text);
    std::string safe;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
            // In CSS a backslash before the slash stands for the slash itself, while the HTML
            // parser no longer sees an end tag.
            safe += "<\\/";
            ++i;
        } else {
            safe += text[i];
        }
    }
    // The block's own attributes, `media` for example, are not carried over.
    out += "<style>" + safe + "</style>";
}

// Serialises what the profile keeps of the nodes under `top`. Every text is
// written escaped; the one place raw text is kept is an HTML style block,
// whose CSS is cleaned. Elements outside the HTML namespace (SVG, MathML)
// are never kept: their content is, except their style and script blocks,
// which go whole.
std::string serialise(const Profile& p, const GumboNode* top) {
    std::string out;
    // One entry for each node entered and not yet left, empty when no tag was written. `enter`
    // must push exactly when it returns true, since `leave` is called, and pops, only for those
    // nodes.
    std::vector<std::string> closing;
    Visitor v;
    v.text = [&](const GumboNode* n) { escape_into(out, n->v.text.text, false); };
    v.enter = [&](const GumboNode* n) {
        if (n->type == GUMBO_NODE_DOCUMENT) {
            closing.emplace_back();
            return true;
        }
        const GumboElement& e = n->v.element;
        const std::string name = element_name(e);
        const bool foreign = e.tag_namespace != GUMBO_NAMESPACE_HTML;
        if (p.dropped.contains(name) || (foreign && (name == "style" || name == "script"))) return false;
        // The element is unwrapped: the empty entry keeps the stack in step while its children are
        // still visited.
        if (foreign || !p.allowed.contains(name)) {
            closing.emplace_back();
            return true;
        }
        if (name == "style") {
            style_block(e, out);
            return false;
        }
        open_tag(p, e, name, out);
        if (is_void(name)) return false;
        closing.push_back("</" + name + ">");
        return true;
    };
    v.leave = [&](const GumboNode*) {
        out += closing.back();
        closing.pop_back();
    };
    walk(top, v);
    return out;
}

// Parses `html` as a fragment in a body and serialises what the profile keeps.
std::string clean_html(const Profile& p, std::string_view html) {
    // The tree may point into `html`, and the nodes belong to `tree`, so both must live until
    // `serialise` has returned. A parse past its deadline leaves here as an exception.
    Tree tree(html, true);
    return serialise(p, tree.top());
}

// The search resumes behind the inserted text, so a replacement is not itself replaced:
// `&amp;amp;` becomes `&amp;`. `from` must not be empty.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

std::string clean(const Profile& p, std::string_view html) {
    // A tree the parser built may not come back from its own serialisation
    // (a paragraph or link that a removed table held inside another one
    // closes the outer one when read again), so the result is cleaned
    // again until it stays the same.
    std::string out = core::util::utf8_lossy(clean_html(p, html));
    // Up to five cleanings in all. A result is returned only after a further pass gave the same
    // bytes, so a filter has to accept its own output, or even simple mail would end as bare text.
    for (int pass = 0; pass < 4; ++pass) {
        std::string again = core::util::utf8_lossy(clean_html(p, out));
        if (again == out) return out;
        out = std::move(again);
    }
    // no settled form: its text alone, which reads back as itself
    return clean_html(text_only_profile(), out);
}

// Relative links stay, as the stock setting is untouched. Elements outside the short list,
// headings for example, leave their text; `style` attributes go.
std::string clean_rich_text(std::string_view html) {
    Profile p = base_profile();
    p.allowed = {"p", "br", "div", "span", "strong", "b", "em", "i", "u", "s", "ul", "ol", "li", "blockquote", "a"};
    p.per_element["a"].insert("href");
    p.forced["a"] = {{"target", "_blank"}};
    p.schemes = {"http", "https", "mailto"};
    return clean(p, html);
}

// One pass is enough, as the output holds no tags. It is still HTML: a typed `<` stays `&lt;`.
std::string text_only(std::string_view html) { return core::util::utf8_lossy(clean_html(text_only_profile(), html)); }

std::optional<std::string> with_visible_content(std::string_view html) {
    auto text = clean_html(text_only_profile(), html);
    // `escape_into` wrote these as entities; undone here, a no-break space counts as a blank and
    // an ampersand as one character.
    text = replace_all(std::move(text), "&nbsp;", " ");
    text = replace_all(std::move(text), "&amp;", "&");
    std::size_t chars = 0;
    bool in_word = false, any = false;
    for (std::size_t i = 0; i < text.size();) {
        auto [c, n] = core::util::next_char(text, i);
        i += n;
        if (core::util::is_space(c)) {
            in_word = false;
            continue;
        }
        // A run of blanks counts once, and only between words. `Hello  you` gives 5 + 1 + 3 = 9
        // and is too short; `Hello  your` gives 10 and is enough.
        if (!in_word && any) ++chars;  // the one blank between pieces
        in_word = any = true;
        ++chars;
    }
    const std::string lower = ascii_lower(html);
    // The markers match the form `open_tag` writes, with double quotes and no blanks around `=`,
    // so the input should be cleaned HTML. The first one covers https as well. One image suffices,
    // however little text there is.
    for (const char* marker : {"src=\"http", "src=\"tidepost-img:", "src=\"data:image/", "src=\"cid:"})
        if (lower.find(marker) != std::string::npos) return std::string(html);
    if (chars >= 10) return std::string(html);
    return std::nullopt;
}

// Visibility is tested after cleaning: an inline image with an unknown id has lost its `src` by
// then, so a mail holding nothing else gives none.
std::optional<std::string> sanitize_email_html(std::string_view html, const std::map<std::string, std::string>& inline_sources) {
    // the HTML parser turns a numeric character reference past the last code
    // point ("&#5555555555;") into bytes that are no UTF-8, so the result is mended
    return with_visible_content(clean(email_builder(false, true, inline_sources), html));
}

std::optional<std::string> sanitize_forwarded_html(std::string_view html, const std::set<std::string>& content_ids) {
    std::map<std::string, std::string> carried;
    // The outgoing filter only looks up the keys and writes `cid:` plus the id, so the empty
    // values do not reach the output.
    for (const auto& id : content_ids) carried.emplace(id, std::string());
    return with_visible_content(clean(email_builder(true, false, std::move(carried)), html));
}

// Gives plain text, not HTML: `&lt;b&gt;` comes out as `<b>` and needs escaping before it is put
// into a page.
std::string normalize_email_text(std::string_view input) {
    std::string text(input);
    // The order matters: `&amp;` comes last, so `&amp;lt;` becomes `&lt;`. Decoded first, it would
    // go on to become `<`.
    for (auto [from, to] : {std::pair{"&nbsp;", " "}, {"&#160;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                            {"&#39;", "'"}, {"&amp;", "&"}})
        text = replace_all(std::move(text), from, to);
    text = replace_all(std::move(text), "\u00A0", " ");
    for (const char* zw : {"\u200B", "\u200C", "\u200D", "\uFEFF"}) text = replace_all(std::move(text), zw, "");
    // Pairs go first; otherwise a single `\r\n` would count as two line breaks.
    text = replace_all(std::move(text), "\r\n", "\n");
    text = replace_all(std::move(text), "\r", "\n");

    std::string out;
    int empty = 0;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find('\n', start);
        std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The line is rebuilt from its words with one blank between them, which also removes
        // indentation and trailing blanks.
        std::string joined;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) {
                if (!joined.empty()) joined += ' ';
                joined.append(line.substr(i, j - i));
            }
            i = j;
        }
        if (!joined.empty()) {
            out += joined;
            out += '\n';
            empty = 0;
        } else if (++empty == 1) {
            // Only the first of several empty lines is written: `a\n\n\n\nb` becomes `a\n\nb`.
            out += '\n';
        }
        // Tested after the line was handled, so a last line without a line break is kept.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Removes the line break added after the last line, and an empty line at either end.
    return std::string(core::util::trim(out));
}

std::string proxied(std::string_view address) {
    // The whole address is encoded, so an `&` in its own query becomes `%26` and stays part of
    // `u`.
    return "tidepost-img://localhost/?u=" + core::util::urlencoded_serialize(address);
}

}  // namespace tidepost::mail::wire::html
