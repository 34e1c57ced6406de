/*
 * Boils a raw message down to one SHA-256 text that stays the same wherever the message is fetched
 * from. `compute` scans the header block into name and value pairs, takes the first header of each
 * name it wants, brings the values to a normal form and hashes them together with the arrival
 * text. The functions share no state, so calls may run in parallel. Any change to the scan, the
 * normal forms or the hashed layout gives the same message a different id.
 */
#include "core/mail_id.hpp"

#include "core/util.hpp"


#include <ctime>
#include <optional>
#include <vector>

namespace tidepost::core::mail_id {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Header {
    std::string name;
    std::string value;
};

// The minimal header scan: no decoding, bytes as they are.
std::vector<Header> scan_headers(std::string_view raw) {
    std::vector<Header> headers;
    // True while the last header line was accepted. A line without a colon clears it, so that
    // folded lines after the bad line are not glued to the header before it.
    bool continuing = false;
    std::size_t pos = 0;
    while (pos <= raw.size()) {
        if (pos == raw.size()) break;
        auto nl = raw.find('\n', pos);
        std::string_view line = raw.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? raw.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The blank line ends the headers; the body is not scanned, whatever it looks like.
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            // The fold's leading blank stays in the value; the normal forms below remove or
            // collapse it.
            if (continuing && !headers.empty()) headers.back().value.append(line);
            continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continuing = false;
            continue;
        }
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && is_ws(name.front())) name.remove_prefix(1);
        while (!name.empty() && is_ws(name.back())) name.remove_suffix(1);
        Header h;
        h.name = core::util::ascii_lower(name);
        h.value = std::string(line.substr(colon + 1));
        headers.push_back(std::move(h));
        continuing = true;
    }
    return headers;
}

// `name` must be lower-case, as the scan stores names that way. The result points into `headers`
// and is valid only while that list is unchanged.
const Header* first(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (h.name == name) return &h;
    return nullptr;
}

}  // namespace

std::string collapse_whitespace(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        while (i < bytes.size() && is_ws(bytes[i])) ++i;
        std::size_t start = i;
        while (i < bytes.size() && !is_ws(bytes[i])) ++i;
        if (i > start) {
            if (!out.empty()) out += ' ';
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

std::string normalize_message_id(std::string_view value) {
    std::string compact;
    for (char c : value)
        if (!is_ws(c)) compact += c;
    auto lt = compact.find('<');
    if (lt != std::string::npos) {
        auto gt = compact.find('>', lt + 1);
        if (gt != std::string::npos) compact = compact.substr(lt + 1, gt - lt - 1);
    }
    return core::util::ascii_lower(compact);
}

std::string internal_date(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Rounds down also before 1970: half a second before the epoch becomes -1, not 0.
    auto secs = floor<seconds>(t);
    auto tt = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string compute(std::string_view raw, std::string_view arrival) {
    auto headers = scan_headers(raw);
    std::string id;
    if (auto* h = first(headers, "message-id")) id = normalize_message_id(h->value);
    std::string to;
    // Delivered-To counts only when there is no To header; a To that is present but blank still
    // wins.
    if (auto* h = first(headers, "to")) to = collapse_whitespace(h->value);
    else if (auto* d = first(headers, "delivered-to")) to = collapse_whitespace(d->value);
    std::string from;
    if (auto* h = first(headers, "from")) from = collapse_whitespace(h->value);

    // A missing header leaves its field empty, but its line feed stays. The normal forms contain
    // no line feed, so neighbouring fields cannot run into each other.
    std::string data = "tidepost:v2:id:";
    data += id;
    data += '\n';
    data += to;
    data += '\n';
    data += from;
    data += '\n';
    data.append(arrival);
    return core::util::sha256_hex(data);
}

}  // namespace tidepost::core::mail_id
