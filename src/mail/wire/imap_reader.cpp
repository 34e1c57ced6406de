#include "mail/wire/imap_reader.hpp"

#include "core/util.hpp"
#include "mail/wire/imap_session_state.hpp"
#include "mail/wire/imap_text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace tidepost::mail::wire::imap {

using Steady = std::chrono::steady_clock;
using namespace detail;

namespace {

// One line of a response (without its line end) and the literal announced
// at its end, if any.
struct Segment {
    std::string line;
    std::optional<std::string> literal;
};

// The size announced by "{n}" or "{n+}" at the end of a line.
std::optional<std::uint64_t> literal_size(std::string_view line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// Reads tokens across the segments of one response. Tolerant: extra
// blanks, unbalanced parentheses and unterminated quotes never fail; the
// reader takes what is there.
class Tokens {
public:
    // Literals are moved out of `segs` as they are read.
    explicit Tokens(std::vector<Segment>& segs) : segs_(segs) {}

    void skip_blanks() {
        const auto& l = segs_[seg_].line;
        while (pos_ < l.size() && (l[pos_] == ' ' || l[pos_] == '\t')) ++pos_;
    }

    bool at_end() {
        skip_blanks();
        return pos_ >= segs_[seg_].line.size() && seg_ + 1 >= segs_.size();
    }

    // The raw text up to the next blank on the current line.
    std::string word() {
        skip_blanks();
        const auto& l = segs_[seg_].line;
        auto start = pos_;
        while (pos_ < l.size() && l[pos_] != ' ') ++pos_;
        return l.substr(start, pos_ - start);
    }

    // The rest of the first line, blanks skipped.
    std::string rest_of_line() {
        skip_blanks();
        const auto& l = segs_[seg_].line;
        auto out = l.substr(std::min(pos_, l.size()));
        pos_ = l.size();
        return out;
    }

    std::vector<Value> values() {
        std::vector<Value> out;
        while (!at_end()) {
            if (auto v = value(0)) out.push_back(std::move(*v));
        }
        return out;
    }

private:
    static constexpr int kMaxDepth = 64;

    // Moves to the next segment when the current line is used up.
    bool next_segment_if_done() {
        if (pos_ < segs_[seg_].line.size()) return false;
        if (seg_ + 1 >= segs_.size()) return false;
        ++seg_;
        pos_ = 0;
        return true;
    }

    std::optional<Value> value(int depth) {
        skip_blanks();
        while (next_segment_if_done()) skip_blanks();
        auto& seg = segs_[seg_];
        const auto& l = seg.line;
        if (pos_ >= l.size()) return std::nullopt;
        char c = l[pos_];
        if (c == '(' && depth < kMaxDepth) {
            ++pos_;
            Value list;
            list.kind = Value::Kind::List;
            for (;;) {
                skip_blanks();
                while (next_segment_if_done()) skip_blanks();
                if (pos_ >= segs_[seg_].line.size()) break;  // unterminated list: take what is there
                if (segs_[seg_].line[pos_] == ')') {
                    ++pos_;
                    break;
                }
                if (auto v = value(depth + 1)) list.items.push_back(std::move(*v));
            }
            return list;
        }
        if (c == ')') {  // stray closing parenthesis
            ++pos_;
            return std::nullopt;
        }
        if (c == '"') {
            ++pos_;
            Value s;
            s.kind = Value::Kind::String;
            while (pos_ < l.size() && l[pos_] != '"') {
                if (l[pos_] == '\\' && pos_ + 1 < l.size()) ++pos_;
                s.text += l[pos_++];
            }
            if (pos_ < l.size()) ++pos_;
            return s;
        }
        if (c == '{' && seg.literal && literal_size(std::string_view(l).substr(pos_)) &&
            l.find(' ', pos_) == std::string::npos) {
            Value s;
            s.kind = Value::Kind::String;
            s.text = std::move(*seg.literal);
            pos_ = l.size();
            next_segment_if_done();
            return s;
        }
        // an atom; brackets may hold blanks and parentheses ("BODY[HEADER.FIELDS (A B)]")
        auto start = pos_;
        int brackets = 0;
        while (pos_ < l.size()) {
            char ch = l[pos_];
            if (ch == '[') ++brackets;
            else if (ch == ']' && brackets > 0) --brackets;
            else if (brackets == 0 && (ch == ' ' || ch == '(' || ch == ')')) break;
            ++pos_;
        }
        if (pos_ == start) {  // a lone '(' beyond the depth limit
            ++pos_;
            return std::nullopt;
        }
        Value a;
        a.text = l.substr(start, pos_ - start);
        a.kind = iequals(a.text, "NIL") ? Value::Kind::Nil : Value::Kind::Atom;
        if (a.kind == Value::Kind::Nil) a.text.clear();
        return a;
    }

    std::vector<Segment>& segs_;
    std::size_t seg_ = 0;
    std::size_t pos_ = 0;
};

bool is_status_name(std::string_view n) {
    return n == "OK" || n == "NO" || n == "BAD" || n == "BYE" || n == "PREAUTH";
}

// What one response line comes to once parsed: its bytes, and a parsed
// value for every token it may hold (a blank or parenthesis may start one).
// A line of short tokens holds some thirty times its size.
std::uint64_t held_by(std::string_view line) {
    std::uint64_t starts = 1;
    for (char c : line)
        if (c == ' ' || c == '(' || c == ')') ++starts;
    return line.size() + starts * sizeof(Value);
}

// "* <number> FETCH": the literals of such a response are mail.
bool is_fetch(std::string_view line) {
    if (!line.starts_with("* ")) return false;
    line.remove_prefix(2);
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits == 0 || digits >= line.size() || line[digits] != ' ') return false;
    return iequals(line.substr(digits + 1, 5), "FETCH") && (line.size() == digits + 6 || line[digits + 6] == ' ');
}

// A status or continuation line ends in human text, so a "{n}" at its end
// is part of that text and announces nothing.
bool may_carry_literal(std::string_view line) {
    if (line.starts_with("+")) return false;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) return true;
    auto rest = line.substr(sp + 1);
    auto word = upper(rest.substr(0, rest.find(' ')));
    return !is_status_name(word);
}

Response parse_response(std::vector<Segment>& segs) {
    Tokens t(segs);
    Response r;
    std::string first = t.word();
    if (first == "+") {
        r.kind = Response::Kind::Continuation;
        r.text = t.rest_of_line();
        return r;
    }
    if (first == "*") {
        r.kind = Response::Kind::Untagged;
    } else {
        r.kind = Response::Kind::Tagged;
        r.tag = first;
    }
    std::string name = upper(t.word());
    if (r.kind == Response::Kind::Untagged && !name.empty() &&
        std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        r.number = name;
        name = upper(t.word());
    }
    r.name = name;
    if (is_status_name(name)) {
        std::string rest = t.rest_of_line();
        if (!rest.empty() && rest.front() == '[') {
            auto close = rest.find(']');
            if (close == std::string::npos) close = rest.size();
            r.code = rest.substr(1, close - 1);
            rest = close < rest.size() ? rest.substr(close + 1) : std::string();
            auto b = rest.find_first_not_of(' ');
            rest = b == std::string::npos ? std::string() : rest.substr(b);
        }
        r.text = rest;
        return r;
    }
    r.data = t.values();
    return r;
}

}  // namespace

bool Response::is_status() const { return is_status_name(name); }

thread_local bool TIDY_CAPABILITY = false;

std::string tidy_capability_line(std::string_view line) {
    if (line.size() > 12 && istarts_with(line, "* CAPABILITY ")) {
        auto end = line.size();
        bool blank = false;
        while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ')) {
            if (line[end - 1] == ' ') blank = true;
            --end;
        }
        if (blank) return std::string(line.substr(0, end)) + "\r\n";
    }
    return std::string(line);
}

// ===========================================================================
// The reader's members

bool Session::Impl::has_line() const { return buf.find('\n', pos) != std::string::npos; }

// Reads what the connection has (at least one byte) into the buffer,
// waiting until `deadline`. 0 at the end of the stream.
Result<std::size_t> Session::Impl::fill(Steady::time_point deadline) {
    if (pos > 0 && (pos == buf.size() || pos > (1u << 20))) {
        buf.erase(0, pos);
        pos = 0;
    }
    return read_onto(buf, 64 * 1024, deadline);
}

Result<std::string> Session::Impl::read_line() {
    // How much after `pos` has been searched for the line feed already: each
    // byte is looked at once, however long the line grows.
    std::size_t searched = 0;
    for (;;) {
        auto lf = buf.find('\n', pos + searched);
        if (lf != std::string::npos) {
            std::string line = buf.substr(pos, lf + 1 - pos);
            pos = lf + 1;
            return line;
        }
        searched = buf.size() - pos;
        if (searched > kMaxLine) return std::unexpected(drop(Error("IMAP 服务器的应答行太长")));
        auto n = fill(io_deadline());
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(bye_seen ? Error("IMAP 服务器断开了连接", bye_text) : closed_error());
    }
}

// A literal of `n` bytes: what the buffer holds, the rest read straight
// into it. Room is made up front for up to `kLiteralRoom` bytes (the
// announced size is the server's word); a larger literal grows as it
// arrives.
Result<std::string> Session::Impl::read_bytes(std::uint64_t n) {
    static constexpr std::uint64_t kLiteralRoom = 32u << 20;
    static constexpr std::size_t kStep = 256 * 1024;
    std::string out;
    out.reserve(static_cast<std::size_t>(std::min(n, kLiteralRoom)));
    auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size() - pos));
    out.append(buf, pos, buffered);
    pos += buffered;
    while (out.size() < n) {
        literal_left = n - out.size();
        auto step = static_cast<std::size_t>(std::min<std::uint64_t>(literal_left, kStep));
        auto got = read_onto(out, step, io_deadline());
        literal_left = 0;
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(closed_error());
    }
    return out;
}

// One whole response, literals included. Empty lines are skipped;
// untagged ID answers are dropped while the ID command runs.
Result<Response> Session::Impl::read_response() {
    if (dropped) return std::unexpected(closed_error());
    for (;;) {
        std::vector<Segment> segs;
        last_response_bytes = kResponseCharge;
        last_response_data = kResponseCharge;
        bool fetch = false;
        auto too_much = [&] {
            return drop(Error(fmt::format("IMAP 服务器对一条命令发来的邮件以外的数据超过 {} 字节，已断开连接", max_untagged_data)));
        };
        for (;;) {
            auto line = read_line();
            if (!line) return std::unexpected(line.error());
            last_response_bytes += line->size();
            last_response_data += held_by(*line);
            if (segs.empty() && (id_flag || TIDY_CAPABILITY)) *line = tidy_capability_line(*line);
            while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
            if (segs.empty()) fetch = is_fetch(*line);
            if (last_response_data > data_room) return std::unexpected(too_much());
            auto n = literal_size(*line);
            if (n && (!segs.empty() || may_carry_literal(*line))) {
                if (*n > max_literal)
                    return std::unexpected(drop(Error(fmt::format(
                        "IMAP 服务器发来的数据块太大（{} 字节，最多收 {} 字节），已断开连接", *n, max_literal))));
                last_response_bytes += *n;
                if (!fetch) {
                    last_response_data += *n;
                    if (last_response_data > data_room) return std::unexpected(too_much());
                }
                auto lit = read_bytes(*n);
                if (!lit) return std::unexpected(lit.error());
                segs.push_back({std::move(*line), std::move(*lit)});
                continue;
            }
            segs.push_back({std::move(*line), std::nullopt});
            break;
        }
        if (segs.size() == 1 && segs[0].line.empty()) continue;
        Response r = parse_response(segs);
        if (r.kind == Response::Kind::Untagged && r.name == "BYE") {
            bye_seen = true;
            bye_text = scrubbed(core::util::utf8_lossy(r.text));
        }
        if (id_flag && r.kind == Response::Kind::Untagged && r.name == "ID") continue;
        return r;
    }
}

// Takes the capabilities of a "CAPABILITY ..." response code, or of the
// untagged CAPABILITY answers among `untagged`; nothing when neither has any.
void Session::Impl::learn_capabilities(const std::vector<Response>& untagged, std::string_view code) {
    std::set<std::string, std::less<>> found;
    bool seen = false;
    if (istarts_with(code, "CAPABILITY ")) {
        seen = true;
        std::string_view rest = code.substr(11);
        while (!rest.empty()) {
            auto sp = rest.find(' ');
            if (auto word = rest.substr(0, sp); !word.empty()) found.insert(upper(word));
            rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp + 1);
        }
    }
    for (const auto& r : untagged) {
        if (r.kind != Response::Kind::Untagged) continue;
        if (r.name == "CAPABILITY") {
            seen = true;
            for (const auto& v : r.data)
                if (v.kind == Value::Kind::Atom && !v.text.empty()) found.insert(upper(v.text));
        } else if (r.is_status() && istarts_with(r.code, "CAPABILITY ")) {
            learn_capabilities({}, r.code);
            return;
        }
    }
    if (!seen) return;
    caps = std::move(found);
    caps_known = true;
}

}  // namespace tidepost::mail::wire::imap
