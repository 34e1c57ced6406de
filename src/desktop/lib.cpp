/*
 * Starts the desktop program and connects the shell's events to its subsystems. `run` builds the
 * configuration first, because `setup` reads it, and then starts the shell with the callbacks from
 * `handlers`. Through them the shell calls `setup`, which prepares the data folder, logging, crash
 * capture, database and gateway, gathers the shared parts in one `AppState`, starts the background
 * work and publishes the state before it creates the window. Later events, commands and requests
 * come in through the same callbacks.
 */
#include "desktop/lib.hpp"

#include "api/http.hpp"
#include "api/route.hpp"
#include "config/app_config.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "core/version.hpp"
#include "account/upload.hpp"
#include "desktop/commands.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/main_window.hpp"
#include "desktop/tray.hpp"
#include "desktop/update_wiring.hpp"
#include "diagnostics/analytics.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/crash_upload.hpp"
#include "diagnostics/updater.hpp"
#include "feed/changes.hpp"
#include "mail/emails.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"
#include "mail/wire/imap_transport.hpp"
#include "outgoing/image_proxy.hpp"
#include "server/secrets.hpp"
#include "server/serverdb.hpp"
#include "server/session.hpp"
#include "server/zentrel.hpp"
#include "works/replan.hpp"

#include <pthread.h>

#include <cstdlib>
#include <sys/utsname.h>

namespace tidepost::desktop::lib {
namespace fs = std::filesystem;

// An absolute XDG_DATA_HOME of /data gives /data/TidePost. An unset, empty or relative value is
// passed over for HOME/.local/share/TidePost, and without HOME the base lies under /tmp.
fs::path app_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/tmp") / ".local" / "share";
    }
    return base / "TidePost";
}

fs::path log_dir() { return app_data_dir() / "logs"; }

std::string os_name() { return "linux"; }

// The machine name the running kernel reports, such as x86_64.
std::string arch_name() {
    struct utsname u {};
    if (uname(&u) == 0) return u.machine;
    return "unknown";
}

namespace {

void init_keychain_service(const std::string& identifier) { server::secrets::init(identifier); }

// The session of a configured gateway lives in the keychain; where no
// keychain answers (no Secret Service on this desktop) it falls back to an
// owner-only file in the data folder.
std::shared_ptr<server::session::Session> keychain_session(const fs::path& data_dir, const std::string& key) {
    if (server::secrets::available()) return std::make_shared<server::session::Session>(key, server::session::Persistence::keychain());
    auto file = data_dir / "session.json";
    core::logging::write("[SESSION] 系统钥匙串没有应答，登录状态改存文件 {}", file.string());
    return std::make_shared<server::session::Session>(key, server::session::Persistence::in_file(file));
}

// `client` and `server_db` may be null, but `load_gateway` sets `session` in either case.
struct Gateway {
    std::shared_ptr<server::zentrel::Zentrel> client;
    std::shared_ptr<server::serverdb::ServerDb> server_db;
    std::shared_ptr<server::session::Session> session;
};

// The gateway client and the table API client exist together or not at all;
// without them the program runs with a session kept in memory only.
Gateway load_gateway(const fs::path& data_dir) {
    Gateway g;
    g.client = server::zentrel::Zentrel::load(data_dir);
    if (g.client) {
        g.server_db = std::make_shared<server::serverdb::ServerDb>(g.client->table_base());
        g.session = keychain_session(data_dir, g.client->workflow_base());
    } else {
        core::logging::write("[ZENTREL] 没配置工作流地址和令牌：开发时写项目根目录 .env.local，正式包写 {}",
                       (data_dir / "zentrel.json").string());
        g.session = std::make_shared<server::session::Session>();
    }
    return g;
}

// The braces fill the fields by position, so their order must match `api::http::Request`. The
// moves spare a copy of the body.
api::http::Request to_api(core::platform::SchemeRequest r) {
    return {std::move(r.method), std::move(r.uri), std::move(r.headers), std::move(r.body)};
}

core::platform::SchemeResponse from_api(api::http::Response a) {
    return {a.status, std::move(a.headers), std::move(a.body)};
}

}  // namespace

// Mail servers that resolve to this machine or a private network are
// refused, unless the person starting the program names them in
// TIDEPOST_LOCAL_MAIL_HOSTS (comma-separated host names): a private test
// server, such as the one `scripts/run --demo` starts.
namespace {
void allow_named_local_mail_hosts() {
    const char* names = std::getenv("TIDEPOST_LOCAL_MAIL_HOSTS");
    if (!names || !*names) return;
    // Works on a copy of the current transport settings and puts it back at the end, so hosts
    // already listed there are kept.
    auto t = mail::wire::imap::transport();
    std::string_view rest = names;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        // Names are trimmed and lower-cased and empty pieces skipped: "Mail.test, ,b" adds
        // "mail.test" and "b". At the last piece `comma` is npos, so `substr` takes all that is
        // left and the loop ends below.
        auto name = core::util::to_lower(core::util::trim(rest.substr(0, comma)));
        if (!name.empty()) {
            t.local_hosts.insert(name);
            core::logging::write("[APP] 允许连接本机或内网的邮件服务器 {}（TIDEPOST_LOCAL_MAIL_HOSTS）", name);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    mail::wire::imap::set_transport(std::move(t));
}
}  // namespace

// Callbacks are filled in just where their source exists: without a gateway `send` stays unset.
// They hold the gateway and the session by shared pointer, so they stay usable after `s` is gone.
diagnostics::analytics::Wiring analytics_wiring(const core::state::AppState& s) {
    diagnostics::analytics::Wiring w;
    if (auto gw = s.gateway) {
        w.sending.send = [gw](const nlohmann::json& body, const std::optional<std::string>& token)
            -> std::expected<diagnostics::analytics::Answer, std::string> {
            auto reply = gw->send("analytics-collect", body,
                                  token ? std::optional<std::string_view>(*token) : std::nullopt);
            if (!reply) return std::unexpected(reply.error().text());
            return diagnostics::analytics::Answer{reply->status, reply->retry_after, std::move(reply->body)};
        };
    }
    if (auto session = s.session) {
        w.sending.token = [session] { return session->current_valid_token(); };
        w.sending.email = [session] { return session->current_email(); };
    }
    w.sending.client_key = std::string(config::app_config::analytics_client_key());
    w.origin = {core::version::program(), os_name(), arch_name()};
    return w;
}

// The observer hears a number as each stage begins, and 18 once all is done; a database that fails
// to open leaves 8 as the last number. Failures of the data folder, database, window or tray end
// the start-up with an error text, which the setup callback records.
core::platform::Status setup(const std::shared_ptr<core::platform::Shell>& app, const StepObserver& observe) {
    auto step = [&](int n) {
        if (observe) observe(n);
    };
    const auto& ctx = config::app_config::get();
    step(1);
    auto logs = log_dir();
    // The data folder holds raw mail, the sign-in and the logs: it and
    // everything in it is the owner's alone, also when an older version
    // created it open to others.
    auto private_data = core::util::make_private_dir(app_data_dir());
    step(2);
    core::logging::init(logs);
    step(3);
    diagnostics::crash::install(logs / "crashes");
    (void)core::util::make_private_dir(logs);
    // The folder is tightened before logging opens files in it, so a failure is kept until now,
    // when there is a log to write it to. It does not stop the start-up.
    if (!private_data) core::logging::write("[APP] 收紧应用数据目录权限失败：{}", private_data.error());
    step(4);
    core::logging::write("[APP] 启动 {} {} {} {}", ctx.config.identifier, ctx.config.version, os_name(), arch_name());
    allow_named_local_mail_hosts();
    account::upload::storage_origin_from_env();
    step(5);
    init_keychain_service(ctx.config.identifier);
    step(6);
    auto data = app_data_dir();
    step(7);
    std::error_code ec;
    fs::create_directories(data, ec);
    // Unlike the permission step, a data folder that cannot be created is fatal: the database
    // opened next lives in it.
    if (ec) return std::unexpected("创建应用数据目录失败：" + ec.message());
    step(8);
    auto db = core::db::Db::open(data / "quillhub.db");
    if (!db) return std::unexpected(db.error().text());
    step(9);
    auto sync_wake = std::make_shared<core::rt::Signal>();
    step(10);
    auto gw = load_gateway(data);
    step(11);
    core::state::AppState s;
    s.app = app;
    s.db = *db;
    s.sync_wake = sync_wake;
    s.process_wake = std::make_shared<core::rt::Signal>();
    s.gateway = gw.client;
    s.server_db = gw.server_db;
    s.session = gw.session;
    s.mailboxes = std::make_shared<mail::MailboxCache>();
    step(12);
    // Every subsystem's handlers and the steps lower layers call back into,
    // in build order, before anything may sign out or route a request.
    api::ensure_installed();
    mail::emails::install_sync_steps();
    mail::sync::spawn(s.clone());
    // a re-plan of reminders the last run left half way goes on
    works::replan::resume(s);
    feed::changes::spawn(app, s.clone(), [app = std::weak_ptr(app)] { desktop::main_window::show(app.lock()); });
    diagnostics::crash::spawn([st = s.clone()](const std::string& bytes) {
        return account::upload::put(st, account::upload::Kind::crash, bytes);
    });
    diagnostics::analytics::init(data, ctx.config.identifier, analytics_wiring(s));
    diagnostics::analytics::touch_session();
    diagnostics::updater::spawn(app, desktop::update_wiring::setup(app, data));
    step(13);
    // Publishes the state in the registry that commands and API requests read. This comes before
    // the window is created, so the page's first calls find it; with an empty registry
    // `logs_upload` answers that the program is still starting.
    app->states().manage(s);
    step(14);
    if (auto r = desktop::main_window::create(app); !r) return r;
    step(15);
    if (auto r = desktop::tray::install(app); !r) return r;
    step(16);
    desktop::main_window::show_on_launch(app);
    step(17);
    // Comes after the window is created, because opening a launch link shows it. The route of such
    // a link waits as pending unless the page has already asked for one.
    desktop::deep_link::install(app);
    step(18);
    return {};
}

bool build_context() {
    // Lives in this stack frame and is written by the thread. The join below comes before it is
    // read or goes away, so it needs no lock.
    struct Job {
        bool ok = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Gives the thread that builds the configuration an 8 MiB stack, whatever the stack size of
    // the calling thread is.
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t tid;
    int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
            core::rt::set_thread_name("app-context");
            // An exception that left the thread's start function would end the process. Caught
            // here, it leaves `ok` false and `run` returns 101.
            try {
                config::app_config::install(config::app_config::build());
                static_cast<Job*>(p)->ok = true;
            } catch (const std::exception& e) {
                core::logging::write("[APP] 生成的应用配置在创建时出错：{}", e.what());
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        diagnostics::crash::panic("unable to create thread with 8MiB stack");
    }
    pthread_join(tid, nullptr);
    return job.ok;
}

void on_window_event(const std::shared_ptr<core::platform::Shell>& app, core::platform::WindowEvent e) {
    switch (e) {
        // A close request hides the window and does not end the program, so the background work
        // goes on. The focus flag is cleared here directly, without relying on a separate focus
        // event for the hidden window.
        case core::platform::WindowEvent::close_requested:
            (void)app->window_hide();
            feed::changes::FOCUSED.store(false);
            break;
        case core::platform::WindowEvent::focus_gained:
        case core::platform::WindowEvent::focus_lost: {
            bool focused = e == core::platform::WindowEvent::focus_gained;
            feed::changes::window_focused(focused);
            // Gaining focus counts as use for analytics; losing it does not, though the feed and
            // the updater hear of both.
            if (focused) diagnostics::analytics::touch_session();
            diagnostics::updater::window_focused(focused);
            break;
        }
    }
}

void on_run_event(const std::shared_ptr<core::platform::Shell>& app, core::platform::RunEvent e) {
    if (e == core::platform::RunEvent::reopen) desktop::main_window::show(app);
    else if (e == core::platform::RunEvent::exit) {
        diagnostics::updater::quitting();
        diagnostics::updater::install_on_exit();
    }
}

// The arguments are not used: links of a later launch arrive through the listener that
// `deep_link::install` registers.
void on_second_launch(const std::shared_ptr<core::platform::Shell>& app, const std::vector<std::string>& args) {
    (void)args;
    desktop::main_window::show(app);
}

core::platform::Handlers handlers(const std::shared_ptr<core::platform::Shell>& app, StepObserver observe) {
    // `run` hands these callbacks to the shell itself, so a shared pointer stored in them could
    // keep the shell alive in a cycle. Those that need the shell lock the weak pointer when called
    // and deal with its absence.
    std::weak_ptr<core::platform::Shell> weak = app;
    core::platform::Handlers h;
    h.setup = [weak, observe = std::move(observe)]() -> core::platform::Status {
        auto a = weak.lock();
        if (!a) return std::unexpected(std::string("shell gone"));
        auto r = setup(a, observe);
        // A failed setup is fatal: recorded like any other fatal error
        // (the crash hook is in place from step 3 on).
        if (!r) diagnostics::crash::report({"启动桌面客户端失败：" + r.error(), diagnostics::crash::location_of_caller(0), diagnostics::crash::capture_backtrace(0)});
        return r;
    };
    h.window_event = [weak](core::platform::WindowEvent e) {
        if (auto a = weak.lock()) on_window_event(a, e);
    };
    h.command = [weak](core::platform::CommandCall call) {
        auto a = weak.lock();
        // False means that the call was not taken and not answered here, so answering it is left
        // to the shell.
        return a ? desktop::commands::handle(a, std::move(call)) : false;
    };
    h.run_event = [weak](core::platform::RunEvent e) {
        if (auto a = weak.lock()) on_run_event(a, e);
    };
    h.second_launch = [weak](const std::vector<std::string>& args) {
        if (auto a = weak.lock()) on_second_launch(a, args);
    };
    h.quillhub = [weak](core::platform::SchemeRequest r, core::platform::SchemeResponder respond) {
        // The answer holds the shell, and with it the registry the request
        // reads; a shell already gone has no state to serve.
        static const core::state::Registry gone;
        auto a = weak.lock();
        // `gone` is static so that a reference to it stays valid if the answer comes after this
        // callback has returned.
        api::handle_scheme(a ? a->states() : gone, to_api(std::move(r)),
                           [a, respond = std::move(respond)](api::http::Response resp) { respond(from_api(std::move(resp))); });
    };
    h.tidepost_img = [](core::platform::SchemeRequest r, core::platform::SchemeResponder respond) {
        outgoing::image_proxy::handle(to_api(std::move(r)),
                          [respond = std::move(respond)](api::http::Response a) { respond(from_api(std::move(a))); });
    };
    return h;
}

int run(const std::shared_ptr<core::platform::Shell>& app) {
    if (!build_context()) return 101;
    // Set before the shell's loop starts, so that `setup` and the callbacks already find the
    // current shell in place.
    core::platform::set_current(app);
    return app->run(handlers(app));
}

}  // namespace tidepost::desktop::lib
