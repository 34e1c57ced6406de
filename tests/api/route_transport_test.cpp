// The transport: api::serve and api::run on the blocking pool.
#include "api/route.hpp"
#include "outgoing/image_proxy.hpp"

#include "account/shell.hpp"
#include "api/timing.hpp"
#include "core/rt.hpp"
#include "server/session.hpp"
#include "support/api_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

using namespace tidepost;
using api::http::Request;
using api::http::Response;

namespace {

// Request timing is on for this whole test program (it is read once per
// process); the headless program's tests cover it off.
const bool kTimingOn = [] {
    ::setenv("TIDEPOST_TIMING", "", 1);
    // The lambda runs while this flag is initialised, so the variable is set before a test body
    // can reach the one read of it. The returned true gives the first test something to assert
    // together with enabled().
    return true;
}();

// A missing header reads as "<absent>" and not as an empty string, because the owner header may be
// present and empty when nobody is signed in. The tests below need to tell the two apart.
std::string header(const Response& r, std::string_view name) {
    auto* v = r.header(name);
    return v ? *v : "<absent>";
}

// Each test gets its own directory, registry and state. The state is built but not in the registry
// until a test calls registry.manage(state); leaving that call out is how the first test sees the
// program before start-up.
class Transport : public ::testing::Test {
protected:
    // Must stay above state: members are initialised in this order and destroyed in reverse, so
    // the directory exists before the state is made in it and outlives it.
    testsupport::TempDir dir{"transport"};
    core::state::Registry registry;
    core::state::AppState state = testsupport::make_state(dir.path());

    // Answers in the calling thread and returns the finished response. uri is joined straight onto
    // the host, so it must begin with a slash; the body is empty.
    Response serve(std::string method, std::string uri, api::http::Headers headers = {}) {
        return api::serve(registry, Request{std::move(method), "quillhub://localhost" + uri, std::move(headers), {}});
    }
};

}  // namespace

TEST_F(Transport, BeforeStartUpOnlyThePreflightIsAnswered) {
    ASSERT_TRUE(kTimingOn && api::timing::enabled());
    auto pre = serve("OPTIONS", "/anything");
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.headers.size(), 5u);  // the fixed headers only

    // One path inside /api and one outside get the same 503, so the check for start-up comes
    // before the check of the path. Once the state is managed, the second kind gets 404 instead.
    for (auto uri : {"/api/works", "/not/api"}) {
        auto r = serve("GET", uri);
        EXPECT_EQ(r.status, 503) << uri;
        EXPECT_EQ(r.body, R"({"code":"starting","error":"正在启动，请稍候"})");
        EXPECT_EQ(header(r, "x-tidepost-starting"), "1");
        EXPECT_EQ(header(r, "x-tidepost-owner"), "<absent>");
        // Timing is on, yet neither header is there: an answer given before routing carries no
        // owner and no time.
        EXPECT_EQ(header(r, "x-tidepost-took"), "<absent>");
    }
}

TEST_F(Transport, OutsideApiIsNotFoundAndNeverRouted) {
    registry.manage(state);
    // Atomic because the handler may run on a thread of the pool while the test reads the count.
    std::atomic<int> calls = 0;
    testsupport::ScopedHandler h("works::list", [&](api::Call&) -> api::http::Result {
        ++calls;
        return api::http::Resp::json({});
    });
    // The prefix is matched with its case and its closing slash: "/api" alone and "/API/works"
    // both fall outside, while "/api/" below is inside.
    for (auto uri : {"/api", "/API/works", "/Api/works", "/", "/works"}) {
        auto r = serve("GET", uri);
        EXPECT_EQ(r.status, 404) << uri;
        EXPECT_EQ(r.body, R"({"error":"接口不存在"})");
        EXPECT_EQ(header(r, "x-tidepost-owner"), "<absent>");
        EXPECT_EQ(header(r, "x-tidepost-took"), "<absent>");
    }
    EXPECT_EQ(calls, 0);
    // A preflight for a path that does have a handler is still answered without running it, so the
    // count stays at 0.
    EXPECT_EQ(serve("OPTIONS", "/api/works").status, 204);
    EXPECT_EQ(calls, 0);
    auto routed = serve("GET", "/api/works");
    EXPECT_EQ(routed.status, 200);
    EXPECT_EQ(calls, 1);
    // This passes the prefix but no handler is found for the empty rest, which gives 501 and not
    // the 404 of a path outside.
    EXPECT_EQ(serve("GET", "/api/").status, 501);
}

TEST_F(Transport, OwnerIsReadAfterTheHandler) {
    registry.manage(state);
    const std::string space = "4c5d6e7f-0000-4000-8000-0123456789ab";
    testsupport::ScopedHandler in("account::auth::verify", [](api::Call& c) -> api::http::Result {
        // The session changes while the request is being handled. If the owner were read before
        // the handler, this response would still name nobody.
        c.state.session->save(server::session::Tokens{"ann.lee@x.com", "token", 0, "refresh"});
        return api::http::Resp::json({{"success", true}});
    });
    testsupport::ScopedHandler sw("account::shell::switch_space", [&](api::Call& c) -> api::http::Result {
        // The space is kept in a file beside the database and ends in a newline here. The header
        // expected below has none, so the reader has to drop it.
        std::ofstream(account::shell::beside(c.state.db, "space")) << space << "\n";
        return api::http::Resp::json({});
    });
    testsupport::ScopedHandler out("account::auth::logout", [](api::Call& c) -> api::http::Result {
        c.state.session->save(std::nullopt);
        return api::http::Resp::json({{"redirect", "/login"}});
    });
    // Signed out, the header is still sent, with an empty value. The path has no handler, so even
    // an unrouted /api request gets it.
    EXPECT_EQ(header(serve("GET", "/api/nothing"), "x-tidepost-owner"), "");
    // The owner is the address, a bar and the space, percent-encoded: "@" becomes %40 and "|"
    // becomes %7C. With no space file written yet the space reads "personal".
    EXPECT_EQ(header(serve("POST", "/api/email-login/verify"), "x-tidepost-owner"), "ann.lee%40x.com%7Cpersonal");
    // Relies on the request before it: the session saved there is still in the shared state, and
    // only the part after the bar changes.
    EXPECT_EQ(header(serve("POST", "/api/context/space"), "x-tidepost-owner"), "ann.lee%40x.com%7C" + space);
    // The space file is still on disk here, but without a session the owner is empty all the same.
    auto gone = serve("POST", "/api/cairn-sso/logout");
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(header(gone, "x-tidepost-owner"), "");
}

TEST_F(Transport, ThrowingHandlerGets500WhileOthersGoOn) {
    registry.manage(state);
    std::mutex mu;
    std::vector<std::string> escaped;
    // The hook holds references to mu and escaped, so it has to be taken out again before this
    // test returns. It can be called from several failing requests at once, hence the lock.
    core::rt::set_escape_handler([&](const std::string&, const std::string& what) {
        std::lock_guard lock(mu);
        escaped.push_back(what);
    });
    std::promise<void> release;
    // A plain future can be waited on once; the shared one is copied into the handler so that all
    // eight requests can wait for the same release.
    auto released = release.get_future().share();
    testsupport::ScopedHandler boom("works::detail", [](api::Call& c) -> api::http::Result {
        // The argument is the last piece of the path, so /api/works/w2 throws "boom w2" and each
        // failure can be matched to its own request.
        throw std::runtime_error("boom " + std::string(c.arg(0)));
    });
    testsupport::ScopedHandler slow("works::list", [released](api::Call&) -> api::http::Result {
        released.wait();  // all of these are in flight together with the failures
        return api::http::Resp::json({{"ok", true}});
    });

    std::vector<std::future<Response>> oks, fails;
    // launch::async forces real threads. With a deferred launch a request would only start at its
    // get(), and nothing would be in flight beside the failures.
    for (int i = 0; i < 8; ++i) oks.push_back(std::async(std::launch::async, [&] { return serve("GET", "/api/works"); }));
    for (int i = 0; i < 4; ++i)
        fails.push_back(std::async(std::launch::async, [&, i] { return serve("GET", "/api/works/w" + std::to_string(i)); }));
    // The failures are collected before the release. If a throwing handler had to wait for the
    // slow ones, get() would never return here.
    for (int i = 0; i < 4; ++i) {
        auto r = fails[i].get();
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"error":"处理请求时出错：boom w)" + std::to_string(i) + R"("})");
        EXPECT_EQ(header(r, "x-tidepost-owner"), "");
        EXPECT_NE(header(r, "x-tidepost-took"), "<absent>");
    }
    release.set_value();
    for (auto& f : oks) {
        auto r = f.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":true})");
    }
    core::rt::set_escape_handler(nullptr);
    std::lock_guard lock(mu);
    EXPECT_EQ(escaped.size(), 4u);  // each failure also went to the crash hook
}

TEST_F(Transport, SlowRequestsAreLoggedAndTimed) {
    registry.manage(state);
    testsupport::ScopedHandler slow("works::summary", [](api::Call&) -> api::http::Result {
        // 820 ms leaves some room above the 800 that the logged figure is checked against below.
        std::this_thread::sleep_for(std::chrono::milliseconds(820));
        return api::http::Resp::json({});
    });
    testsupport::log_text();  // logging set up before the request
    auto r = serve("GET", "/api/works/summary?week=1");
    ASSERT_EQ(r.status, 200);
    // stoull throws on "<absent>", so a missing header fails the test here as well.
    auto took = std::stoull(header(r, "x-tidepost-took"));
    EXPECT_GE(took, 820u);
    auto log = testsupport::log_text();
    // The space after the path matters: the request had a query, and this text is found only if
    // the query is left out of the line.
    auto at = log.find("[SLOW] 接口 GET /api/works/summary ");
    ASSERT_NE(at, std::string::npos) << log;
    auto line = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(" ms")) << line;
    auto logged = std::stoull(line.substr(std::string("[SLOW] 接口 GET /api/works/summary ").size()));
    EXPECT_GE(logged, 800u);
    // The header covers at least the span the log line covers, so the logged figure can't be the
    // larger one.
    EXPECT_LE(logged, took);

    // A quick request leaves no line.
    serve("GET", "/api/works/summaries");
    EXPECT_EQ(testsupport::log_text().find("/api/works/summaries"), std::string::npos);
}

TEST_F(Transport, SchemeHandlerReturnsAtOnceAndAnswersOnce) {
    registry.manage(state);
    std::promise<void> release;
    auto released = release.get_future().share();
    testsupport::ScopedHandler slow("works::list", [released](api::Call&) -> api::http::Result {
        released.wait();
        return api::http::Resp::json({{"n", 1}});
    });
    std::promise<Response> answered;
    std::atomic<int> calls = 0;
    api::handle_scheme(registry, Request{"GET", "quillhub://localhost/api/works", {}, {}}, [&](Response r) {
        // Setting a promise twice throws, so only the first answer is passed on; the counter keeps
        // any further one visible for the check below.
        if (++calls == 1) answered.set_value(std::move(r));
    });
    auto fut = answered.get_future();
    // A zero wait only polls. Had the handler run on this thread, handle_scheme would not have
    // returned at all, since the release comes after it.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);  // the handler still waits
    release.set_value();
    EXPECT_EQ(fut.get().body, R"({"n":1})");
    EXPECT_EQ(calls, 1);

    std::promise<Response> image;
    outgoing::image_proxy::handle(Request{"GET", "tidepost-img://localhost/?u=http%3A%2F%2F127.0.0.1%3A1%2Fa.png", {}, {}},
                                  [&](Response r) { image.set_value(std::move(r)); });
    auto img = image.get_future().get();
    EXPECT_EQ(img.status, 502);  // this computer is no image host
    ASSERT_NE(img.header("X-Content-Type-Options"), nullptr);
    // The failure answer carries the header too, not only a fetched picture.
    EXPECT_EQ(*img.header("X-Content-Type-Options"), "nosniff");
}
