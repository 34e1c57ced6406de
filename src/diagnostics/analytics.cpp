/*
 * Links the producers of usage events to one background thread through two globals, the state in
 * `slot()` and the channel in `g_sender`. `init` publishes both only once the thread runs, so
 * after an earlier failure they stay null and the producers quietly do nothing. Producers ask the
 * state for once-only decisions (session start, first use of a feature, first sync) and then go
 * through `track`, which offers the event to the channel.
 */
#include "diagnostics/analytics.hpp"

#include "core/hooks.hpp"
#include "core/logging.hpp"
#include "core/rt.hpp"
#include "diagnostics/analytics_state.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <system_error>
#include <mutex>
#include <memory>

namespace tidepost::diagnostics::analytics {

namespace {

// The state of this run behind its own lock (every standard library has
// that, not all have an atomic shared_ptr).
struct Slot {
    std::mutex mu;
    std::shared_ptr<LocalState> value;
};

// Allocated once and never freed, so a thread still running while the process exits can lock it
// after static destructors have run.
Slot& slot() {
    static auto* s = new Slot();
    return *s;
}

// The sending end, set once and never replaced (nor freed: the thread
// "analytics" holds it for the life of the process).
std::atomic<Channel*> g_sender{nullptr};

}  // namespace

std::atomic<std::uint64_t> DROPPED{0};

std::shared_ptr<LocalState> state() {
    std::lock_guard lock(slot().mu);
    return slot().value;
}

void init(const std::filesystem::path& data_dir, const std::string& identifier, Wiring wiring) {
    if (state() || g_sender.load()) {
        core::logging::write("[ANALYTICS] 初始化失败，本次运行不采集：重复初始化");
        return;
    }
    try {
        auto local = std::make_shared<LocalState>(data_dir / "analytics.json", identifier);
        auto queue = Queue::open(data_dir / "analytics.db");
        if (!queue) {
            core::logging::write("[ANALYTICS] 初始化失败，本次运行不采集：{}", queue.error());
            return;
        }
        auto* channel = new Channel(1000);
        auto worker = std::make_shared<Worker>(std::move(*queue), local, std::move(wiring.sending),
                                               std::move(wiring.origin));
        // The thread starts before anything is published: if that throws, nothing else holds the
        // channel and it can be deleted here.
        try {
            core::rt::spawn_named("analytics", [channel, worker] { run(*channel, *worker); });
        } catch (const std::system_error& e) {
            core::logging::write("[ANALYTICS] 初始化失败，本次运行不采集：起线程失败：{}", e.what());
            delete channel;
            return;
        }
        {
            // The state is published before the sender, so a caller whose event gets through also
            // finds the state.
            std::lock_guard lock(slot().mu);
            slot().value = local;
        }
        g_sender.store(channel);
        core::hooks::install({.track = [](const std::string& name, const nlohmann::json& props) { track(name, props); },
                              .landing_properties = [] { return landing_properties(); },
                              .remember_switch = [](std::optional<bool> v) { remember_switch(v); }});
        // Has to follow the store to `g_sender`: before it, `track` finds null and loses the event
        // without counting it in `DROPPED`.
        if (local->first_launch()) track("app_first_launch", landing_properties());
    } catch (const std::exception&) {
        core::logging::write("[ANALYTICS] 初始化出错，本次运行不采集");
    }
}

void offer(Channel& channel, std::atomic<std::uint64_t>& dropped, const std::string& name,
           const nlohmann::json& properties) {
    // The time is taken in the caller, so waiting in the channel does not shift it.
    Event e{name, properties.is_object() ? properties : nlohmann::json::object(), std::chrono::system_clock::now()};
    if (channel.try_put(std::move(e)) != Channel::Put::full) return;  // queued, or closed: dropped silently
    // `fetch_add` returns the count before this drop: drop 1 sees 0 and drop 101 sees 100, so both
    // are logged; drop 2 sees 1 and is not.
    if (dropped.fetch_add(1) % 100 == 0) core::logging::write("[ANALYTICS] 通道满了，丢弃事件");
}

void track(const std::string& name, const nlohmann::json& properties) {
    // The acquire load pairs with the store in `init`, so a non-null pointer has a fully built
    // channel behind it.
    if (auto* channel = g_sender.load(std::memory_order_acquire)) offer(*channel, DROPPED, name, properties);
}

void track_json(const std::string& name, const nlohmann::json& value) {
    auto props = nlohmann::json::object();
    if (value.is_object())
        for (const auto& [k, v] : value.items())
            if (!v.is_null()) props[k] = v;
    track(name, props);
}

void touch_session() {
    auto s = state();
    if (s && s->touch(std::chrono::steady_clock::now())) track("app_session_started", nlohmann::json::object());
}

bool accepted_event(const std::string& name) { return name == "feature_used" || name == "billing_page_viewed"; }

void analytics_track(const std::string& name, const std::optional<nlohmann::json>& properties) {
    if (!accepted_event(name)) return;
    auto props = properties && properties->is_object() ? *properties : nlohmann::json::object();
    if (name == "feature_used") {
        // A missing, empty or non-string feature name skips the once-per-session check, so such an
        // event is passed on at each call.
        auto f = props.find("feature");
        if (f != props.end() && f->is_string() && !f->get_ref<const std::string&>().empty()) {
            if (auto s = state(); s && !s->first_use(f->get<std::string>())) return;
        }
    }
    track(name, props);
}

void remember_landing(const std::string& value) {
    auto slug = landing_slug(value);
    if (!slug) return;
    if (auto s = state()) s->remember_landing(*slug);
}

void remember_switch(std::optional<bool> value) {
    if (!value) return;
    if (auto s = state()) s->remember_switch(*value);
}

nlohmann::json landing_properties() {
    auto out = nlohmann::json::object();
    if (auto s = state())
        if (auto lp = s->landing_page()) out["landing_page"] = *lp;
    return out;
}

void report_first_sync(std::string_view mailbox_id, int created, std::chrono::milliseconds took) {
    auto s = state();
    if (!s || !s->first_sync(std::string(mailbox_id))) return;
    // Each inner pair starts with a string, so the list becomes a JSON object, which `track_json`
    // needs to keep the members; 2 seconds give a duration_ms of 2000.
    track_json("first_sync_completed",
               {{"mailbox_id", mailbox_id}, {"messages_created", created}, {"duration_ms", took.count()}});
}

}  // namespace tidepost::diagnostics::analytics
