// Encoding and decoding of the reader's frames.
#include "attachments/read/frames.hpp"

namespace tidepost::attachments::read {

namespace {

// Turns requests and replies into bytes and back. Nothing in the bytes names a field, so each
// decoder must read in exactly the order its encoder wrote. Decoding runs on the In cursor, whose
// ok flag stays false after the first short read, so several fields can be read before one check.
// The outer length is added by frame and removed by unframe.
void put32(std::string& out, std::uint64_t v) {
    // Low byte first: 258 becomes 02 01 00 00. Bits above the 32nd are lost, so a length must fit
    // in 32 bits.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_text(std::string& out, std::string_view s) {
    put32(out, s.size());
    out.append(s);
}

// The position never passes the end of the data, which keeps the "size minus position"
// subtractions from wrapping.
struct In {
    std::string_view d;
    std::size_t at = 0;
    bool ok = true;
    std::uint32_t u32() {
        if (d.size() - at < 4) {
            ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + i])) << (8 * i);
        at += 4;
        return v;
    }
    std::uint8_t u8() {
        if (at >= d.size()) {
            ok = false;
            return 0;
        }
        return static_cast<std::uint8_t>(d[at++]);
    }
    std::string text() {
        auto n = u32();
        // Comparing with the bytes left before copying means a huge claimed length allocates
        // nothing.
        if (!ok || n > d.size() - at) {
            ok = false;
            return {};
        }
        std::string s(d.substr(at, n));
        at += n;
        return s;
    }
    bool done() const { return ok && at == d.size(); }
};

enum : std::uint8_t { kText = 0, kNothing = 1, kPassword = 2, kFailed = 3 };

}  // namespace

std::string encode(const Request& r) {
    std::string out;
    out += static_cast<char>(r.op);
    out += static_cast<char>(r.depth);
    put_text(out, r.file_name);
    put_text(out, r.content_type);
    put_text(out, r.content);
    out += static_cast<char>(r.password ? 1 : 0);
    if (r.password) put_text(out, *r.password);
    put32(out, r.passwords.size());
    for (const auto& p : r.passwords) put_text(out, p);
    return out;
}

std::optional<Request> decode_request(std::string_view payload) {
    In in{payload};
    Request r;
    auto op = in.u8();
    // The range matches the values of Op, so the cast gives a declared operation; an empty payload
    // reads as 0 and is refused too.
    if (op < 1 || op > 3) return std::nullopt;
    r.op = static_cast<Request::Op>(op);
    auto depth = in.u8();
    if (depth > 1) return std::nullopt;
    r.depth = depth;
    r.file_name = in.text();
    r.content_type = in.text();
    r.content = in.text();
    auto has = in.u8();
    if (has > 1) return std::nullopt;
    if (has) r.password = in.text();
    auto n = in.u32();
    // Each password takes at least its 4 length bytes, so a 40-byte payload can hold no more than
    // 10, and a larger count is refused before the loop.
    if (!in.ok || n > payload.size() / 4) return std::nullopt;
    for (std::uint32_t i = 0; i < n && in.ok; ++i) r.passwords.push_back(in.text());
    if (!in.done()) return std::nullopt;
    return r;
}

std::string encode(const Reply& r) {
    std::string out;
    // An empty text still goes out as kText with length 0, which keeps it distinct from an outcome
    // without text.
    if (r.outcome && *r.outcome) {
        out += static_cast<char>(kText);
        put_text(out, **r.outcome);
    } else if (r.outcome) {
        out += static_cast<char>(kNothing);
    } else if (r.outcome.error().kind == Failure::Kind::PasswordRequired) {
        // Only the kind is sent; decode_reply rebuilds the failure with password_required().
        out += static_cast<char>(kPassword);
    } else {
        out += static_cast<char>(kFailed);
        put_text(out, r.outcome.error().message);
    }
    out += static_cast<char>(r.index ? 1 : 0);
    if (r.index) put32(out, *r.index);
    out += static_cast<char>(r.pages ? 1 : 0);
    if (r.pages) put32(out, *r.pages);
    return out;
}

std::optional<Reply> decode_reply(std::string_view payload) {
    In in{payload};
    Reply r;
    // An empty payload reads as 0, which equals kText; the cleared ok flag makes the done() check
    // refuse it.
    switch (in.u8()) {
    case kText: r.outcome = in.text(); break;
    case kNothing: r.outcome = std::nullopt; break;
    case kPassword: r.outcome = std::unexpected(password_required()); break;
    case kFailed: r.outcome = std::unexpected(failed(in.text())); break;
    default: return std::nullopt;
    }
    auto has_index = in.u8();
    if (has_index > 1) return std::nullopt;
    if (has_index) r.index = in.u32();
    auto has_pages = in.u8();
    if (has_pages > 1) return std::nullopt;
    if (has_pages) r.pages = in.u32();
    if (!in.done()) return std::nullopt;
    return r;
}

std::string frame(std::string_view payload) {
    std::string out;
    put32(out, payload.size());
    out.append(payload);
    return out;
}

std::optional<std::string_view> unframe(std::string_view bytes, std::size_t max) {
    In in{bytes};
    auto n = in.u32();
    // Once ok holds there are at least 4 bytes, so the subtraction cannot wrap. The result is a
    // view into the caller's bytes, which must outlive it.
    if (!in.ok || n > max || bytes.size() - 4 != n) return std::nullopt;
    return bytes.substr(4);
}

}  // namespace tidepost::attachments::read
