/*
 * Decides where links from the page go and brings the one window forward. A request for a new
 * window passes through route, which compares origins, and on_new_window carries out the verdict
 * as an in-page event, a browser launch or a log line. Loads inside the web view take a second
 * path: navigation gives a verdict without side effects, and on_navigation acts on it when the
 * load was not allowed. No state is kept here; effects go through the shell passed in.
 */
#include "desktop/main_window.hpp"

#include "config/app_config.hpp"
#include "config/web_url.hpp"
#include "core/logging.hpp"
#include "core/platform/desktop_files.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace tidepost::desktop::main_window {

core::platform::Status create(const std::shared_ptr<core::platform::Shell>& app) {
    auto spec = config::app_config::window(config::app_config::get(), kLabel);
    if (!spec) {
        // A build fault: the configuration always carries the entry.
        core::logging::write("[WINDOW] 配置里没有主窗口 main");
        std::abort();
    }
    return app->window_create(*spec);
}

void show(const std::shared_ptr<core::platform::Shell>& app) {
    if (!app) return;
    // The task holds its own copy of the pointer, so the shell outlives the wait in the queue.
    // Whether the window exists is asked when the task runs, not when it is posted.
    app->post_main([app] {
        if (!app->window_exists()) return;
        (void)app->window_unminimize();
        (void)app->window_show();
        (void)app->window_focus();
    });
}

void show_on_launch(const std::shared_ptr<core::platform::Shell>& app) {
    if (!core::platform::started_at_login(app->args())) show(app);
}

void navigate(const std::shared_ptr<core::platform::Shell>& app, const std::string& path) {
    if (!app) return;
    auto r = app->emit("tidepost:navigate", nlohmann::json{{"path", path}});
    if (!r) core::logging::write("[WINDOW] 跳到 {} 失败：{}", path, r.error());
}

Decision route(const std::string& requested, const std::optional<std::string>& current) {
    auto req = config::web_url::parse(requested);
    if (req && current) {
        if (auto cur = config::web_url::parse(*current); cur && config::web_url::origin(*req) == config::web_url::origin(*cur)) {
            // Only the parts after the host are kept: path "/mail", query "id=7" and fragment
            // "top" give "/mail?id=7#top".
            std::string r = req->path;
            if (req->query) r += "?" + *req->query;
            if (req->fragment) r += "#" + *req->fragment;
            return {Decision::Kind::in_page, r};
        }
    }
    // Reached also when the address did not parse or the current one is unknown, so the scheme is
    // taken from the raw text.
    auto scheme = config::web_url::scheme_as_written(requested);
    if (scheme == "https" || scheme == "http") return {Decision::Kind::browser, requested};
    return {Decision::Kind::refuse, scheme};
}

void on_new_window(const std::shared_ptr<core::platform::Shell>& app, const std::string& requested) {
    auto d = route(requested, app->window_url());
    switch (d.kind) {
        case Decision::Kind::in_page:
            navigate(app, d.value);
            break;
        case Decision::Kind::browser:
            if (auto r = app->open_url(d.value); !r) core::logging::write("[WINDOW] 在浏览器里打开链接失败：{}", r.error());
            break;
        case Decision::Kind::refuse:
            core::logging::write("[WINDOW] 不打开 {} 链接", d.value);
            break;
    }
}

Navigation navigation(const std::string& requested, const std::string& page_origin, bool main_frame,
                      bool user_link) {
    auto req = config::web_url::parse(requested);
    auto page = config::web_url::parse(page_origin);
    // An unreadable address is refused before the other rules look at it. An unreadable page
    // origin only switches off the two rules that compare with it.
    if (!req) return Navigation::refuse;
    if (page && config::web_url::origin(*req) == config::web_url::origin(*page)) return Navigation::allow;
    if (req->scheme == "about" && (req->path == "blank" || req->path == "srcdoc")) return Navigation::allow;
    // Documents the page makes itself: a blob of its own origin, or inline
    // data in a frame inside the page.
    if (req->scheme == "blob" && page && requested.size() > 5) {
        // The text after the five characters of "blob:" is an address itself, and its origin is
        // the one compared with the page's.
        if (auto inner = config::web_url::parse(requested.substr(5)); inner && config::web_url::origin(*inner) == config::web_url::origin(*page))
            return Navigation::allow;
    }
    if (req->scheme == "data" && !main_frame) return Navigation::allow;
    // A web address the user did not follow falls through to the refusal, so the page cannot open
    // the browser just by loading something.
    if ((req->scheme == "http" || req->scheme == "https") && user_link) return Navigation::browser;
    return Navigation::refuse;
}

void on_navigation(const std::shared_ptr<core::platform::Shell>& app, const std::string& requested, Navigation n) {
    if (n == Navigation::browser) {
        if (auto r = app->open_url(requested); !r) core::logging::write("[WINDOW] 在浏览器里打开链接失败：{}", r.error());
    } else if (n == Navigation::refuse) {
        core::logging::write("[WINDOW] 不打开 {} 链接", config::web_url::scheme_as_written(requested));
    }
}

}  // namespace tidepost::desktop::main_window
