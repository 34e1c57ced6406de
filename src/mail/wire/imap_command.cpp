#include "mail/wire/imap_command.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/wire/imap_session_state.hpp"
#include "mail/wire/imap_text.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

namespace tidepost::mail::wire::imap {

using namespace detail;

namespace {

// A printable-ASCII text that can travel inside a quoted string.
bool quotable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The text of a server's refusal, for error causes.
std::string refusal_text(const Response& r) {
    std::string text = r.code.empty() ? r.text : fmt::format("[{}] {}", r.code, r.text);
    return fmt::format("IMAP 服务器回答 {}：{}", r.name, core::util::utf8_lossy(text));
}

}  // namespace

// ===========================================================================
// Commands

Command::Command(std::string_view verb) { parts_.push_back({std::string(verb), false}); }

Command& Command::atom(std::string_view a) {
    parts_.push_back({std::string(a), false});
    return *this;
}

Command& Command::string(std::string_view s) {
    if (!quotable(s)) return literal(s);
    parts_.push_back({quote(s), false});
    return *this;
}

Command& Command::literal(std::string_view s) {
    if (std::any_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x80; })) non_ascii_ = true;
    parts_.push_back({std::string(s), true});
    return *this;
}

Command& Command::append(const Command& args) {
    parts_.insert(parts_.end(), args.parts_.begin() + 1, args.parts_.end());
    non_ascii_ = non_ascii_ || args.non_ascii_;
    return *this;
}

bool Command::has_non_ascii() const { return non_ascii_; }

std::string Command::wire() const {
    std::string out;
    for (std::size_t i = parts_[0].text.empty() ? 1 : 0; i < parts_.size(); ++i) {
        if (!out.empty()) out += ' ';
        if (parts_[i].literal) out += fmt::format("{{{}}}\r\n", parts_[i].text.size());
        out += parts_[i].text;
    }
    return out;
}

// ===========================================================================
// The session's command members

// `text` without the password in any form the server could echo it in:
// as sent in a quoted string, unquoted, or escaped.
std::string Session::Impl::scrubbed(std::string text) const {
    if (secret.empty()) return text;
    std::string escaped;
    for (char c : secret) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    for (const std::string* form : {static_cast<const std::string*>(&escaped), &secret}) {
        for (auto at = text.find(*form); at != std::string::npos; at = text.find(*form, at + 3))
            text.replace(at, form->size(), "***");
    }
    return text;
}

std::string Session::Impl::refusal(const Response& r) const { return scrubbed(refusal_text(r)); }

std::string Session::Impl::new_tag() { return fmt::format("a{}", next_tag++); }

// Sends a command; its answer is read by `answer`. A literal waits for the
// server's go-ahead unless LITERAL+ (or LITERAL- for one of at most 4096
// bytes) lets it follow at once; its bytes leave together with the rest of
// the command. A command waiting for a go-ahead is the only one sent.
Result<std::string> Session::Impl::send(const Command& cmd, Session::Claim claim) {
    if (idling) return std::unexpected(Error("IMAP 连接还在 IDLE 中"));
    if (dropped) return std::unexpected(closed_error());
    if (sent.size() >= kMaxSent) return std::unexpected(Error("IMAP 连接上等回答的命令太多"));
    const bool literal_plus = caps.contains("LITERAL+");
    const bool literal_minus = caps.contains("LITERAL-");
    const auto& parts = cmd.parts();
    auto goes_at_once = [&](const Command::Part& p) {
        return !p.literal || literal_plus || (literal_minus && p.text.size() <= 4096);
    };
    if (!sent.empty() && !std::all_of(parts.begin(), parts.end(), goes_at_once))
        return std::unexpected(Error("IMAP 命令的数据块要等服务器示意，不能排在别的命令后面"));
    std::string tag = new_tag();
    ++commands;
    sent.push_back(Sent{tag, std::move(claim)});
    auto failed = [&](Error e) -> Result<std::string> {
        sent.pop_back();
        return std::unexpected(std::move(e));
    };
    std::string out = tag;
    for (const auto& part : parts) {
        out += ' ';
        if (!part.literal) {
            out += part.text;
            continue;
        }
        const auto size = part.text.size();
        if (goes_at_once(part)) {
            out += fmt::format("{{{}+}}\r\n", size);
        } else {
            out += fmt::format("{{{}}}\r\n", size);
            if (auto w = write(out); !w) return failed(w.error());
            out.clear();
            struct Unbound {
                std::uint64_t& room;
                ~Unbound() { room = UINT64_MAX; }
            } unbound{data_room};
            for (;;) {  // wait for the go-ahead
                data_room = max_untagged_data - std::min(sent.back().data, max_untagged_data);
                auto r = read_response();
                if (!r) return failed(r.error());
                if (r->kind == Response::Kind::Continuation) break;
                if (auto e = file(std::move(*r))) return failed(*e);
                if (sent.back().tagged) return tag;  // answered before the go-ahead
            }
        }
        out += part.text;
    }
    out += "\r\n";
    if (auto w = write(out); !w) return failed(w.error());
    return tag;
}

// Files a response under the command it belongs to: a tagged one under
// its tag (others are ignored), an untagged one under the command sent
// ahead when that claims it and under the oldest command otherwise, within
// that command's bound.
std::optional<Error> Session::Impl::file(Response r) {
    if (r.kind == Response::Kind::Tagged) {
        for (auto& s : sent)
            if (s.tag == r.tag) s.tagged = std::move(r);
        return std::nullopt;
    }
    if (r.kind != Response::Kind::Untagged) return std::nullopt;
    Sent& to = sent.size() > 1 && sent.back().claim && sent.back().claim(r) ? sent.back() : sent.front();
    to.bytes += last_response_bytes;
    to.data += last_response_data;
    if (to.bytes > max_untagged)
        return drop(Error(fmt::format("IMAP 服务器对一条命令发来的数据超过 {} 字节，已断开连接", max_untagged)));
    to.untagged.push_back(std::move(r));
    return std::nullopt;
}

Result<std::vector<Response>> Session::Impl::answer(const std::string& tag) {
    if (std::none_of(sent.begin(), sent.end(), [&](const Sent& s) { return s.tag == tag; }))
        return std::unexpected(Error("IMAP 命令没有发出，没有回答可读"));
    // The reader refuses a response beyond what is left of the data bound
    // (of the fuller of the waiting commands) before parsing it; the room
    // is back to none once the answer is read.
    struct Unbound {
        std::uint64_t& room;
        ~Unbound() { room = UINT64_MAX; }
    } unbound{data_room};
    for (;;) {
        if (sent.front().tagged) {
            Sent done = std::move(sent.front());
            sent.pop_front();
            if (done.tag == tag) return finish(*done.tagged, std::move(done.untagged));
            continue;  // an earlier answer nobody asked for
        }
        std::uint64_t used = 0;
        for (const auto& s : sent) used = std::max(used, s.data);
        data_room = max_untagged_data - std::min(used, max_untagged_data);
        auto r = read_response();
        std::optional<Error> failure;
        if (!r) failure = r.error();
        else failure = file(std::move(*r));
        if (failure) {
            // Mid-answer the stream can't be trusted for the commands still waiting.
            if (sent.size() > 1 && !dropped) drop(*failure);
            sent.clear();
            return std::unexpected(*failure);
        }
    }
}

Result<std::vector<Response>> Session::Impl::run(const Command& cmd) {
    auto tag = send(cmd, {});
    if (!tag) return std::unexpected(tag.error());
    return answer(*tag);
}

Result<std::vector<Response>> Session::Impl::finish(const Response& tagged, std::vector<Response> untagged) {
    tagged_code = tagged.code;
    if (tagged.name == "OK") return untagged;
    if (tagged.is_status()) return std::unexpected(Error(refusal(tagged)).mark_refused());
    return std::unexpected(Error("IMAP 服务器的应答看不懂"));
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

Result<std::vector<Response>> Session::run(const Command& command) { return impl_->run(command); }

Result<std::string> Session::send(const Command& command, Claim claim) { return impl_->send(command, std::move(claim)); }

Result<std::vector<Response>> Session::answer(const std::string& tag) { return impl_->answer(tag); }

Result<std::vector<std::string>> Session::capabilities() {
    auto r = impl_->run(Command("CAPABILITY"));
    if (!r) return std::unexpected(r.error());
    impl_->learn_capabilities(*r, {});
    std::vector<std::string> caps;
    for (const auto& resp : *r) {
        if (resp.name != "CAPABILITY") continue;
        for (const auto& v : resp.data) {
            if (v.kind == Value::Kind::Atom && !v.text.empty()) caps.push_back(upper(v.text));
        }
    }
    return caps;
}

const std::string& Session::login_name() const { return impl_->login; }

Result<void> Session::logout() {
    auto r = impl_->run(Command("LOGOUT"));
    if (!r && !impl_->bye_seen) return std::unexpected(r.error());
    return {};  // a server that says BYE and hangs up before its OK has logged us out
}

std::uint64_t Session::commands_sent() const { return impl_->commands; }

// ===========================================================================
// Logging in

namespace {

// LOGIN (`mail::wire::imap::login`). The command travels only to the server:
// neither it nor the password ever reaches an error text or the log (every
// server text the connection turns into an error is scrubbed of it).
// The name is sent as the user typed it; a server that refuses it is asked
// once more with the fallback (the lower-cased address) when that differs.
// The capabilities the answer carries replace those of the greeting; when it
// carries none, CAPABILITY asks for them.
Result<void> login(Session::Impl& c, const ImapConfig& cfg) {
    auto attempt = [&](const std::string& name) { return c.run(Command("LOGIN").string(name).string(cfg.password)); };
    std::string name = cfg.username;
    auto r = attempt(name);
    if (!r && r.error().refused() && !cfg.login_fallback.empty() && cfg.login_fallback != cfg.username) {
        if (auto again = attempt(cfg.login_fallback)) {
            r = std::move(again);
            name = cfg.login_fallback;
        }
    }
    if (!r) return std::unexpected(Error(fmt::format("IMAP 登录失败：{}", c.scrubbed(r.error().full()))));
    c.login = std::move(name);
    c.caps.clear();
    c.caps_known = false;
    c.learn_capabilities(*r, c.tagged_code);
    if (!c.caps_known) {
        if (auto caps = c.run(Command("CAPABILITY"))) c.learn_capabilities(*caps, {});
    }
    return {};
}

// True the first time a mailbox's server refuses ID in this process, so a
// server that announces ID but will not take it is logged once, not every
// round.
bool first_id_refusal(const ImapConfig& cfg) {
    static std::mutex mu;
    static std::set<std::string, std::less<>> seen;
    const auto& identity = cfg.login_fallback.empty() ? cfg.username : cfg.login_fallback;
    auto key = fmt::format("{}:{}\n{}", core::util::to_lower(cfg.host), cfg.port, core::util::to_lower(identity));
    std::lock_guard lock(mu);
    return seen.insert(std::move(key)).second;
}

}  // namespace

Result<Session> connect(const ImapConfig& cfg) {
    auto opened = open_connection(cfg);
    if (!opened) return std::unexpected(opened.error());
    auto impl = std::move(*opened);
    if (cfg.secure) {
        auto greeting = impl->read_response();
        if (!greeting) return std::unexpected(Error::wrap("IMAP 服务器没有正常应答", greeting.error()));
        if (greeting->kind != Response::Kind::Untagged || (greeting->name != "OK" && greeting->name != "PREAUTH")) {
            std::string said = greeting->is_status() ? impl->refusal(*greeting) : std::string("IMAP 服务器的问候看不懂");
            return std::unexpected(Error("IMAP 服务器没有正常应答", said));
        }
        impl->learn_capabilities({}, greeting->code);
    }
    if (auto l = login(*impl, cfg); !l) return std::unexpected(l.error());

    if (impl->caps.contains("ID")) {
        impl->id_flag = true;
        auto id = impl->run(Command("ID").atom(R"(("name" "tidepost-desktop" "version" "0.1.0" "vendor" "tidepost"))"));
        impl->id_flag = false;
        if (!id && first_id_refusal(cfg)) core::logging::write("[IMAP] {} 不认 ID 命令：{}", cfg.host, id.error().full());
    }
    return Session(std::move(impl));
}

}  // namespace tidepost::mail::wire::imap
