/*
 * Sends one JSON card to a webhook address and records how it went. post wraps a single attempt,
 * which takes the address apart, refuses it on form alone before any network use, then sends
 * through an agent whose admit callback judges each resolved address. Every way out of an attempt
 * is an Outcome, and post writes it to the day log and appends it to a list guarded by the mutex.
 * A refusal or failure is told by `error`, with `delivered` left false.
 */
#include "workflows/delivery.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/wire/imap_transport.hpp"
#include "server/net.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstring>

namespace tidepost::workflows::delivery {

namespace {

// The scheme (lower case) and host (lower case, without user, port or
// brackets) of an absolute address, or none.
struct Parts {
    std::string scheme, host;
    bool userinfo = false;
};
std::optional<Parts> parts_of(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    Parts p;
    p.scheme = core::util::to_lower(url.substr(0, sep));
    auto rest = url.substr(sep + 3);
    // The authority ends at the first "/", "?" or "#"; with none of them, npos makes it the whole
    // rest.
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        p.userinfo = true;
        authority = authority.substr(at + 1);
    }
    // An IPv6 literal holds colons itself: "[::1]:8080" must give "::1", where cutting at the
    // first colon would leave "[".
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        p.host = std::string(authority.substr(1, close - 1));
    } else {
        p.host = std::string(authority.substr(0, authority.find(':')));
    }
    p.host = core::util::to_lower(p.host);
    if (p.host.empty()) return std::nullopt;
    return p;
}

}  // namespace

struct Deliverer::Impl {
    // Declared before `agent` on purpose: members are initialised in this order, and the agent is
    // built from the options already moved in here.
    Options options;
    server::net::Agent agent;
    mutable std::mutex mu;
    std::vector<Outcome> log;

    static server::net::AgentOptions agent_options(const Options& o) {
        server::net::AgentOptions a;
        a.timeout = o.timeout;
        a.connect_timeout = o.connect_timeout;
        a.max_idle = 0;
        a.user_agent = "TidePost-Webhook";
        // Copied into the callback, which lives on in the agent after this function's reference to
        // the options is gone.
        auto local = o.local_hosts;
        // A host configured as local passes with whatever address it resolves to; any other host
        // needs a public one. The length is checked before the copy so that memcpy cannot run past
        // the storage.
        a.admit = [local](std::string_view host, const sockaddr* address, socklen_t length) {
            if (local.contains(core::util::to_lower(host))) return true;
            mail::wire::imap::SocketAddress s;
            if (length <= 0 || static_cast<std::size_t>(length) > sizeof(s.storage)) return false;
            std::memcpy(&s.storage, address, static_cast<std::size_t>(length));
            s.length = length;
            return mail::wire::imap::is_public(s);
        };
        return a;
    }
    explicit Impl(Options o) : options(std::move(o)), agent(agent_options(options)) {}

    Outcome attempt(std::string_view url, const nlohmann::json& card) {
        Outcome out;
        auto parts = parts_of(url);
        // Returns before `host` is set, which is why the day log shows "?" for an address that
        // cannot be parsed.
        if (!parts || server::net::url_error(url)) {
            out.error = "Webhook 地址无效";
            return out;
        }
        out.host = parts->host;
        if (parts->userinfo) {
            out.error = "Webhook 地址里不能带用户名或密码";
            return out;
        }
        if (parts->scheme != "https" && !(parts->scheme == "http" && options.allow_http)) {
            out.error = "Webhook 地址必须是 https";
            return out;
        }
        server::net::Request req{"POST", std::string(url), {{"Content-Type", "application/json"}}, card.dump()};
        auto answer = agent.send(req, options.max_answer);
        if (!answer) {
            out.error = answer.error().message;
            // the library's text may quote the address; keep the host only
            if (out.error.find(std::string(url)) != std::string::npos || out.error.find('/') != std::string::npos)
                out.error = fmt::format("没有送到 {}", out.host);
            return out;
        }
        out.status = answer->status;
        // Only 200 to 299 counts as taken; a 302, for example, ends as not delivered with its
        // status in the error.
        out.delivered = answer->status >= 200 && answer->status < 300;
        if (!out.delivered) out.error = fmt::format("{} 回答 HTTP {}", out.host, out.status);
        return out;
    }
};

Deliverer::Deliverer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Deliverer::~Deliverer() = default;

Outcome Deliverer::post(std::string_view url, const nlohmann::json& card) {
    Outcome out;
    try {
        out = impl_->attempt(url, card);
    } catch (const std::exception& e) {
        // When attempt throws, nothing was assigned to `out`, so its host is empty and its status
        // 0.
        out.error = e.what();
    }
    core::logging::write(out.delivered ? fmt::format("[WEBHOOK] 已送到 {}（HTTP {}）", out.host, out.status)
                                       : fmt::format("[WEBHOOK] 没送到 {}：{}", out.host.empty() ? "?" : out.host, out.error));
    // Locked only for the append, so a slow webhook does not hold up readers of the log.
    std::lock_guard lock(impl_->mu);
    impl_->log.push_back(out);
    return out;
}

std::vector<Outcome> Deliverer::log() const {
    // The list is copied under the lock, so the caller can walk it while other posts add to it.
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

}  // namespace tidepost::workflows::delivery
