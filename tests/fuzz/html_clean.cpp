// The clean-up of mail HTML in every profile (display, outgoing, rich text,
// signature): any text gives cleaned HTML or nothing; the cleaned HTML,
// parsed again the way the page parses it (whole document and fragment
// alike), holds no script, no event handler, no javascript: address and no
// CSS url( but the image proxy's and inline images, at any depth; cleaning
// it again changes nothing; and every image of a signature names one of its
// images. The CSS clean-up alone, one pass over the input, leaves no such
// url( either. The text normalisation of plain bodies runs on the same input.
#include "check.hpp"

#include "core/util.hpp"
#include "mail/wire/css.hpp"
#include "mail/wire/html.hpp"
#include "mail/wire/html_profile.hpp"
#include "mail/wire/html_tree.hpp"
#include "mail/wire/signature.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

using tidepost::fuzz::require;
namespace html = tidepost::mail::wire::html;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// An address as a browser reads its scheme: tabs and line breaks dropped
// anywhere, leading control characters and blanks dropped.
bool runs_script(std::string_view value) {
    std::string s;
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    auto start = s.find_first_not_of(std::string_view("\0\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11"
                                                      "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ", 31));
    if (start == std::string::npos) return false;
    auto l = lower(std::string_view(s).substr(start));
    return l.starts_with("javascript:") || l.starts_with("vbscript:");
}

bool url_attribute(std::string_view name) {
    static const std::vector<std::string_view> names = {"href", "src", "action", "formaction", "xlink:href", "background",
                                                        "poster", "data", "codebase", "cite", "srcset", "lowsrc"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether CSS `css` (a style attribute or block, as the page reads it)
// holds a url( token whose address is neither the image proxy's nor an
// inline image. Read the way the CSS tokenizer reads it: CR, CR LF and form
// feed are newlines, a string ends at its quote or a newline, comments and
// strings hold no tokens, escapes in names are read.
bool fetches_elsewhere(std::string_view raw) {
    std::string css;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        css += (raw[i] == '\r' || raw[i] == '\f') ? '\n' : raw[i];
    }
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    auto name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    };
    std::size_t i = 0;
    while (i < css.size()) {
        const char c = css[i];
        if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
            auto end = css.find("*/", i + 2);
            i = end == std::string::npos ? css.size() : end + 2;
        } else if (c == '"' || c == '\'') {
            for (++i; i < css.size() && css[i] != c && css[i] != '\n'; ++i)
                if (css[i] == '\\') ++i;
            if (i < css.size() && css[i] == c) ++i;
        } else if (name_char(c) || (c == '\\' && i + 1 < css.size() && css[i + 1] != '\n')) {
            std::string name;
            while (i < css.size()) {
                if (css[i] == '\\' && i + 1 < css.size() && css[i + 1] != '\n') {
                    std::size_t j = i + 1;
                    unsigned v = 0;
                    while (j < css.size() && j < i + 7 && hex(css[j])) v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, css[j++]), nullptr, 16));
                    if (j == i + 1) {
                        name += css[j];
                        i = j + 1;
                    } else {
                        name += v < 0x80 ? static_cast<char>(v) : '?';
                        i = j < css.size() && (css[j] == ' ' || css[j] == '\t' || css[j] == '\n') ? j + 1 : j;
                    }
                } else if (name_char(css[i])) {
                    name += css[i++];
                } else {
                    break;
                }
            }
            if (lower(name) == "url" && i < css.size() && css[i] == '(') {
                std::size_t j = i + 1;
                while (j < css.size() && (css[j] == ' ' || css[j] == '\t' || css[j] == '\n')) ++j;
                if (j < css.size() && (css[j] == '"' || css[j] == '\'')) ++j;
                auto address = lower(std::string_view(css).substr(j, 16));
                if (!address.starts_with("tidepost-img:") && !address.starts_with("data:image/")) return true;
            }
        } else {
            ++i;
        }
    }
    return false;
}

// Every node of the tree, without recursion.
void check_tree(const GumboNode* top) {
    std::vector<const GumboNode*> stack{top};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        const GumboVector* children = nullptr;
        if (n->type == GUMBO_NODE_DOCUMENT) children = &n->v.document.children;
        if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
            const auto& e = n->v.element;
            auto name = html::element_name(e);
            require(name != "script", "no script element survives");
            require(name != "iframe" && name != "object" && name != "embed", "no embedded page survives");
            for (unsigned i = 0; i < e.attributes.length; ++i) {
                auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
                auto attr = lower(a->name);
                require(!attr.starts_with("on"), "no event handler survives");
                if (url_attribute(attr)) require(!runs_script(a->value), "no javascript: address survives");
                if (attr == "style") require(!fetches_elsewhere(a->value), "no style fetches from elsewhere");
            }
            if (name == "style")
                for (unsigned i = 0; i < e.children.length; ++i) {
                    const auto* c = static_cast<const GumboNode*>(e.children.data[i]);
                    if (c->type == GUMBO_NODE_TEXT)
                        require(!fetches_elsewhere(c->v.text.text), "no style block fetches from elsewhere");
                }
            children = &e.children;
        }
        if (!children) continue;
        for (unsigned i = 0; i < children->length; ++i) stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
}

// Cleaned HTML as the page reads it: nothing that runs.
void check_cleaned(const std::string& cleaned) {
    for (bool fragment : {false, true}) {
        html::Tree tree(cleaned, fragment);
        check_tree(tree.top());
    }
}

namespace signature = tidepost::mail::wire::signature;

const std::vector<signature::StoredImage>& signature_images() {
    static const std::vector<signature::StoredImage> images = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", "image/png", "iVBORw==", 4, 300, 100},
        {"7c9e6679-7425-40de-944b-e07fc1f90ae7", "image/jpeg", "/9j/", 3, 0, 0}};
    return images;
}

// Every image of cleaned signature HTML is "sig-image:" and a known id.
void check_signature_images(const std::string& cleaned) {
    html::Tree tree(cleaned, true);
    std::vector<const GumboNode*> stack{tree.top()};
    while (!stack.empty()) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        if (n->type != GUMBO_NODE_ELEMENT) continue;
        const auto& e = n->v.element;
        if (e.tag == GUMBO_TAG_IMG) {
            const GumboAttribute* src = gumbo_get_attribute(&e.attributes, "src");
            require(src != nullptr, "a signature image has a source");
            std::string_view value = src->value;
            require(value.starts_with("sig-image:"), "a signature image names a signature image");
            bool known = false;
            for (const auto& image : signature_images()) known = known || value.substr(10) == image.id;
            require(known, "a signature image names a known image");
        }
        for (unsigned i = 0; i < e.children.length; ++i) stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = tidepost::fuzz::text(data, size);
    static const std::map<std::string, std::string> inline_sources = {
        {"logo@example", "data:image/png;base64,iVBORw0KGgo="}, {"a", "data:image/gif;base64,R0lGODlh"}};
    if (auto cleaned = html::sanitize_email_html(input, inline_sources)) {
        require(tidepost::core::util::utf8_valid(*cleaned) || !tidepost::core::util::utf8_valid(input),
                "clean-up of valid UTF-8 gives valid UTF-8");
        check_cleaned(*cleaned);
    }
    // The CSS clean-up alone, one pass, as a style attribute or block text.
    require(!fetches_elsewhere(tidepost::mail::wire::css::clean(input)), "cleaned CSS fetches nothing from elsewhere");
    auto text = html::normalize_email_text(input);
    require(text.find("\r") == std::string::npos, "normalised text has unified line breaks");
    // The large generated regression inputs (hundreds of KiB, nested tens
    // of thousands deep) take the display clean-up alone: every profile with
    // its second cleaning would take minutes each under the sanitisers. What
    // the fuzzer makes (at most 64 KiB) takes every check.
    if (size > 65536) return 0;
    const std::map<std::string, std::string> sources(inline_sources.begin(), inline_sources.end());
    for (const auto& profile : {html::email_builder(false, true, sources), html::email_builder(true, false, sources)}) {
        const auto cleaned = html::clean(profile, input);
        check_cleaned(cleaned);
        require(html::clean(profile, cleaned) == cleaned, "cleaning the output again changes nothing");
    }
    const auto rich = html::clean_rich_text(input);
    check_cleaned(rich);
    require(html::clean_rich_text(rich) == rich, "cleaning rich text again changes nothing");
    const auto sig = signature::clean_html(input, signature_images());
    check_cleaned(sig);
    check_signature_images(sig);
    require(signature::clean_html(sig, signature_images()) == sig, "cleaning a signature again changes nothing");
    return 0;
}
