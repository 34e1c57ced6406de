/*
 * Moves events from an in-memory channel into the SQLite queue, and from there in batches to the
 * service. `run` collects what the channel holds and passes it to `Worker::turn`, which checks the
 * switch, stores the events and calls `flush` when a send is due; `apply` turns the outcome into
 * the earliest time of the next attempt. The channel is guarded by a mutex, but `Worker` has no
 * lock, so its calls belong on one thread. A batch's rows stay in the database until an answer
 * settles them, so a failed send starts again from the same rows.
 */
#include "diagnostics/analytics_sender.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "diagnostics/analytics_state.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace tidepost::diagnostics::analytics {

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 1s;
constexpr auto kSwitchEvery = 30s;
constexpr auto kSendEvery = 30s;
// A backlog of this size makes a send due before `kSendEvery` has passed, though not before
// `next_send_`.
constexpr std::int64_t kSendAtRows = 20;
// Seven days in seconds (7 × 86,400), counted from when a row was stored, not from when its event
// happened.
constexpr std::int64_t kExpiry = 604'800;
constexpr int kReadRows = 51;
constexpr std::size_t kBatchRows = 50;
// Counts the stored bodies only, not the envelope around them. `accept` stores at most 65,536
// bytes per body, so one row fits, while of four full ones (262,144 bytes) three are sent.
constexpr std::size_t kBatchBytes = 261'120;
constexpr auto kLongWait = 1800s;

// Used for log lines only; a numeric "code" gives an empty text.
std::string error_text(const nlohmann::json& body) {
    if (!body.is_object()) return {};
    for (const char* name : {"error", "code"})
        if (auto it = body.find(name); it != body.end() && it->is_string()) return it->get<std::string>();
    return {};
}

// The service's refusal of a batch it will never take: "code" 40310, as a
// number or as a text of digits.
bool refusal_code(const nlohmann::json& body) {
    if (!body.is_object()) return false;
    auto it = body.find("code");
    if (it == body.end()) return false;
    if (it->is_number_integer()) return it->get<std::int64_t>() == 40310;
    // A code written as 40310.0 is parsed as a float and would miss the integer test above.
    if (it->is_number_float()) return it->get<double>() == 40310.0;
    return it->is_string() && it->get_ref<const std::string&>() == "40310";
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

Channel::Put Channel::try_put(Event e) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return Put::closed;
        if (events_.size() >= capacity_) return Put::full;
        events_.push_back(std::move(e));
    }
    cv_.notify_one();
    return Put::queued;
}

// The predicate covers false wake-ups and events that arrived before the wait. After `close` it
// stops waiting but still hands out what is queued.
std::optional<Event> Channel::take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_ || !events_.empty(); });
    if (events_.empty()) return std::nullopt;
    auto e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::vector<Event> Channel::drain() {
    std::lock_guard lock(mu_);
    std::vector<Event> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    // The moves leave hollow events in the deque; without this `take` would hand them out again.
    events_.clear();
    return out;
}

void Channel::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool Channel::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

// No back-off applies at the start, but `last_attempt_` set to now holds the first timed send for
// 30 seconds, unless 20 rows are already waiting.
Worker::Worker(Queue queue, std::shared_ptr<LocalState> state, Sending sending, Origin origin, Clock clock)
    : queue_(std::move(queue)),
      state_(std::move(state)),
      sending_(std::move(sending)),
      origin_(std::move(origin)),
      clock_(std::move(clock)) {
    auto now = clock_.steady();
    next_send_ = now;
    last_attempt_ = now;
    last_switch_check_ = now - kSwitchEvery;  // the first turn checks at once
}

std::string Worker::owner() {
    return account_key(sending_.email ? sending_.email() : std::nullopt).value_or("");
}

// Acts only on a change. `accepting_` starts as true, so a stored "off" found on the first turn
// also clears what earlier runs left queued. An exception while reading the switch counts as on.
void Worker::check_switch() {
    bool on = true;
    try {
        if (state_) on = state_->switch_on();
    } catch (const std::exception&) {
        on = true;
    }
    if (on == accepting_) return;
    accepting_ = on;
    if (on) {
        core::logging::write("[ANALYTICS] 服务端的埋点开关：{}", "开");
        return;
    }
    core::logging::write("[ANALYTICS] 服务端的埋点开关：{}", "关，清空队列、停止上报");
    if (auto r = queue_.clear(); !r) core::logging::write("[ANALYTICS] 清队列失败：{}", r.error().text());
    (void)queue_.shrink_log();
}

// The switch is checked before storing, so events arriving in the turn that finds it off are not
// written.
void Worker::turn(std::vector<Event> received) {
    if (clock_.steady() - last_switch_check_ >= kSwitchEvery) {
        last_switch_check_ = clock_.steady();
        check_switch();
    }
    if (!accepting_) return;  // while the switch is off, events are thrown away
    if (!received.empty()) {
        // The owner is whoever is signed in when the events are stored, not when they happened;
        // one lookup serves the whole turn.
        const auto who = owner();
        for (const auto& e : received) {
            try {
                accept(queue_, e, state_.get(), origin_, who, unix_seconds(clock_.wall()));
            } catch (const std::exception&) {
                core::logging::write("[ANALYTICS] 构造事件出错，已丢弃：{}", e.name);
            }
        }
    }
    const auto now = clock_.steady();
    // The back-off outranks both triggers below, the timer and the row count.
    if (now < next_send_) return;
    bool due = now - last_attempt_ >= kSendEvery;
    if (!due)
        if (auto n = queue_.count(); n && *n >= kSendAtRows) due = true;
    if (!due) return;
    Outcome o;
    try {
        o = flush();
    } catch (const std::exception&) {
        core::logging::write("[ANALYTICS] 发送线程出错，稍后重试");
        o = {Outcome::retry, {}};
    }
    apply(o);
}

void Worker::apply(Outcome o) {
    const auto now = clock_.steady();
    switch (o.kind) {
        // Also covers refused batches and an empty queue: nothing is left to repeat, so the
        // failure count starts afresh.
        case Outcome::accepted:
            failures_ = 0;
            next_send_ = now;
            break;
        case Outcome::idle:
            break;
        case Outcome::retry_after:
            ++failures_;
            next_send_ = now + std::min<std::chrono::seconds>(o.delay, kLongWait);
            break;
        case Outcome::retry:
            ++failures_;
            // Failures 1 to 6 wait 1, 2, 4, 8, 16 and 32 seconds, 7 to 9 wait 60 (64 is capped),
            // and from the tenth on it is 30 minutes. This is only the earliest time: with fewer
            // than 20 rows the next attempt still waits for `kSendEvery`.
            next_send_ = now + (failures_ >= 10 ? kLongWait : std::chrono::seconds(std::min(1 << (failures_ - 1), 60)));
            break;
    }
}

Outcome Worker::flush() {
    // Set before the early returns, so an attempt that sends nothing restarts the 30-second timer
    // too.
    last_attempt_ = clock_.steady();
    (void)queue_.remove_expired(unix_seconds(clock_.wall()) - kExpiry);
    if (!sending_.send) return {Outcome::idle, {}};
    const auto who = owner();
    // When signed out `who` is "", and the statement then deletes every row that has an owner.
    if (auto r = queue_.remove_other_owners(who); !r)
        core::logging::write("[ANALYTICS] 清理其他账号的事件失败：{}", r.error().text());
    const auto token = sending_.token ? sending_.token() : std::nullopt;
    const std::string key(core::util::trim(sending_.client_key));
    if (!token && key.empty()) return {Outcome::idle, {}};
    // The token decides, not the address: without one, only owner-less rows with an anonymous
    // event name are read.
    auto rows = queue_.batch(token ? std::optional(who) : std::nullopt, kReadRows);
    if (!rows) {
        core::logging::write("[ANALYTICS] 读队列失败：{}", rows.error().text());
        return {Outcome::idle, {}};
    }
    std::size_t n = 0, bytes = 0;
    while (n < rows->size() && n < kBatchRows && bytes + (*rows)[n].body.size() <= kBatchBytes)
        bytes += (*rows)[n++].body.size();
    if (n == 0) return {Outcome::accepted, {}};

    // What left the queue leaves its write-ahead log too: the log is copied
    // into the file and cut back after every batch.
    auto shrink = [&] {
        if (auto r = queue_.shrink_log(); !r) core::logging::write("[ANALYTICS] 整理队列文件失败：{}", r.error().text());
    };
    // `n` is captured by reference, so after a halving only the rows just sent are deleted. It
    // stops at the first error; the rows left are sent again later.
    auto remove_batch = [&](bool quiet) {
        for (std::size_t i = 0; i < n; ++i)
            if (auto r = queue_.remove((*rows)[i].seq); !r) {
                if (!quiet) core::logging::write("[ANALYTICS] 删队列失败：{}", r.error().text());
                break;
            }
        shrink();
    };
    // Repeats only while the batch is too large, for example 50 rows, then 25, 12, 6, 3 and 1.
    // Each round gets a new batch id, but the event ids inside the stored bodies stay the same.
    for (;;) {
        auto events = nlohmann::json::array();
        std::string install_id;
        for (std::size_t i = 0; i < n; ++i) {
            auto e = nlohmann::json::parse((*rows)[i].body, nullptr, false);
            if (e.is_discarded()) continue;  // sent nowhere, deleted with its batch
            if (i == 0 && e.is_object())
                if (auto id = e.find("install_id"); id != e.end() && id->is_string()) install_id = id->get<std::string>();
            events.push_back(std::move(e));
        }
        nlohmann::json body = {{"batch_id", core::util::new_id()}, {"sent_at", core::util::now_iso()}, {"events", events}};
        if (token) {
            body["access_token"] = *token;
        } else {
            body["client_key"] = key;
            body["install_id"] = install_id;
        }
        auto answer = sending_.send(body, token);
        if (!answer) {
            core::logging::write("[ANALYTICS] 发送失败：{}", answer.error());
            return {Outcome::retry, {}};
        }
        enum { ok, retry, too_large, refused } verdict = retry;
        const auto& b = answer->body;
        switch (answer->status) {
            // A 200 does not count as delivery; only a 202 whose body has "accepted" does.
            case 200: verdict = refusal_code(b) ? refused : retry; break;
            case 202: verdict = b.is_object() && b.contains("accepted") ? ok : retry; break;
            // `value` throws on anything but an object, hence the test before it.
            case 400: verdict = b.is_object() && b.value("error", nlohmann::json()) == "too_many_events" ? too_large : refused; break;
            case 403: verdict = refused; break;
            case 413: verdict = too_large; break;
            default: verdict = retry;
        }
        if (verdict == too_large) {
            // A single row cannot be split further; it is deleted so that it does not hold up the
            // rows behind it.
            if (n == 1) {
                (void)queue_.remove((*rows)[0].seq);
                shrink();
                return {Outcome::accepted, {}};
            }
            n /= 2;
            continue;
        }
        if (verdict == ok) {
            if (auto rej = b.find("rejected"); rej != b.end() && rej->is_array() && !rej->empty())
                core::logging::write("[ANALYTICS] 有 {} 条被服务端拒绝，不重发", rej->size());
            remove_batch(false);
            return {Outcome::accepted, {}};
        }
        if (verdict == refused) {
            core::logging::write("[ANALYTICS] 这批不会被接收，丢弃：HTTP {} {}", answer->status, error_text(b));
            remove_batch(true);
            return {Outcome::accepted, {}};
        }
        core::logging::write("[ANALYTICS] 暂时发不出去：HTTP {} {}", answer->status, error_text(b));
        // Capping the unsigned number before the conversion keeps a huge value from overflowing
        // the signed seconds.
        if (answer->retry_after)
            return {Outcome::retry_after,
                    std::chrono::seconds(std::min<std::uint64_t>(*answer->retry_after, kLongWait.count()))};
        return {Outcome::retry, {}};
    }
}

void run(Channel& channel, Worker& worker) {
    for (;;) {
        std::vector<Event> received;
        // A time-out on an open channel still leads to a turn with no events, which keeps the
        // switch check and timed sends going while producers are silent.
        if (auto e = channel.take(std::chrono::duration_cast<std::chrono::milliseconds>(kWait))) received.push_back(std::move(*e));
        else if (channel.closed()) return;
        for (auto& e : channel.drain()) received.push_back(std::move(e));
        worker.turn(std::move(received));
    }
}

}  // namespace tidepost::diagnostics::analytics
