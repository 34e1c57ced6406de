/*
 * Runs a desktop shell with no display: `run` takes the handlers, starts the loopback server if a
 * port was given, calls setup and then works through a job queue until `quit` sets an exit code.
 * Window, tray, badge and notification calls are recorded and, where they have state, change plain
 * fields that the getters and `desktop_state` read back. Window events, tray choices and
 * notification clicks are posted as jobs, so their handlers run on the thread of `run`, while
 * commands are handed over on the caller's thread. The queue and the recorded state share the
 * non-recursive `mu_`, which is released before jobs or subscribers are called.
 */
#include "desktop/platform/headless/shell.hpp"

#include "core/logging.hpp"
#include "core/platform/desktop_files.hpp"
#include "core/state.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"
#include "desktop/platform/headless/secret_service.hpp"
#include "desktop/platform/headless/server.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <future>

namespace tidepost::desktop::platform::headless {

Shell::Shell(std::vector<std::string> args, std::optional<std::uint16_t> port, KeychainKind keychain)
    : args_(std::move(args)), port_(port), keychain_kind_(keychain) {}

// `server_` is declared before `mu_` and the state it guards, so it would be destroyed after them;
// stopping it here ends the serving thread while those members still exist.
Shell::~Shell() {
    if (server_) server_->stop();
}

std::string Shell::base_url() const { return server_ ? server_->base_url() : std::string(); }

// Asks for the probe path and takes any status but 503 as an answer, so even a 404 counts; a
// timeout or a failed connection gives false.
bool Shell::local_api_answers(std::chrono::milliseconds wait) {
    if (!server_) {
        // no loopback server: the page would reach the API through the scheme
        if (!handlers_.quillhub) return false;
        // Shared with the callback because the answer may come after `wait` has run out and this
        // call has returned. The handler must answer at most once: a second `set_value` throws.
        auto answer = std::make_shared<std::promise<int>>();
        auto status = answer->get_future();
        handlers_.quillhub({"GET", std::string("quillhub://localhost") + kLocalApiProbe, {}, ""},
                           [answer](SchemeResponse r) { answer->set_value(r.status); });
        return status.wait_for(wait) == std::future_status::ready && status.get() != 503;
    }
    httplib::Client client("127.0.0.1", server_->port());
    // The client takes whole seconds plus the microseconds left over: 1500 ms becomes 1 s and
    // 500000 µs. Connecting and reading each get the full `wait`, so the call can take longer than
    // that in all.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait - seconds);
    client.set_connection_timeout(seconds.count(), micros.count());
    client.set_read_timeout(seconds.count(), micros.count());
    auto r = client.Get(kLocalApiProbe);
    return r && r->status != 503;
}

// Returns 1 when the server cannot start or setup fails, otherwise the code given to `quit`. The
// calling thread becomes the main thread and stays in here until then.
int Shell::run(Handlers handlers) {
    {
        // Set before the serving thread exists: the bridge later reads `handlers_` without the
        // lock, so it must not change after this block.
        std::lock_guard lock(mu_);
        handlers_ = std::move(handlers);
        main_id_ = std::this_thread::get_id();
    }
    if (port_) {
        server_ = std::make_unique<Server>(states(), *port_);
        // The shell owns the server and the server keeps the bridge, so a strong pointer in these
        // callbacks would form a cycle and the shell would never be destroyed. Once it is gone
        // they answer false, 0 or a null JSON value.
        std::weak_ptr<Shell> weak = weak_from_this();
        Server::Bridge bridge;
        bridge.command = [weak](CommandCall c) {
            auto self = weak.lock();
            return self && self->handlers_.command && self->handlers_.command(std::move(c));
        };
        bridge.subscribe = [weak](std::function<void(const std::string&, const std::string&)> f) {
            auto self = weak.lock();
            return self ? self->subscribe(std::move(f)) : 0;
        };
        bridge.unsubscribe = [weak](int id) {
            if (auto self = weak.lock()) self->unsubscribe(id);
        };
        bridge.desktop_state = [weak] {
            auto self = weak.lock();
            return self ? self->desktop_state() : nlohmann::json();
        };
        bridge.click_notification = [weak](std::size_t index) {
            auto self = weak.lock();
            return self && self->click_notification(index);
        };
        bridge.set_focus = [weak](bool focused) {
            if (auto self = weak.lock()) self->set_focus(focused);
        };
        server_->set_bridge(std::move(bridge));
        if (auto r = server_->start(); !r) {
            core::logging::write("[APP] 启动桌面客户端失败：{}", r.error());
            std::lock_guard lock(mu_);
            port_taken_ = server_->port_in_use();
            return 1;
        }
        // With port 0 the real port is known only after `start`. This comes before setup, so setup
        // can already read the page address.
        set_page_url(server_->base_url() + "/");
        keep_port(server_->port());
        std::printf("%s\n", server_->base_url().c_str());
        // Output to a pipe is buffered, so without the flush a program waiting to read the address
        // might not get it yet.
        std::fflush(stdout);
    }
    if (handlers_.setup) {
        auto r = handlers_.setup();
        if (!r) {
            core::logging::write("[APP] 启动失败：{}", r.error());
            std::lock_guard lock(mu_);
            // The loop will not run now; `finished_` releases a thread waiting in `sync`.
            finished_ = true;
            cv_.notify_all();
            return 1;
        }
    }
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mu_);
            // Wakes for a job or an exit code but leaves only when the queue is empty, so jobs
            // queued before `quit` still run, as do those they queue in turn. Past the break
            // `exit_code_` therefore has a value.
            cv_.wait(lock, [&] { return !jobs_.empty() || exit_code_.has_value(); });
            if (jobs_.empty()) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Run without the lock, since a job may itself post, record or quit, and each of these
        // takes `mu_`.
        job();
    }
    // The handlers hear of the exit while the server is still up; threads waiting in `sync` are
    // released last.
    if (handlers_.run_event) handlers_.run_event(RunEvent::exit);
    if (server_) server_->stop();
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
    return *exit_code_;
}

// Works from any thread. Even on the main thread the job waits its turn, and one posted after the
// loop has ended is not run.
void Shell::post_main(std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
}

bool Shell::on_main_thread() const {
    std::lock_guard lock(mu_);
    return std::this_thread::get_id() == main_id_;
}

void Shell::quit(int code) {
    record("quit", std::to_string(code));
    {
        std::lock_guard lock(mu_);
        // The first code wins: `quit(0)` followed by `quit(3)` ends `run` with 0.
        if (!exit_code_) exit_code_ = code;
    }
    cv_.notify_all();
}

std::vector<std::string> Shell::args() const {
    std::lock_guard lock(mu_);
    return args_;
}

bool Shell::stood_aside() const {
    std::lock_guard lock(mu_);
    return port_taken_;
}

// A program started again with these arguments (a restart into an update)
// listens where this one does, so an open page finds it again.
void Shell::keep_port(std::uint16_t port) {
    std::lock_guard lock(mu_);
    // Skips the first argument and needs an item after "--port", so a trailing "--port" is not
    // matched and a new pair is appended. With port 41873, {"app", "--port", "0"} becomes {"app",
    // "--port", "41873"}, and {"app"} gains both items.
    for (std::size_t i = 1; i + 1 < args_.size(); ++i)
        if (args_[i] == "--port") {
            args_[i + 1] = std::to_string(port);
            return;
        }
    args_.push_back("--port");
    args_.push_back(std::to_string(port));
}

// Locks `mu_` itself, so callers must record before they take the lock, as the methods below do;
// the other order would deadlock.
void Shell::record(std::string call, std::string detail) {
    std::lock_guard lock(mu_);
    records_.push_back({std::move(call), std::move(detail)});
}

Status Shell::window_create(const WindowSpec& spec) {
    record("window_create", spec.label);
    std::lock_guard lock(mu_);
    window_ = true;
    return {};
}

bool Shell::window_exists() const {
    std::lock_guard lock(mu_);
    return window_;
}

Status Shell::window_unminimize() {
    record("window_unminimize", "");
    return {};
}

Status Shell::window_show() {
    record("window_show", "");
    std::lock_guard lock(mu_);
    visible_ = true;
    return {};
}

Status Shell::window_focus() {
    record("window_focus", "");
    return {};
}

Status Shell::window_hide() {
    record("window_hide", "");
    std::lock_guard lock(mu_);
    visible_ = false;
    return {};
}

// No value until `set_page_url` is called, which `run` does once its server listens.
std::optional<std::string> Shell::window_url() const {
    std::lock_guard lock(mu_);
    return page_url_;
}

void Shell::set_page_url(std::string url) {
    std::lock_guard lock(mu_);
    page_url_ = std::move(url);
}

Status Shell::emit(const std::string& event, const nlohmann::json& payload) {
    auto text = core::util::json_text(payload);
    record("emit", event + " " + text);
    // The subscribers are copied under the lock and called without it, on the thread that emits,
    // so one of them may unsubscribe or call the shell. One removed after the copy can still get
    // this event.
    std::vector<std::function<void(const std::string&, const std::string&)>> subs;
    {
        std::lock_guard lock(mu_);
        for (auto& [id, f] : subscribers_) subs.push_back(f);
    }
    for (auto& f : subs) f(event, text);
    return {};
}

Status Shell::tray_create(const TraySpec& spec) {
    record("tray_create", spec.tooltip);
    std::lock_guard lock(mu_);
    tray_ = true;
    // Kept whole because `click_tray` later takes `on_menu` from it.
    tray_spec_ = spec;
    tooltip_ = spec.tooltip;
    // Entries without an id, which no later call could address, are left out of `items_`.
    for (auto& item : spec.menu)
        if (!item.id.empty()) items_[item.id] = item.text;
    return {};
}

bool Shell::tray_exists() const {
    std::lock_guard lock(mu_);
    return tray_;
}

Status Shell::tray_set_tooltip(const std::string& text) {
    record("tray_set_tooltip", text);
    std::lock_guard lock(mu_);
    tooltip_ = text;
    return {};
}

Status Shell::tray_set_title(const std::optional<std::string>& text) {
    record("tray_set_title", text.value_or("(none)"));
    std::lock_guard lock(mu_);
    title_ = text;
    return {};
}

Status Shell::tray_set_item_text(const std::string& item_id, const std::string& text) {
    record("tray_set_item_text", item_id + " " + text);
    std::lock_guard lock(mu_);
    // The call is on record even when it fails here. Without this check the next line would add an
    // entry the menu does not have.
    if (!items_.contains(item_id)) return std::unexpected("没有菜单项 " + item_id);
    items_[item_id] = text;
    return {};
}

Status Shell::set_badge(const std::optional<std::string>& text) {
    record("set_badge", text.value_or("(none)"));
    std::lock_guard lock(mu_);
    badge_ = text;
    return {};
}

Status Shell::notify(const Notification& n) {
    record("notify", n.title + "\n" + core::util::escape_html(n.body));
    std::lock_guard lock(mu_);
    // Kept with its raw body and its click action; `notifications` escapes the body on reading.
    shown_.push_back(n);
    return {};
}

std::vector<Shown> Shell::notifications() const {
    std::lock_guard lock(mu_);
    std::vector<Shown> out;
    for (const auto& n : shown_) out.push_back({n.title, core::util::escape_html(n.body)});
    return out;
}

// `shown_` only grows, so an index stays valid. True means that the notification exists, not that
// its click has run: the action is only queued, and there may be none.
bool Shell::click_notification(std::size_t index) {
    std::function<void()> click;
    {
        std::lock_guard lock(mu_);
        if (index >= shown_.size()) return false;
        click = shown_[index].on_click;
    }
    if (click) post_main(std::move(click));
    return true;
}

void Shell::set_focus(bool focused) { window_event(focused ? WindowEvent::focus_gained : WindowEvent::focus_lost); }

// Each getter locks for itself, so the parts are read one after another and a change in between
// can show in one and not in another. Reading leaves the records in place; a missing badge becomes
// null, and "eventStreams" counts the current subscribers.
nlohmann::json Shell::desktop_state() const {
    auto shown = notifications();
    auto recs = records();
    nlohmann::json notes = nlohmann::json::array(), calls = nlohmann::json::array();
    for (const auto& n : shown) notes.push_back({{"title", n.title}, {"body", n.body}});
    for (const auto& r : recs) calls.push_back({{"call", r.call}, {"detail", r.detail}});
    auto b = badge();
    std::size_t streams = 0;
    {
        std::lock_guard lock(mu_);
        streams = subscribers_.size();
    }
    return {{"visible", visible()}, {"badge", b ? nlohmann::json(*b) : nlohmann::json()}, {"notifications", std::move(notes)},
            {"records", std::move(calls)}, {"eventStreams", streams}};
}

// Tells three results apart: an error, no value when the entry does not exist, and the secret. The
// memory keychain gives only the last two.
std::expected<std::optional<std::string>, std::string> Shell::keychain_get(const std::string& service,
                                                                          const std::string& account) {
    if (keychain_kind_ == KeychainKind::system) return secret_service::get(service, account);
    std::lock_guard lock(mu_);
    auto it = keychain_.find({service, account});
    if (it == keychain_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Status Shell::keychain_set(const std::string& service, const std::string& account, const std::string& secret) {
    if (keychain_kind_ == KeychainKind::system) return secret_service::set(service, account, secret);
    std::lock_guard lock(mu_);
    keychain_[{service, account}] = secret;
    return {};
}

// In the memory keychain, deleting an entry that does not exist also succeeds.
Status Shell::keychain_delete(const std::string& service, const std::string& account) {
    if (keychain_kind_ == KeychainKind::system) return secret_service::remove(service, account);
    std::lock_guard lock(mu_);
    keychain_.erase({service, account});
    return {};
}

Status Shell::open_url(const std::string& url) {
    record("open_url", url);
    return {};
}

Status Shell::reveal_file(const std::filesystem::path& file) {
    record("reveal_file", file.string());
    return {};
}

std::expected<std::filesystem::path, std::string> Shell::download_dir() { return core::platform::download_dir(); }

// Blocks until the command calls its reply. A command that replies from a main thread job must not
// be invoked on the main thread, which would then wait for itself. When no handler takes the
// command, it fails at once instead of waiting.
CommandAnswer Shell::invoke(const std::string& name, const nlohmann::json& args) {
    auto done = std::make_shared<std::promise<CommandAnswer>>();
    auto fut = done->get_future();
    CommandCall call{name, std::make_shared<const nlohmann::json>(args),
                     [done](CommandAnswer a) { done->set_value(std::move(a)); }};
    if (!handlers_.command || !handlers_.command(std::move(call)))
        return std::unexpected(desktop::commands::unknown_command(name));
    return fut.get();
}

// The job holds a strong pointer so the shell outlives the wait in the queue; this needs a shell
// owned by a `shared_ptr`, or `shared_from_this` throws.
void Shell::second_launch(const std::vector<std::string>& args) {
    post_main([self = shared_from_this(), args] {
        if (self->handlers_.second_launch) self->handlers_.second_launch(args);
    });
}

void Shell::deliver_links(const std::string& json_list) {
    post_main([self = shared_from_this(), json_list] { self->links_arrived(json_list); });
}

void Shell::window_event(WindowEvent e) {
    post_main([self = shared_from_this(), e] {
        if (self->handlers_.window_event) self->handlers_.window_event(e);
    });
}

void Shell::click_tray(const std::string& id) {
    post_main([self = shared_from_this(), id] {
        std::function<void(const std::string&)> f;
        {
            // Read when the job runs and copied out, so the menu action is called unlocked: it may
            // call `quit`, which takes `mu_`.
            std::lock_guard lock(self->mu_);
            f = self->tray_spec_.on_menu;
        }
        if (f) f(id);
    });
}

std::vector<Record> Shell::records() const {
    std::lock_guard lock(mu_);
    return records_;
}

std::vector<Record> Shell::take_records() {
    std::lock_guard lock(mu_);
    // Read and cleared under one lock, so no call recorded in between is lost.
    return std::exchange(records_, {});
}

void Shell::sync() {
    // The main thread would wait here for a job that only it can run.
    if (on_main_thread()) return;
    // Twice: a job may queue another job (show -> post). A loop that has
    // ended runs nothing more, so there is nothing to wait for.
    for (int i = 0; i < 2; ++i) {
        auto done = std::make_shared<bool>(false);
        // Job A, queued earlier, may queue B behind the first marker; the second marker lands
        // behind B. What B queues in turn may still be pending on return.
        post_main([this, done] {
            std::lock_guard lock(mu_);
            *done = true;
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return *done || finished_; });
    }
}

// Ids count up from 1, so the 0 the bridge answers for a vanished shell matches no subscriber.
int Shell::subscribe(std::function<void(const std::string&, const std::string&)> f) {
    std::lock_guard lock(mu_);
    int id = next_sub_++;
    subscribers_[id] = std::move(f);
    return id;
}

void Shell::unsubscribe(int id) {
    std::lock_guard lock(mu_);
    subscribers_.erase(id);
}

bool Shell::visible() const {
    std::lock_guard lock(mu_);
    return visible_;
}

std::string Shell::tray_tooltip() const {
    std::lock_guard lock(mu_);
    return tooltip_;
}

std::optional<std::string> Shell::tray_title() const {
    std::lock_guard lock(mu_);
    return title_;
}

std::optional<std::string> Shell::badge() const {
    std::lock_guard lock(mu_);
    return badge_;
}

std::map<std::string, std::string> Shell::tray_items() const {
    std::lock_guard lock(mu_);
    return items_;
}

}  // namespace tidepost::desktop::platform::headless
