/*
 * Turns links into routes of the page and delivers them. `install` feeds the links of this launch
 * and of later ones into `open`, which shows the window, checks the scheme, lets `route_of_parts`
 * map the link, and then navigates or stores the route. `take_pending_link` and `shell_gone`
 * switch the shared ready flag that decides between the two. `id_ok` and `session_ok` limit the
 * values copied out of a link into a route.
 */
#include "desktop/deep_link.hpp"

#include "config/app_config.hpp"
#include "config/web_url.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "desktop/main_window.hpp"
#include "diagnostics/analytics.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace tidepost::desktop::deep_link {
namespace {

// The ready flag and the pending route share one lock: a route stored just
// after the page collected the pending one must not be left behind, so
// "is the page ready?" and "keep the route" happen as one step, as do
// "the page is ready" and "take the route".
std::mutex g_mu;
bool g_ready = false;
std::optional<std::string> g_pending;

constexpr std::string_view kSessionPrefix = "cs_";

// The cast is needed because passing a negative `char` to `isalnum` is undefined, and bytes of
// non-ASCII text can be negative.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::optional<std::string> first_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::string_view key) {
    for (auto& [k, v] : pairs)
        if (k == key) return v;
    return std::nullopt;
}

std::optional<std::string> route_of_parts(const config::web_url::Parts& p) {
    auto host = core::util::ascii_lower(p.host);
    auto& pc = p.pieces;
    auto query = config::web_url::query_pairs(p.query);
    if (host == "open" && pc.size() == 2 && (pc[0] == "mail" || pc[0] == "work") && id_ok(pc[1]))
        return "/open/" + pc[0] + "/" + pc[1];
    if (host == "billing" && pc.size() == 1 && pc[0] == "result") {
        auto s = first_value(query, "session_id");
        // An accepted id holds just letters, digits and "_", so it can join the query without
        // escaping. A missing or bad id falls back to the billing page.
        if (s && session_ok(*s)) return "/billing/result?session_id=" + *s;
        return "/billing";
    }
    if (host == "billing" && pc.empty()) return "/billing";
    if ((host == "works" || host == "dashboard") && pc.empty()) {
        // Unlike a bad billing session, a bad work id gives no route: "a1" becomes
        // "/works?work=a1", "a/1" becomes nothing, and no `work` at all gives the plain list.
        auto w = first_value(query, "work");
        if (!w) return "/works";
        if (id_ok(*w)) return "/works?work=" + *w;
        return std::nullopt;
    }
    if (host == "inbox" && pc.empty()) return "/inbox";
    return std::nullopt;
}

bool accepted_scheme(const std::string& scheme) {
    if (!config::app_config::installed()) return false;
    auto& list = config::app_config::get().config.link_schemes;
    return std::find(list.begin(), list.end(), scheme) != list.end();
}

}  // namespace

bool id_ok(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return word_char(c) || c == '-'; });
}

bool session_ok(std::string_view id) {
    if (id.size() < 3 || id.size() > 255 || !id.starts_with(kSessionPrefix)) return false;
    return std::all_of(id.begin(), id.end(), word_char);
}

std::optional<std::string> route_of(const std::string& link) {
    auto p = config::web_url::split(link);
    if (!p) return std::nullopt;
    return route_of_parts(*p);
}

void open(const std::shared_ptr<core::platform::Shell>& app, const std::string& link) {
    desktop::main_window::show(app);
    auto p = config::web_url::split(link);
    if (!p || !accepted_scheme(p->scheme)) {
        core::logging::write("[LINK] 不是本程序的链接，只唤起窗口：{}", config::web_url::scheme_as_written(link));
        return;
    }
    // Read before the route is worked out, so a link with no known route still hands over its
    // landing value.
    if (auto landing = first_value(config::web_url::query_pairs(p->query), "landing")) diagnostics::analytics::remember_landing(*landing);
    auto route = route_of_parts(*p);
    if (!route) {
        core::logging::write("[LINK] 认不出的链接，只唤起窗口：{}", p->host);
        return;
    }
    // The log gets the route without its query, which keeps session and work ids out of it. With
    // no "?", `find` gives npos and the whole route is written.
    core::logging::write("[LINK] 打开 {}", route->substr(0, route->find('?')));
    bool ready;
    {
        std::lock_guard lock(g_mu);
        ready = g_ready;
        // A second link before the page is ready replaces the first.
        if (!ready) g_pending = *route;
    }
    if (ready) desktop::main_window::navigate(app, *route);
}

void install(const std::shared_ptr<core::platform::Shell>& app) {
    std::weak_ptr<core::platform::Shell> weak = app;
    app->on_deep_links([weak](const std::string& json_list) {
        auto a = weak.lock();
        if (!a) return;
        auto j = nlohmann::json::parse(json_list, nullptr, false);
        if (!j.is_array()) return;
        std::vector<std::string> links;
        for (auto& v : j) {
            // One entry that is no string or does not split drops the whole list, before any link
            // of it has been opened.
            if (!v.is_string() || !config::web_url::split(v.get<std::string>())) return;
            links.push_back(v.get<std::string>());
        }
        for (auto& l : links) open(a, l);
    });
    auto launch = app->launch_links();
    if (!launch) return;
    for (auto& l : *launch) open(app, l);
}

std::optional<std::string> take_pending_link() {
    std::lock_guard lock(g_mu);
    g_ready = true;
    // Moving out of an optional leaves it engaged, so the reset is what makes the next call answer
    // nothing.
    auto r = std::move(g_pending);
    g_pending.reset();
    return r;
}

void shell_gone() {
    std::lock_guard lock(g_mu);
    g_ready = false;
}

void reset_for_tests() {
    std::lock_guard lock(g_mu);
    g_ready = false;
    g_pending.reset();
}

}  // namespace tidepost::desktop::deep_link
