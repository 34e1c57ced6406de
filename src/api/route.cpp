/*
 * Carries a shell request through the guards to its handler and turns the result into an HTTP
 * answer. serve parses the request and calls run_here, which times route and catches what it
 * throws; route_with then checks body limits, role and e-mail visibility before it matches a row
 * and calls the handler. Handlers, guards and the owner key sit in process-wide slots that are
 * replaced whole, and each thread reads them through its own cached copy. ensure_installed has to
 * fill the registry before the first lookup, so the entry points that need handlers call it
 * themselves.
 */
#include "api/route.hpp"

#include "api/timing.hpp"
#include "core/installed.hpp"
#include "core/logging.hpp"
#include "core/rt.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tidepost::api {

namespace {

// ---- handler registry ----

// Looks names up by string_view without making a string.
struct NameHash {
    using is_transparent = void;
    // The standard guarantees that a string and a string_view of equal text hash alike, which is
    // what lets a view find a std::string key.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using HandlerMap = std::unordered_map<std::string, std::shared_ptr<const Handler>, NameHash, std::equal_to<>>;

// The handlers as one value, replaced whole (copied, changed, installed) by
// every change; `change_mu` keeps two changes from losing one another.
std::mutex change_mu;

core::Installed<HandlerMap>& handlers_slot() {
    static auto* h = new core::Installed<HandlerMap>();  // never destroyed: pool threads may look up until exit
    return *h;
}

// True on the installing thread while ensure_installed runs. It lets set_handler skip
// ensure_installed there, because entering call_once again on the same flag from inside its own
// callable would deadlock.
thread_local bool t_installing = false;

void install_builtins();

// What start-up hands over besides the handlers; never destroyed, like
// the registry.
core::Installed<Guards>& guards_slot() {
    static auto* g = new core::Installed<Guards>();
    return *g;
}

core::Installed<OwnerKey>& owner_slot() {
    static auto* o = new core::Installed<OwnerKey>();
    return *o;
}

// Every request reads the handlers, the guards and the owner key. Each
// thread keeps its own copy of them, renewed only when an install has
// happened since, so requests on many threads share no lock and no
// reference count. A copy that a running route still uses is retired, not
// dropped, until the thread's outermost route call has returned.
thread_local int t_depth = 0;
// Holding const void lets copies of all three cached types share one list; each shared_ptr still
// destroys its object as the right type.
thread_local std::vector<std::shared_ptr<const void>> t_retired;

template <class T>
struct Local {
    std::uint64_t generation = 0;
    std::shared_ptr<const T> value;

    // The generation is read before the value. If an install lands between the two reads, the
    // newer value is stored under the older number and merely fetched again next time; the other
    // order could file an old value under the new number and keep it. The reference returned
    // inside a route stays valid until the outermost route call on this thread ends.
    const T& get(const core::Installed<T>& slot) {
        auto g = slot.generation();
        if (!value || g != generation) {
            // Needed when a handler installs something and then routes again on the same thread:
            // the nested lookup renews the map while the outer handler's function object still
            // lives in the old one.
            if (value && t_depth > 0) t_retired.push_back(value);
            value = slot.current();
            generation = g;
        }
        return *value;
    }
};

thread_local Local<HandlerMap> t_handlers;
thread_local Local<Guards> t_guards;
thread_local Local<OwnerKey> t_owner;

// Counts nested route calls on this thread. route and route_with each open one, so a plain request
// goes 1, 2, 1, 0, and the retired copies are released only at 0.
struct RouteDepth {
    RouteDepth() { ++t_depth; }
    ~RouteDepth() {
        if (--t_depth == 0) t_retired.clear();
    }
};

std::optional<std::string> owner_key(const core::state::AppState& state) {
    auto& owner = t_owner.get(owner_slot());
    return owner ? owner(state) : std::nullopt;
}

// The pointer leads into this thread's cached map, so it must not be kept beyond the route call
// that asked for it.
const Handler* lookup(std::string_view id) {
    ensure_installed();
    auto& map = t_handlers.get(handlers_slot());
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second.get();
}

// ---- the router's own answers ----

void install_builtins() {
    set_handler("router::suggested_senders", [](Call&) -> http::Result {
        return http::Resp::json({{"capped", false},
                                 {"scanned", 0},
                                 {"senderCount", 0},
                                 {"senders", nlohmann::json::array()},
                                 {"total", 0}});
    });
    set_handler("router::batch_state", [](Call& c) -> http::Result {
        return http::Resp::json(
            {{"count", 0}, {"senderAddress", c.req.query("senderAddress").value_or("")}, {"skipped", 0}, {"total", 0}});
    });
}

// ---- compiled table ----

constexpr std::string_view kVar = "{id}";

// Row i here belongs to row i of routes(), and the views point into that table's text, so neither
// order nor lifetime may differ between the two.
struct Compiled {
    std::vector<std::string_view> pattern;
    std::vector<std::size_t> args;  // 0-based segment indexes the handler receives
};

// Cuts at each separator, strips leading spaces and drops empty pieces: "segment 2, request" gives
// "segment 2" and "request", and an empty text gives nothing. Setting i to size + 1 after the last
// piece ends the loop.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= s.size()) {
        auto at = s.find(sep, i);
        auto piece = s.substr(i, at == std::string_view::npos ? std::string_view::npos : at - i);
        i = at == std::string_view::npos ? s.size() + 1 : at + 1;
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        if (!piece.empty()) out.push_back(piece);
    }
    return out;
}

const std::vector<Compiled>& compiled() {
    static const std::vector<Compiled> table = [] {
        std::vector<Compiled> out;
        for (auto& r : routes()) {
            Compiled c;
            c.pattern = split(r.path, '/');
            for (auto item : split(r.passes, ',')) {
                // Table texts count segments from 1: "segment 2" yields index 1, the second path
                // segment. Other items, such as "request", add no argument.
                if (item.starts_with("segment ")) c.args.push_back(static_cast<std::size_t>(std::stoul(std::string(item.substr(8)))) - 1);
            }
            out.push_back(std::move(c));
        }
        return out;
    }();
    return table;
}

// True when `a` has a fixed segment at the first position where it differs from `b`.
bool more_specific(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
        if (a[k] == b[k]) continue;
        // The two segments differ here, so a variable in `b` means a fixed one in `a`.
        return b[k] == kVar;
    }
    return false;
}

// Gives the row's index, or the row count when nothing matches. The leftmost difference decides
// between candidates: for the path a/b, the pattern "a/{id}" beats "{id}/b" whichever comes first
// in the table. Of two equal patterns the earlier row stays.
std::size_t match_index(std::string_view method, std::span<const std::string> segs) {
    auto rows = routes();
    auto& comp = compiled();
    std::size_t best = rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].method != method) continue;
        auto& pat = comp[i].pattern;
        if (pat.size() != segs.size()) continue;
        bool ok = true;
        for (std::size_t k = 0; k < pat.size() && ok; ++k) ok = pat[k] == kVar || pat[k] == segs[k];
        if (!ok) continue;
        if (best == rows.size() || more_specific(pat, comp[best].pattern)) best = i;
    }
    return best;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
    for (auto x : list)
        if (s == x) return true;
    return false;
}

std::string join_segments(const std::vector<std::string>& segs) {
    std::string out;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (i) out += '/';
        out += segs[i];
    }
    return out;
}

std::string describe(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

// Threads that arrive during the installation wait in call_once until it is complete. The built-in
// answers go in first, so a subsystem that installs the same id replaces them.
void ensure_installed() {
    static std::once_flag once;
    std::call_once(once, [] {
        t_installing = true;
        install_builtins();
        install_handlers();
        t_installing = false;
    });
}

Handler set_handler(std::string_view id, Handler h) {
    // Installing everything else first keeps a handler set early from being overwritten by the
    // later start-up installation.
    if (!t_installing) ensure_installed();
    // Locked only after ensure_installed, whose own set_handler calls take this mutex; it is not
    // recursive.
    std::lock_guard lock(change_mu);
    // The change is made on a copy, so threads reading the installed map never see it half done.
    // Only the shared pointers are copied, not the handlers.
    HandlerMap map = *handlers_slot().current();
    auto& slot = map[std::string(id)];
    Handler before = slot ? *slot : Handler();
    slot = std::make_shared<const Handler>(std::move(h));
    handlers_slot().install(std::move(map));
    return before;
}

void clear_handler(std::string_view id) {
    ensure_installed();
    std::lock_guard lock(change_mu);
    HandlerMap map = *handlers_slot().current();
    if (auto it = map.find(id); it != map.end()) map.erase(it);
    handlers_slot().install(std::move(map));
}

// The order of the rules decides: exemptions come before the prefixes they belong to, and manager
// rules before member rules. PATCH on "emails" needs no role, PATCH on "emails/7" needs a member,
// and DELETE on "emails/7" a manager.
Guard guard_level(std::string_view method, std::span<const std::string> segs) {
    if (method == "GET") return Guard::None;
    const std::size_t n = segs.size();
    std::string_view first = n ? std::string_view(segs[0]) : std::string_view();
    std::string_view second = n > 1 ? std::string_view(segs[1]) : std::string_view();
    // Exempt requests under guarded prefixes.
    if (method == "POST" && n == 2 &&
        ((first == "inbox" && second == "read-all") || (first == "mailboxes" && second == "sync") ||
         (first == "email-labels" && second == "test")))
        return Guard::None;
    if (method == "PATCH" && n == 1 && first == "emails") return Guard::None;
    if (n >= 2 && first == "ai-guidance" && second == "feedback-chat") return Guard::None;
    // Managers only.
    if (one_of(first, {"alerts", "mail-tidy", "ai-guidance"})) return Guard::Manager;
    if (method == "DELETE" && n == 1 && first == "email-labels") return Guard::Manager;
    if (method == "DELETE" && n == 2 && first == "emails") return Guard::Manager;
    if (n == 3 && first == "emails" && (segs[2] == "purge" || segs[2] == "restore")) return Guard::Manager;
    // Members.
    if (one_of(first, {"inbox", "emails", "mailboxes", "email-labels"})) return Guard::Member;
    return Guard::None;
}

const Route* match(std::string_view method, std::span<const std::string> segments) {
    auto i = match_index(method, segments);
    return i < routes().size() ? &routes()[i] : nullptr;
}

Guards default_guards() {
    ensure_installed();
    return *guards_slot().current();
}

void set_guards(Guards guards) { guards_slot().install(std::move(guards)); }

void set_owner_key(OwnerKey owner) { owner_slot().install(std::move(owner)); }

http::Result route(const core::state::AppState& state, const http::Req& req) {
    RouteDepth depth;
    ensure_installed();
    // The depth is already counted at this point, so if a nested call renews the guards, the copy
    // passed on here is retired and not destroyed.
    return route_with(t_guards.get(guards_slot()), state, req);
}

// The guards run before the row is matched, so a caller without the role gets the role error even
// for a path under a guarded prefix that has no row.
http::Result route_with(const Guards& guards, const core::state::AppState& state, const http::Req& req) {
    RouteDepth depth;
    const std::string& method = req.method;
    const auto& segs = req.segments;

    // A body no handler may read is refused before anything looks at it.
    if (!req.body_within_limits()) return std::unexpected(http::malformed_body());

    // Role guard, for everything but GET.
    if (auto level = guard_level(method, segs); level != Guard::None) {
        if (auto ok = guards.require_role(state, level == Guard::Manager); !ok) return std::unexpected(ok.error());
    }

    // E-mail visibility, for every method on a path about one e-mail. A
    // trashed e-mail is named by the third segment; its labels may hide it
    // just as well as in the inbox.
    if (segs.size() >= 2 && segs[0] == "emails") {
        std::vector<std::string_view> ids{segs[1]};
        if (method == "GET" && segs.size() == 3 && segs[1] == "deleted") ids.emplace_back(segs[2]);
        if (auto ok = guards.require_visible(state, ids); !ok) return std::unexpected(ok.error());
    }

    // The index is used instead of match() because it also selects the row's entry in compiled().
    auto index = match_index(method, segs);
    if (index >= routes().size()) return std::unexpected(http::ApiError(501, "桌面版暂不支持这个功能"));
    const Route& row = routes()[index];
    const Handler* handler = lookup(row.handler);
    // An entry may hold an empty function, for example after the empty result of set_handler was
    // installed back to restore an id. It counts as not built, since calling it would throw.
    if (!handler || !*handler) return std::unexpected(http::ApiError(501, "桌面版暂不支持这个功能").with_code("not_built"));

    Call call{state, req, {}};
    // A segment the path lacks becomes an empty view, so later arguments keep their positions. The
    // views point into the request, which outlives the call.
    for (auto a : compiled()[index].args) call.args.push_back(a < segs.size() ? std::string_view(segs[a]) : std::string_view());
    return (*handler)(call);
}

// ---- transport ----

Outcome run_here(const core::state::AppState& state, const http::Req& req) {
    auto t0 = timing::Clock::now();
    // Optional because the result is built inside the try block but used after it.
    std::optional<http::Result> result;
    try {
        result.emplace(route(state, req));
    } catch (...) {
        // Recorded where it happened, like any other escaped failure; the
        // request still gets its answer, without an owner.
        auto what = describe(std::current_exception());
        core::rt::report_escape(what);
        return Outcome{std::unexpected(http::ApiError(500, "处理请求时出错：" + what)), std::nullopt};
    }
    auto ms = timing::millis_since(t0);
    if (timing::enabled() && ms >= 800)
        core::logging::write("[SLOW] 接口 {} /api/{} {} ms", req.method, join_segments(req.segments), timing::millis_text(ms));
    // Read after the handler has run, so a change it made to the state shows in the key.
    auto owner = owner_key(state);
    return Outcome{std::move(*result), std::move(owner)};
}

Outcome run(core::state::AppState state, http::Req req) {
    try {
        // The task owns its state and request through the moves. A handler's exception is already
        // answered inside run_here, so the catch below is for failures around it, such as a task
        // that never ran.
        return core::rt::spawn_blocking([state = std::move(state), req = std::move(req)] { return run_here(state, req); }).get();
    } catch (...) {
        return Outcome{std::unexpected(http::ApiError(500, "处理请求时出错：" + describe(std::current_exception()))), std::nullopt};
    }
}

http::Response serve(const core::state::Registry& registry, http::Request request) {
    // Answered before the registry is asked, so OPTIONS succeeds even during start-up. Until the
    // state exists, any other request gets 503, whatever its path.
    if (request.method == "OPTIONS") return *http::builder(204).body("");
    auto* state = registry.find();
    if (!state) return http::into_http(std::unexpected(http::ApiError(503, "正在启动，请稍候").with_code("starting")));
    auto req = http::Req::from_http(std::move(request));
    if (!req) return http::into_http(std::unexpected(http::ApiError(404, "接口不存在")));
    auto t0 = timing::Clock::now();
    auto outcome = run_here(*state, *req);
    auto answer = http::into_http(outcome.result);
    http::set_owner(answer, outcome.owner);
    if (timing::enabled()) http::set_took(answer, timing::millis_since(t0));
    return answer;
}

void handle_scheme(const core::state::Registry& registry, http::Request request, std::function<void(http::Response)> respond) {
    // The registry is captured by reference and must outlive the task, while the request and the
    // callback move into it. `mutable` allows the request to be moved on into serve.
    core::rt::post([&registry, request = std::move(request), respond = std::move(respond)]() mutable {
        respond(serve(registry, std::move(request)));
    });
}

}  // namespace tidepost::api
