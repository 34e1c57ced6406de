/*
 * Keeps one event stream open in an endless loop: fetch a token, note the account, stream until
 * something ends it, report the end, sleep. The loop reaches clock, session and listener through
 * the functions in World. During an attempt the stream callbacks share local variables that record
 * the phase and the reason for stopping, and the failure text is chosen from them afterwards.
 */
#include "feed/subscriber.hpp"

#include "core/logging.hpp"
#include "core/state.hpp"
#include "server/net.hpp"
#include "server/zentrel.hpp"

#include <thread>

namespace tidepost::feed::subscriber {
namespace {

using namespace std::chrono_literals;
using events::Msg;

// How much of a refused answer's body is kept for its failure text.
constexpr std::size_t kRefusedBody = 64 * 1024;

server::net::AgentOptions stream_options() {
    server::net::AgentOptions o;
    // an open stream is cut and opened again after 30 minutes at most
    o.timeout = 1800s;
    // Connecting has its own short limit; under the stream's limit alone, an address that does not
    // answer could hold an attempt for half an hour.
    o.connect_timeout = 15s;
    o.user_agent = server::zentrel::user_agent();
    o.max_idle = 0;  // a stream's connection is never reused
    o.max_idle_per_host = 0;
    return o;
}

// One attempt on an open token: the failure text, or none for a stream the
// server simply ended.
std::optional<std::string> attempt(server::net::Agent& agent, const World& w, const std::string& token,
                                   const std::optional<std::string>& account) {
    server::net::Request request{"GET", w.url,
                                 {{"Authorization", "Bearer " + token},
                                  {"X-Mail-Session", token},
                                  {"Accept", "text/event-stream"},
                                  {"Cache-Control", "no-cache"}},
                                 std::nullopt};
    // The phase stays Waiting until a head arrives, so a connection that fails earlier is
    // described by the stream call's own error.
    enum class Phase { Waiting, Open, Refused } phase = Phase::Waiting;
    std::uint16_t status = 0;
    std::string refused_body;
    std::optional<std::string> stop;  // why this side ended the exchange
    events::Reader reader;

    server::net::Agent::StreamHandler handler;
    handler.head = [&](const server::net::Response& head) {
        status = head.status;
        // A refused answer is read on instead of being cut here, because its body is wanted for
        // the failure text.
        if (!events::opens_stream(head.status, head.header("content-type"))) {
            phase = Phase::Refused;
            return true;
        }
        phase = Phase::Open;
        core::logging::write("[CHANGES] 已订阅实时变化");
        if (!w.send(Msg{Msg::Kind::Subscribed, {}})) {
            stop = "已退出";
            return false;
        }
        return true;
    };
    handler.body = [&](std::string_view piece) {
        if (phase == Phase::Refused) {
            // Each piece is cut to the room left, so the subtraction cannot wrap: with 60 KiB
            // held, a 10 KiB piece adds 4 KiB, the limit is reached and the exchange ends.
            refused_body.append(piece.substr(0, kRefusedBody - refused_body.size()));
            return refused_body.size() < kRefusedBody;
        }
        auto fed = reader.feed(piece, [&](std::string data) { return w.send(Msg{Msg::Kind::Event, std::move(data)}); });
        if (!fed) {
            stop = fed.error();
            return false;
        }
        return true;
    };
    handler.proceed = [&] {
        if (w.account() == account) return true;
        stop = "登录已变更";
        return false;
    };
    auto done = agent.stream(request, handler);
    // The order matters: ending the exchange from a callback may also make the stream call report
    // an error, and the refusal or the recorded reason says more than that error would.
    if (phase == Phase::Refused) return events::refusal(status, refused_body);
    if (stop) return stop;
    if (!done) return done.error().message;
    return std::nullopt;
}

}  // namespace

std::optional<World> world_of(const core::state::AppState& s, std::function<bool(events::Msg)> send) {
    // Without a session there is neither a token nor an account to ask for, so that gives no world
    // either.
    if (!s.gateway || !s.session) return std::nullopt;
    World w;
    w.url = s.gateway->events_url();
    // The lambdas copy the gateway and session handles, so the world does not refer to the state
    // object afterwards.
    w.token = [gateway = s.gateway, session = s.session] { return session->access_token(*gateway); };
    w.account = [session = s.session] { return session->current_email(); };
    w.send = std::move(send);
    w.sleep = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    w.now = [] { return std::chrono::steady_clock::now(); };
    return w;
}

void run(const World& w) {
    server::net::Agent agent(stream_options());
    events::Backoff backoff;
    for (;;) {
        auto token = w.token();
        if (!token) {
            // Being signed out does not count as a failure: the backoff is left as it is, and
            // nothing is logged, which would otherwise repeat with every question.
            if (token.error().signed_out) {
                w.sleep(5s);
            } else {
                core::logging::write("[CHANGES] 取访问令牌失败：{}", token.error().text);
                w.sleep(backoff.after_token_failure());
            }
            continue;
        }
        const auto account = w.account();
        const auto started = w.now();
        auto failure = attempt(agent, w, *token, account);
        // Sent after every attempt, even one that never opened, so the listener must accept it
        // without a Subscribed before it.
        if (!w.send(Msg{Msg::Kind::Unsubscribed, {}})) return;
        if (failure) core::logging::write("[CHANGES] 订阅断开：{}", *failure);
        w.sleep(backoff.after_attempt(w.now() - started));
    }
}

void subscribe(const core::state::AppState& s, std::function<bool(events::Msg)> send) {
    if (auto w = world_of(s, std::move(send))) run(*w);
}

}  // namespace tidepost::feed::subscriber
