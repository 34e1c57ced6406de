/*
 * Runs the GTK program from start to exit and carries work from other threads onto its main
 * thread. run() stores the handlers, settles whether this process is the first instance, connects
 * the GApplication signals and then blocks in the main loop. The startup signal prepares what the
 * web view needs and queues the setup step; quit() records an exit code and stops the loop. Work
 * bound for the main thread goes through post_main(), which queues a one-shot GLib source. Impl
 * holds the shared state: the handlers have to be in place before the loop starts, and the
 * stopping flag is set once it has ended.
 */
#include "desktop/platform/gtk/impl.hpp"

#include "core/logging.hpp"
#include "core/platform/desktop_files.hpp"

#include <nlohmann/json.hpp>

#include <glib-unix.h>

#include <csignal>
#include <future>

namespace tidepost::desktop::platform::gtk {

namespace {

constexpr char kApplicationId[] = "app.tidepost.TidePost";

struct Job {
    std::function<void()> fn;
};

// G_SOURCE_REMOVE makes the source one-shot; GLib then calls free_job, so the job is not deleted
// here.
gboolean run_job(gpointer data) {
    auto* job = static_cast<Job*>(data);
    try {
        job->fn();
    } catch (const std::exception& e) {
        // A job must not unwind through GLib's C frames.
        core::logging::write("[APP] 主线程任务出错：{}", e.what());
    }
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<Job*>(data); }

std::vector<std::string> arguments_of(GApplicationCommandLine* cmdline) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> out(argv, argv + argc);
    g_strfreev(argv);
    return out;
}

}  // namespace

// Takes ownership of the error, so the caller must not touch it afterwards. A null error or a null
// message gives a fixed text.
std::string take_error(GError* e) {
    if (!e) return "未知错误";
    std::string s = e->message ? e->message : "未知错误";
    g_error_free(e);
    return s;
}

// The constructor is private, so make_shared cannot reach it. The object has to live in a
// shared_ptr because the navigation code calls shared_from_this().
std::shared_ptr<Shell> Shell::create(std::vector<std::string> args) {
    return std::shared_ptr<Shell>(new Shell(std::move(args)));
}

Shell::Shell(std::vector<std::string> args) : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->args = std::move(args);
}

Shell::~Shell() = default;

// The handler sees the whole command line first; links found in it follow as one JSON array text.
// A launch without links stops after the handler.
void Shell::Impl::later_launch(const std::vector<std::string>& launch_args) {
    if (handlers.second_launch) handlers.second_launch(launch_args);
    auto links = core::platform::links_in(launch_args);
    if (!links.empty()) self->links_arrived(nlohmann::json(links).dump());
}

int Shell::run(Handlers handlers) {
    auto& d = *impl_;
    d.handlers = std::move(handlers);
    // Whichever thread calls run() counts as the main one; on_main_thread() compares against this
    // id.
    d.main_id = std::this_thread::get_id();
    gtk_init(nullptr, nullptr);
    g_set_prgname("tidepost");
    g_set_application_name("Tide Mail");

    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    // Without a session bus GApplication cannot tell a second launch from
    // the first; a lock file and a socket do it instead.
    GError* bus_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
    if (bus) {
        g_object_unref(bus);
    } else {
        g_error_free(bus_error);
        int status = 0;
        // On false the other instance has taken the launch: status is this process's exit status,
        // and no GtkApplication is created.
        if (!d.claim_instance_without_bus(status)) {
            d.handed_over = true;
            return status;
        }
        // The lock file has already decided who is first, so GApplication must not look for
        // another instance itself.
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    }

    d.app = gtk_application_new(kApplicationId, flags);
    // Libraries of the web view may unblock signals on their threads; with a
    // handler of GLib's installed, SIGTERM and SIGINT end the program as a
    // quit wherever they land.
    for (int sig : {SIGTERM, SIGINT})
        g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
            // quit() only queues the stop, so the loop ends in the normal way and the shutdown
            // handler still runs. Keeping the source means a repeated signal is handled too.
            static_cast<Impl*>(data)->self->quit(0);
            return G_SOURCE_CONTINUE;
        }, &d);
    g_signal_connect(d.app, "startup", G_CALLBACK(+[](GApplication* app, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         // A tray program: no window keeps it alive.
                         g_application_hold(app);
                         // This sets the web context that build_view() reads, so it has to come
                         // before the setup step, which may create the window.
                         impl->register_schemes();
                         impl->register_link_handler();
                         // The setup step runs once the loop turns.
                         impl->self->post_main([impl] {
                             // A missing setup handler counts as success. A failed one ends the
                             // program with exit code 1.
                             auto r = impl->handlers.setup ? impl->handlers.setup() : Status{};
                             impl->setup_done = true;
                             if (!r) impl->self->quit(1);
                         });
                     }),
                     &d);
    g_signal_connect(d.app, "command-line", G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         // The first launch's own arguments are already in Impl::args; only
                         // command lines sent by later processes are passed on.
                         if (!g_application_command_line_get_is_remote(cmdline)) return 0;
                         impl->later_launch(arguments_of(cmdline));
                         return 0;
                     }),
                     &d);
    g_signal_connect(d.app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         // An activation that arrives before setup has finished is dropped.
                         if (impl->setup_done && impl->handlers.run_event) impl->handlers.run_event(RunEvent::reopen);
                     }),
                     &d);
    g_signal_connect(d.app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         impl->save_window_state();
                         if (impl->handlers.run_event) impl->handlers.run_event(RunEvent::exit);
                     }),
                     &d);

    // The pointers lead into the strings of d.args, which must stay unchanged while the loop runs.
    // The closing null is not counted in argc.
    std::vector<char*> argv;
    for (auto& a : d.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(d.app), static_cast<int>(d.args.size()), argv.data());
    // GLib allows the remote question only after registration, hence the order of the two tests.
    // Both need the application object, so they come before the unref.
    d.handed_over = g_application_get_is_registered(G_APPLICATION(d.app)) && g_application_get_is_remote(G_APPLICATION(d.app));
    d.stopping = true;
    g_object_unref(d.app);
    // A code given to quit() wins over the loop's status: after quit(1) the result is 1 even if
    // the loop returned 0.
    return d.exit_code.value_or(status);
}

// May be called from any thread. The job does not run inside this call, even on the main thread,
// but on a later turn of the loop.
void Shell::post_main(std::function<void()> job) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new Job{std::move(job)}, free_job);
}

bool Shell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_id; }

// The first code is kept: quit(1) followed by quit(0) still exits with 1.
void Shell::quit(int code) {
    post_main([this, code] {
        if (!impl_->exit_code) impl_->exit_code = code;
        if (impl_->app) g_application_quit(G_APPLICATION(impl_->app));
    });
}

std::vector<std::string> Shell::args() const { return impl_->args; }

bool Shell::stood_aside() const { return impl_->handed_over; }

// Blocks the caller, so it must not run on the main thread: the probe is queued there and could
// not start before the wait ran out. A timeout or a 503 gives false. The promise is shared with
// the callback, so an answer after the timeout still has somewhere to go.
bool Shell::local_api_answers(std::chrono::milliseconds wait) {
    // through the main loop, the way the web view's requests come
    auto answer = std::make_shared<std::promise<int>>();
    auto status = answer->get_future();
    post_main([impl = impl_.get(), answer] {
        if (!impl->handlers.quillhub) return answer->set_value(0);
        impl->handlers.quillhub({"GET", std::string("quillhub://localhost") + kLocalApiProbe, {}, ""},
                                [answer](SchemeResponse r) { answer->set_value(r.status); });
    });
    return status.wait_for(wait) == std::future_status::ready && status.get() != 503;
}

}  // namespace tidepost::desktop::platform::gtk

// How the program reaches the shell in its module (loaded only when a
// window is wanted).
extern "C" __attribute__((visibility("default"))) void tidepost_gtk_shell_create(
    const std::vector<std::string>* args, std::shared_ptr<tidepost::core::platform::Shell>* out) {
    *out = tidepost::desktop::platform::gtk::Shell::create(*args);
}
