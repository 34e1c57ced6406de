// The main window and its web view: the schemes, the navigation rules, the
// command bridge and events to the page.
#include "desktop/platform/gtk/impl.hpp"

#include "api/http.hpp"
#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "config/permissions.hpp"
#include "config/web_url.hpp"
#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"
#include "desktop/lib.hpp"
#include "desktop/main_window.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace tidepost::desktop::platform::gtk {
namespace fs = std::filesystem;

namespace {

// ---- schemes ----

// One scheme request held until its answer is finished on the main thread.
struct PendingRequest {
    // Holds a reference of its own, taken in on_scheme_request() and released in finish().
    WebKitURISchemeRequest* request;
    Shell* shell;
};

// Takes over p and may be called from any thread, since the work is posted to the main one. It
// must be called exactly once per request: a second call would use a deleted p, and without a call
// the request would stay open and its reference would leak.
void finish(PendingRequest* p, SchemeResponse r) {
    p->shell->post_main([p, r = std::move(r)]() mutable {
        auto* bytes = g_bytes_new(r.body.data(), r.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
        webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // WebKit wants the content type set separately from the headers, so it is picked out here
        // while still being appended with the rest. The name is matched without regard to case;
        // without such a header the generic binary type stands.
        std::string content_type = "application/octet-stream";
        for (auto& [k, v] : r.headers) {
            if (g_ascii_strcasecmp(k.c_str(), "content-type") == 0) content_type = v;
            soup_message_headers_append(headers, k.c_str(), v.c_str());
        }
        webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(p->request, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
        g_object_unref(p->request);
        delete p;
    });
}

// Tells the shared callback which scheme it was called for. WebKit owns it through the destroy
// function given at registration.
struct SchemeEntry {
    Shell::Impl* impl;
    std::string scheme;
};

// Gives a handler a plain callback that it can keep and call later from another thread. The
// callback can be copied, but only one call in total is allowed, because finish() deletes the
// pending request.
SchemeResponder responder(PendingRequest* pending) {
    return [pending](SchemeResponse a) { finish(pending, std::move(a)); };
}

// A request of the local API or the image proxy whose body is being read.
struct BodyRead {
    // Points into Impl::handlers, which run() fills before the loop starts, so the handler is not
    // copied for each request.
    const SchemeHandler* handler;
    PendingRequest* pending;
    SchemeRequest request;
};

// The body has been read (off the main thread, by GIO): the handler gets the
// whole request on the main thread.
void on_body_read(GObject* out, GAsyncResult* result, gpointer data) {
    auto* read = static_cast<BodyRead*>(data);
    auto* mem = G_OUTPUT_STREAM(out);
    g_output_stream_splice_finish(mem, result, nullptr);  // a failed read keeps what arrived
    // The bytes can be taken only from a closed stream. After a successful splice it is closed
    // already and this call changes nothing; after a failed one it makes sure of it.
    g_output_stream_close(mem, nullptr, nullptr);
    GBytes* bytes = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(mem));
    gsize size = 0;
    // For zero bytes GLib may return null here, and the request's body then stays empty.
    auto* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (data_ptr) read->request.body.assign(data_ptr, size);
    g_bytes_unref(bytes);
    // Drops the reference from creating the stream in on_scheme_request(); nothing else there
    // keeps a pointer to it.
    g_object_unref(mem);
    (*read->handler)(std::move(read->request), responder(read->pending));
    // By now the pending request belongs to the responder, so only the wrapper is deleted.
    delete read;
}

// Starts on the main thread and sends the request down one of three ways: page files go to a
// worker, a request without a body goes straight to its handler, and one with a body waits for
// on_body_read(). Each way ends in finish().
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    auto* impl = entry->impl;
    // The answer comes after this callback has returned, so the request needs a reference to stay
    // alive until then.
    auto* pending = new PendingRequest{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), impl->self};
    SchemeRequest r;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method ? method : "GET";
    r.uri = webkit_uri_scheme_request_get_uri(request);
    // For page files only the URI counts; method, headers and body are not looked at.
    if (entry->scheme == kPageScheme) {
        // The page's files are decompressed on a worker.
        core::rt::post([pending, uri = std::move(r.uri)] {
            auto respond = responder(pending);
            auto url = config::web_url::parse(uri);
            // A URI that cannot be parsed is served as "/". A file that is not found becomes a 404
            // with the error text as its body.
            auto file = config::assets::serve(url ? url->path : "/");
            if (!file) return respond({404, {{"content-type", "text/plain; charset=utf-8"}}, file.error()});
            respond({200, {{"content-type", file->content_type}}, std::move(file->bytes)});
        });
        return;
    }
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char *name, *value;
        while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.emplace_back(name, value);
    }
    // Three schemes are registered and the page's has returned above, so what is not "quillhub"
    // here is "tidepost-img". The reference has to name the stored handler itself, as its address
    // goes into BodyRead.
    const auto& h = entry->scheme == "quillhub" ? impl->handlers.quillhub : impl->handlers.tidepost_img;
    if (!h) return finish(pending, {404, {}, ""});
    // The handlers answer on workers of their own; only the body, which may
    // come from files the page sends, is read here first, without blocking.
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);  // transfer full
    // Without a body there is nothing to wait for, so the handler is called within this callback.
    if (!body) return h(std::move(r), responder(pending));
    g_output_stream_splice_async(g_memory_output_stream_new_resizable(), body,
                                 static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                                       G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                                 G_PRIORITY_DEFAULT, nullptr, on_body_read, new BodyRead{&h, pending, std::move(r)});
    // The running splice holds its own references to both streams, so ours to the body can go now.
    g_object_unref(body);
}

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    auto shell = impl->self->shared_from_this();
    // A request for a new window is refused in the web view whatever its address; the address goes
    // to the main window code, which decides what to do with it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        desktop::main_window::on_new_window(shell, uri ? uri : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // Both conditions are needed to count as a link the user chose. A script that sets
        // location.href gives another navigation type, and a click made by script lacks the user
        // gesture.
        bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                    webkit_navigation_action_is_user_gesture(action);
        // The UI process cannot tell frames apart here, so every navigation
        // is judged as strictly as one of the whole window.
        auto n = desktop::main_window::navigation(uri, kPageOrigin, true, link);
        if (n == desktop::main_window::Navigation::allow) {
            webkit_policy_decision_use(decision);
        } else {
            // The verdict is passed along, so the main window code knows why the web view is not
            // going there.
            desktop::main_window::on_navigation(shell, uri, n);
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    return FALSE;
}

// ---- events ----

struct EventCall {
    // Kept for the log line, since the call finishes after the job that sent the event is gone.
    std::string name;
};

// The script returns null, so the value is just released; what matters is the error, for example
// when parsing the payload throws in the page.
void on_event_sent(GObject* view, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<EventCall*>(data);
    GError* error = nullptr;
    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (v) g_object_unref(v);
    if (error) core::logging::write("[WINDOW] 发给页面的事件 {} 没送到：{}", call->name, take_error(error));
    delete call;
}

// Name and payload arrive as function arguments, not as pasted script text, so quotes in them
// cannot break the code. If the page has not yet defined its receiver, the event is dropped
// without an error or a log line.
constexpr const char* kEmitBody =
    "if (typeof window.__tidepostEvent === 'function') window.__tidepostEvent(name, JSON.parse(payload));"
    "return null;";

}  // namespace

// Must run before build_view(), which puts the context chosen here into the web view. It runs
// once, from the startup signal.
void Shell::Impl::register_schemes() {
    context = webkit_web_context_get_default();
    auto* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {kPageScheme, "quillhub", "tidepost-img"}) {
        webkit_web_context_register_uri_scheme(context, scheme, on_scheme_request, new SchemeEntry{this, scheme},
                                               [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

// Builds the window and its view but leaves the window hidden until window_show() or
// window_focus(). A second call succeeds without doing anything, and its spec is ignored.
Status Shell::window_create(const WindowSpec& spec) {
    auto& d = *impl_;
    if (d.window) return {};
    d.spec = spec;
    d.window = gtk_application_window_new(d.app);
    gtk_window_set_title(GTK_WINDOW(d.window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(d.window), spec.width, spec.height);
    GdkGeometry geo{};
    geo.min_width = spec.min_width;
    geo.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(d.window), nullptr, &geo, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(d.window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(d.window), TRUE);
    if (config::app_config::installed()) {
        auto& ctx = config::app_config::get();
        // The size must be exactly 32 * 32 * 4 = 4096 bytes: 32 rows of 128 bytes, four per pixel.
        // The pixbuf does not copy them and gets no free function, so the bytes must outlive the
        // icon.
        if (ctx.window_icon_rgba && ctx.window_icon_size == 32 * 32 * 4) {
            GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx.window_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                       nullptr, nullptr);
            gtk_window_set_icon(GTK_WINDOW(d.window), icon);
            g_object_unref(icon);
        }
    }
    // The state is saved before the handler runs, because the handler may hide the window and
    // save_window_state() skips a hidden one. Returning TRUE keeps GTK from destroying the window,
    // so the pointers in Impl stay valid.
    g_signal_connect(d.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* impl = static_cast<Impl*>(data);
                         impl->save_window_state();
                         if (impl->handlers.window_event) impl->handlers.window_event(WindowEvent::close_requested);
                         return TRUE;  // closing only hides
                     }),
                     &d);
    // FALSE lets GTK go on with its own focus handling; returning TRUE would stop it. The same
    // holds for the focus-out handler below.
    g_signal_connect(d.window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* impl = static_cast<Impl*>(data);
                         if (impl->handlers.window_event) impl->handlers.window_event(WindowEvent::focus_gained);
                         return FALSE;
                     }),
                     &d);
    g_signal_connect(d.window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* impl = static_cast<Impl*>(data);
                         if (impl->handlers.window_event) impl->handlers.window_event(WindowEvent::focus_lost);
                         return FALSE;
                     }),
                     &d);
    // Needs the window and the spec, whose minimum size it checks against. Done before the window
    // is first shown, so the window appears in its old place without a jump.
    d.restore_window_state();
    d.build_view();
    gtk_container_add(GTK_CONTAINER(d.window), GTK_WIDGET(d.view));
    gtk_widget_show(GTK_WIDGET(d.view));  // the window itself stays hidden
    d.load_behind_filter(std::string(kPageOrigin) + "/" + spec.start_page);
    return {};
}

// The rules are saved and compiled asynchronously, so window_create() returns before the page
// starts to load. The load is issued from the callback, once the filter is in place.
void Shell::Impl::load_behind_filter(std::string start) {
    // The web view asks the navigation policy only for the whole window, not
    // for frames; this rule keeps documents from the network out of frames
    // too, so no foreign page ever runs beside the local API and the commands.
    // (The rules' patterns know no alternation: one rule per scheme.)
    static constexpr char kRules[] =
        R"([{"trigger":{"url-filter":"^https?:","resource-type":["document"]},"action":{"type":"block"}},)"
        R"({"trigger":{"url-filter":"^ftp:","resource-type":["document"]},"action":{"type":"block"}},)"
        R"({"trigger":{"url-filter":"^file:","resource-type":["document"]},"action":{"type":"block"}}])";
    auto dir = desktop::lib::app_data_dir() / "content-filters";
    std::error_code ec;
    fs::create_directories(dir, ec);
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
    // sizeof counts the closing zero byte, which is not part of the JSON, hence the minus one. The
    // bytes are not copied, which is fine because kRules is static.
    GBytes* rules = g_bytes_new_static(kRules, sizeof kRules - 1);
    struct Load {
        Impl* impl;
        std::string start;
    };
    // The rules are saved again under the same name at each start, so a change to kRules replaces
    // what an earlier run stored.
    webkit_user_content_filter_store_save(
        store, "tidepost-frames", rules, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* load = static_cast<Load*>(data);
            GError* error = nullptr;
            WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
            // A null filter means that error is set; take_error() frees it. The window still
            // exists in this case but stays empty.
            if (!filter) {
                // Without the rule the page is not loaded at all.
                core::logging::write("[WINDOW] 拦外部页面的规则没装上，不加载页面：{}", take_error(error));
            } else {
                // The filter has to be added before the load, or the first page and its frames
                // could start without it. The manager keeps its own reference, so ours is
                // released.
                webkit_user_content_manager_add_filter(load->impl->content, filter);
                webkit_user_content_filter_unref(filter);
                webkit_web_view_load_uri(load->impl->view, load->start.c_str());
            }
            // This is the store made in load_behind_filter(). Its first reference is released here
            // because the store has to last until the save is done.
            g_object_unref(source);
            delete load;
        },
        new Load{this, std::move(start)});
    g_bytes_unref(rules);
}

// The bridge goes into the content manager before the view exists, so its scripts are there for
// the first page. Context and manager are passed at creation because WebKit does not let them be
// changed afterwards.
void Shell::Impl::build_view() {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    install_bridge(ucm);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                        nullptr));
    content = ucm;  // the view holds it from here on
    g_object_unref(ucm);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(s, TRUE);
    // window.open() without a user gesture is refused by this setting; requests that do get
    // through meet on_decide_policy() and the "create" handler below.
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // The page asks for nothing of the desktop beyond its commands.
    g_signal_connect(view, "permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* r, gpointer) -> gboolean {
                         // TRUE says the request has been dealt with, so no default handler runs
                         // after the denial.
                         webkit_permission_request_deny(r);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;  // never a second web view
                     }),
                     nullptr);
}

namespace {

// The command bridge lives in a script world of its own, which no script of
// any page can reach. In the main frame only, a relay in that world takes
// the page's calls as window messages and answers the same way; it takes
// none whose sender is another window, so a frame inside the page (a mail
// body, say) cannot call a command even through the page's window. The
// page sees the usual `window.webkit.messageHandlers.tidepost`, in the main
// frame only.
constexpr const char* kBridgeWorld = "tidepost-bridge";

// Both sides listen on the same window, so calls and answers carry different keys; the relay
// ignores its own answers for lack of a tidepostCall number. The call's number is copied into the
// answer, which lets several calls be open at once and finish in any order. Errors are turned into
// strings, because an arbitrary thrown value might not survive being posted.
constexpr const char* kRelay = R"JS((() => {
  const handler = window.webkit.messageHandlers.tidepost;
  window.addEventListener('message', async (e) => {
    const m = e.data;
    if (e.source !== window || !m || typeof m !== 'object' || typeof m.tidepostCall !== 'number') return;
    let answer;
    try {
      answer = {tidepostAnswer: m.tidepostCall, value: await handler.postMessage(m.message)};
    } catch (err) {
      answer = {tidepostAnswer: m.tidepostCall, error: String((err && err.message) || err)};
    }
    window.postMessage(answer, '*');
  });
})();)JS";

// Each call gets the next number, starting at 1. The first posts {tidepostCall: 1, message}, and
// the answer {tidepostAnswer: 1, value} settles the promise waiting under 1. The entry is removed
// first, so a duplicate or unknown answer does nothing. The frozen objects and the property, which
// is not writable, keep later page scripts from swapping the bridge's entry point.
constexpr const char* kPageSide = R"JS((() => {
  let next = 0;
  const waiting = new Map();
  window.addEventListener('message', (e) => {
    const m = e.data;
    if (e.source !== window || !m || typeof m !== 'object' || typeof m.tidepostAnswer !== 'number') return;
    const w = waiting.get(m.tidepostAnswer);
    if (!w) return;
    waiting.delete(m.tidepostAnswer);
    if ('error' in m) w.reject(new Error(m.error));
    else w.resolve(m.value);
  });
  const tidepost = Object.freeze({
    postMessage: (message) => new Promise((resolve, reject) => {
      const id = ++next;
      waiting.set(id, {resolve, reject});
      window.postMessage({tidepostCall: id, message}, '*');
    }),
  });
  Object.defineProperty(window, 'webkit', {value: Object.freeze({messageHandlers: Object.freeze({tidepost})})});
})();)JS";

}  // namespace

void Shell::Impl::install_bridge(WebKitUserContentManager* ucm) {
    // The part after "::" must equal the handler name registered below, or the signal would not
    // reach this callback. It is connected before the registration so that no message can arrive
    // without a receiver.
    g_signal_connect(ucm, "script-message-with-reply-received::tidepost",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         return static_cast<Impl*>(data)->handle_script_message(value, reply);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tidepost", kBridgeWorld);
    // Both scripts run at document start, before the page's own scripts, so the page can call a
    // command from its first line. The relay has to be in the world where the handler is
    // registered, as the handler does not exist elsewhere.
    WebKitUserScript* relay = webkit_user_script_new_for_world(kRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld,
                                                               nullptr, nullptr);
    // Given no world name, this script runs in the page's normal world, where its window.webkit is
    // visible to page scripts.
    WebKitUserScript* page = webkit_user_script_new(kPageSide, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_content_manager_add_script(ucm, page);
    webkit_user_script_unref(relay);
    webkit_user_script_unref(page);
}

// Checks the message's form, then the page's origin, then dispatches the command. Each path calls
// answer once and returns true, which tells WebKit that the reply will come, possibly after this
// function has returned.
bool Shell::Impl::handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    webkit_script_message_reply_ref(reply);
    // The answer is made in the message's own JavaScript context.
    auto* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // May be called from a worker; the JavaScript value and the reply are made on the main thread.
    // It must run exactly once, since it releases the references to reply and context taken above.
    auto answer = [this, reply, ctx](CommandAnswer a) {
        self->post_main([reply, ctx, a = std::move(a)] {
            if (a) {
                auto text = core::util::json_text(*a);
                JSCValue* v = jsc_value_new_from_json(ctx, text.c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
            } else {
                webkit_script_message_reply_return_error_message(reply, a.error().c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    };
    // A value without a JSON form gives null, which is read as empty text. Text that cannot be
    // read becomes a JSON null and fails the object test below, so bad input ends in an error
    // answer.
    char* json_text = jsc_value_to_json(value, 0);
    auto read = api::http::read_json(json_text ? json_text : "");
    g_free(json_text);
    auto msg = read ? std::move(*read) : nlohmann::json();
    // The smallest valid message is {"command": "x"}. The tests run in this order because looking
    // up a key is meaningful only on an object.
    if (!msg.is_object() || !msg.contains("command") || !msg["command"].is_string()) {
        answer(std::unexpected(std::string("桌面命令的格式不对")));
        return true;
    }
    std::string name = msg["command"].get<std::string>();
    // Missing arguments, or ones that are not an object, become an empty object: "args": 5 is
    // treated like no arguments at all.
    auto args = msg.contains("args") && msg["args"].is_object() ? msg["args"] : nlohmann::json::object();
    // Only the program's own page may call; anything else in the window is
    // refused (the navigation rules keep other pages out in the first place).
    const char* uri = webkit_web_view_get_uri(view);
    auto page = uri ? config::web_url::parse(uri) : std::nullopt;
    auto own = config::web_url::parse(kPageOrigin);
    // Both addresses must parse and have equal origins. If the view has no address yet, or it
    // cannot be parsed, the call is refused.
    bool local = page && own && config::web_url::origin(*page) == config::web_url::origin(*own);
    if (!local) {
        answer(std::unexpected(config::permissions::not_allowed(name)));
        return true;
    }
    // The arguments are shared and constant, so a command can go on reading them after this
    // function has returned.
    desktop::commands::dispatch({name, std::make_shared<const nlohmann::json>(std::move(args)), answer}, spec.label, handlers.command);
    return true;
}

bool Shell::window_exists() const { return impl_->window != nullptr; }

Status Shell::window_unminimize() {
    if (!impl_->window) return std::unexpected(std::string("没有主窗口"));
    gtk_window_deiconify(GTK_WINDOW(impl_->window));
    return {};
}

// Showing the window is enough, as the view inside it was already marked visible in
// window_create().
Status Shell::window_show() {
    if (!impl_->window) return std::unexpected(std::string("没有主窗口"));
    gtk_widget_show(impl_->window);
    return {};
}

// GTK's present also shows a hidden window and brings back a minimised one, so this works without
// window_show() before it.
Status Shell::window_focus() {
    if (!impl_->window) return std::unexpected(std::string("没有主窗口"));
    gtk_window_present(GTK_WINDOW(impl_->window));
    return {};
}

Status Shell::window_hide() {
    if (!impl_->window) return std::unexpected(std::string("没有主窗口"));
    // Has to come before the hide: save_window_state() returns at once for a hidden window, and
    // the last size and position would be lost.
    impl_->save_window_state();
    gtk_widget_hide(impl_->window);
    return {};
}

// Empty before the window is created and as long as the view has no address, which includes the
// time while the filter is still being compiled.
std::optional<std::string> Shell::window_url() const {
    if (!impl_->view) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(impl_->view);
    return uri ? std::optional<std::string>(uri) : std::nullopt;
}

// May be called from any thread. The payload is turned into text here, so the caller's object need
// not outlive the call. Success means that the event was queued; a later failure is only logged.
Status Shell::emit(const std::string& event, const nlohmann::json& payload) {
    if (impl_->stopping) return std::unexpected(std::string("程序正在退出"));
    auto text = core::util::json_text(payload);
    post_main([this, event, text] {
        // Tested inside the job, on the thread that creates the view. An event sent before
        // window_create() is logged and dropped, not kept for later.
        if (!impl_->view) {
            core::logging::write("[WINDOW] 发给页面的事件 {} 没送到：没有主窗口", event);
            return;
        }
        // The keys become the parameter names that kEmitBody uses, so they must match it. The
        // finished variant is floating and the call takes it over, so there is nothing to release
        // here.
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "name", "s", event.c_str());
        g_variant_dict_insert(&dict, "payload", "s", text.c_str());
        webkit_web_view_call_async_javascript_function(impl_->view, kEmitBody, -1, g_variant_dict_end(&dict), nullptr,
                                                       nullptr, nullptr, on_event_sent, new EventCall{event});
    });
    return {};
}

// The script sees a single argument named args that holds JSON text, which it has to parse itself.
// The window must have been created first, because the view is used without a test.
void Shell::run_in_page(const std::string& script, const nlohmann::json& args,
                        std::function<void(std::expected<std::string, std::string>)> done) {
    post_main([this, script, text = args.dump(), done = std::move(done)] {
        struct Call {
            std::function<void(std::expected<std::string, std::string>)> done;
        };
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "args", "s", text.c_str());
        webkit_web_view_call_async_javascript_function(
            impl_->view, script.c_str(), -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call*>(data);
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
                // A null value means the script failed or threw, and the error text goes to done.
                // Either branch calls done once.
                if (!v) {
                    call->done(std::unexpected(take_error(error)));
                } else {
                    // A result without a JSON form, such as undefined, gives a null pointer and is
                    // reported as the text "null".
                    char* json = jsc_value_to_json(v, 0);
                    call->done(std::string(json ? json : "null"));
                    g_free(json);
                    g_object_unref(v);
                }
                delete call;
            },
            new Call{done});
    });
}

// The window must exist, as in run_in_page(). The picture is taken asynchronously, so path and
// callback travel in a Call that is deleted after done has run.
void Shell::snapshot(const fs::path& png, std::function<void(Status)> done) {
    post_main([this, png, done = std::move(done)] {
        struct Call {
            fs::path png;
            std::function<void(Status)> done;
        };
        webkit_web_view_get_snapshot(
            impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* result, gpointer data) {
                auto* call = static_cast<Call*>(data);
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
                if (!surface) {
                    call->done(std::unexpected(take_error(error)));
                } else {
                    std::error_code ec;
                    // The error code is not examined: if the folder cannot be made, writing the
                    // PNG fails and that status reaches done.
                    fs::create_directories(call->png.parent_path(), ec);
                    auto st = cairo_surface_write_to_png(surface, call->png.c_str());
                    cairo_surface_destroy(surface);
                    if (st == CAIRO_STATUS_SUCCESS) call->done({});
                    else call->done(std::unexpected(std::string(cairo_status_to_string(st))));
                }
                delete call;
            },
            new Call{png, done});
    });
}

// ---- window state: size, position and maximised, nothing else ----

namespace {
fs::path state_file() { return desktop::lib::app_data_dir() / "window-state.json"; }
}  // namespace

// A missing file, broken JSON or a value that is not an object leaves the spec's size and the
// centred position in place. Parsing is told not to throw; broken text gives a value that fails
// the object test.
void Shell::Impl::restore_window_state() {
    std::ifstream in(state_file());
    if (!in) return;
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (!j.is_object()) return;
    // Missing or non-integer entries become -1, which fails the position test below. Width and
    // height are taken together or not at all: with a minimum of 800 by 600, a saved 1000 by 500
    // is ignored whole.
    auto num = [&](const char* k) { return j.contains(k) && j[k].is_number_integer() ? j[k].get<int>() : -1; };
    int w = num("width"), h = num("height"), x = num("x"), y = num("y");
    if (w >= spec.min_width && h >= spec.min_height) gtk_window_set_default_size(GTK_WINDOW(window), w, h);
    if (x >= 0 && y >= 0) gtk_window_move(GTK_WINDOW(window), x, y);
    // Comes last, so the size and position set before are there for when the window is
    // unmaximised.
    if (j.value("maximized", false)) gtk_window_maximize(GTK_WINDOW(window));
}

// Called on hiding, on a close request and at shutdown. A hidden window is skipped, since
// window_hide() saved its state before hiding it, and GTK has no dependable position for a window
// that is not on screen.
void Shell::Impl::save_window_state() {
    if (!window || !gtk_widget_get_visible(window)) return;
    int w = 0, h = 0, x = 0, y = 0;
    // These two calls match the ones used for restoring: the size fits
    // gtk_window_set_default_size() and the position fits gtk_window_move(), so a saved layout can
    // be given back unchanged.
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    bool maximized = gtk_window_is_maximized(GTK_WINDOW(window));
    // The keys must match those read in restore_window_state(). The result of the write is dropped
    // on purpose: if it fails, the next start merely uses an older layout or the defaults.
    nlohmann::json j = {{"width", w}, {"height", h}, {"x", x}, {"y", y}, {"maximized", maximized}};
    (void)core::util::write_file_atomic(state_file(), j.dump());
}

}  // namespace tidepost::desktop::platform::gtk
