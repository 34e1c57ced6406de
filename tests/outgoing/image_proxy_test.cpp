// The mail image proxy: which scheme requests it takes, fetches from a
// loopback server that only an injected address policy lets it reach, and
// the default policy, which refuses this computer however its address is
// spelt, and the program's own sockets even by a name listed as local,
// also behind a redirect.
#include "outgoing/image_proxy.hpp"

#include "mail/wire/html.hpp"
#include "mail/wire/imap_transport.hpp"
#include "support/logs.hpp"
#include "support/process.hpp"
#include "support/restore.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace tidepost::outgoing::image_proxy {
namespace {

using namespace std::chrono_literals;

// Pins how the address is read out of the query of a scheme request, and that whatever cannot be
// used gives nullopt instead of a partial address.
TEST(ImageProxyRequest, TakesTheFirstHttpAddress) {
    struct Case {
        std::string uri;
        std::optional<std::string> address;
    };
    // In the first row the percent codes are decoded and "+" becomes a space, which is written
    // back as %20. The second shows an unencoded value: the scheme is lowered while the host keeps
    // its case. In the third, "v" is passed over and the first of two "u" values wins. The rest
    // give nothing: no value, an empty one, no URL, a scheme other than http, no host, or a
    // request that is no URL itself.
    const std::vector<Case> cases = {
        {"tidepost-img://localhost/?u=http%3A%2F%2Fx.test%2Fa+b.png", "http://x.test/a%20b.png"},
        {"tidepost-img://localhost/?u=HTTP://X.test/a.png", "http://X.test/a.png"},
        {"tidepost-img://localhost/?v=1&u=http%3A%2F%2Fa.test%2F&u=http%3A%2F%2Fb.test%2F", "http://a.test/"},
        {"tidepost-img://localhost/", std::nullopt},
        {"tidepost-img://localhost/?u=", std::nullopt},
        {"tidepost-img://localhost/?u=not%20a%20url", std::nullopt},
        {"tidepost-img://localhost/?u=https%3A%2F%2Fx.test%2Fa.png", std::nullopt},
        {"tidepost-img://localhost/?u=data%3Aimage%2Fpng%3Bbase64%2CAA%3D%3D", std::nullopt},
        {"tidepost-img://localhost/?u=ftp%3A%2F%2Fx.test%2Fa.png", std::nullopt},
        {"tidepost-img://localhost/?u=http%3A%2F%2F", std::nullopt},
        {"not a url ?u=http%3A%2F%2Fx.test%2F", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(requested_address(c.uri), c.address) << c.uri;
    // what the display profile writes reads back to the address it was given
    const std::string odd = "http://x.test/a b&c=\xE4\xBD\xA0.png";
    // The "&" in the address must be encoded by proxied(), or it would end the "u" value early. It
    // comes back plain, the space as %20 and the three bytes of the CJK character as %e4%bd%a0.
    auto back = requested_address(mail::wire::html::proxied(odd));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "http://x.test/a%20b&c=%e4%bd%a0.png");
    // A second trip must change nothing: were "%" encoded once too often, %20 would come back as
    // %2520.
    EXPECT_EQ(requested_address(mail::wire::html::proxied(*back)), back);
    EXPECT_EQ(status(400).body, "");
}

// Letter case, parameters and even a tab are kept, while a byte outside ASCII or the DEL character
// empties the whole value. The empty value then fails is_image, so such a type cannot pass as an
// image.
TEST(ImageProxyRequest, ContentTypesPassAsReceived) {
    EXPECT_EQ(passed_content_type("Image/PNG; charset=x"), "Image/PNG; charset=x");
    EXPECT_EQ(passed_content_type("image/png;\tq=1"), "image/png;\tq=1");
    EXPECT_EQ(passed_content_type("image/p\xC3\xA9ng"), "");
    EXPECT_EQ(passed_content_type(std::string("image/png\x7F", 10)), "");
    EXPECT_TRUE(is_image("IMAGE/gif"));
    EXPECT_FALSE(is_image("text/html"));
    EXPECT_FALSE(is_image(""));
}

// A loopback image server.
class Upstream : public ::testing::Test {
protected:
    // The routes are registered before the listening thread starts, so no request can meet a
    // half-built server.
    void SetUp() override {
        server.Get("/logo.png", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("\x89PNG-bytes", 10), "Image/PNG; charset=x");
        });
        server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("gone", "image/png");
        });
        server.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("<p>hi</p>", "text/html"); });
        // One byte more than 10 MiB: 10 * 1,048,576 + 1 = 10,485,761, so this body is the smallest
        // that crosses that size.
        server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string((10u << 20) + 1, 'x'), "image/png");
        });
        // Waits up to 100 * 20 ms = 2 s, well past the limit the stall test sets. Checking the
        // flag on each turn lets TearDown finish without sitting out the rest.
        server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 100 && !stopping; ++i) std::this_thread::sleep_for(20ms);
            res.set_content("late", "image/png");
        });
        server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/a.png"); });
        server.Get("/to-logo", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/logo.png"); });
        server.Get("/to-self", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://2130706433:" + std::to_string(port) + "/logo.png");
        });
        // noted before the answer goes out (a logger runs after it)
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            // Handlers run on the server's threads while the test reads the list on its own, so
            // both sides take the lock. Returning Unhandled lets the request go on to its normal
            // route.
            std::lock_guard lock(mu);
            paths.push_back(req.path);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Binding here, not in the thread, means the port is known before any test builds an
        // address from it. The loop below then waits until the server really runs, so neither a
        // request nor stop() can come too early.
        port = static_cast<std::uint16_t>(server.bind_to_any_port("127.0.0.1"));
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    // The flag goes up first to release a handler still in /stall. stop() then makes
    // listen_after_bind return, and the join has to follow because destroying a joinable
    // std::thread ends the process.
    void TearDown() override {
        stopping = true;
        server.stop();
        thread.join();
    }

    // Wraps the address the way displayed mail does and hands it straight to serve(), so each
    // fetch covers both the encoding and the reading of the request.
    api::http::Response get(const std::string& address) {
        return serve(api::http::Request{"GET", mail::wire::html::proxied(address), {}, {}});
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return paths;
    }
    // lets the proxy reach loopback, for this test only
    testsupport::Restore admit_loopback(std::chrono::milliseconds limit = 20s) {
        // The policy is shared by the whole process, so the earlier one is captured and put back
        // by the returned guard. Callers must keep that guard in a variable for as long as they
        // fetch.
        auto kept = policy();
        set_policy(Policy{[](std::string_view, const sockaddr*, socklen_t) { return true; }, limit});
        return testsupport::Restore([kept] { set_policy(kept); });
    }

    httplib::Server server;
    std::uint16_t port = 0;
    std::thread thread;
    // Written by the test thread and read inside the /stall handler, hence atomic.
    std::atomic<bool> stopping{false};
    std::mutex mu;
    std::vector<std::string> paths;
};

TEST_F(Upstream, FetchesWhatAnInjectedPolicyAdmits) {
    auto admitted = admit_loopback();
    auto ok = get(url("/logo.png"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, std::string("\x89PNG-bytes", 10));
    // The header is asserted to exist before it is dereferenced. Its value keeps the upstream's
    // spelling, while the three headers after it are absent from the upstream handler and so come
    // from the proxy.
    ASSERT_TRUE(ok.header("Content-Type"));
    EXPECT_EQ(*ok.header("Content-Type"), "Image/PNG; charset=x");
    EXPECT_EQ(*ok.header("Cache-Control"), "max-age=86400");
    EXPECT_EQ(*ok.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(*ok.header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(get(url("/to-logo")).status, 200);

    struct Case {
        std::string path, logged;
    };
    // Each path fails for a different reason, yet the caller gets the same empty 502; the cause
    // shows in the log alone. /missing is labelled image/png on purpose, so its refusal must come
    // from the 404 and not from the type.
    for (const auto& c : std::vector<Case>{{"/missing", "HTTP 404"},
                                           {"/page", "回的不是图片（text/html）"},
                                           {"/huge", "响应体超过"},
                                           {"/to-ftp", "重定向到了不支持的地址：ftp://127.0.0.1/a.png"}}) {
        SCOPED_TRACE(c.path);
        // Has to exist before the fetch, since it is the log text from here on that is searched.
        testsupport::LogSince log;
        auto r = get(url(c.path));
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(*r.header("X-Content-Type-Options"), "nosniff");
        EXPECT_NE(log.text().find("[IMAGE] 取 127.0.0.1 的邮件图片失败：" + c.logged), std::string::npos) << log.text();
    }
}

TEST_F(Upstream, AStallEndsAtTheTimeLimit) {
    // 300 ms against a handler that takes about 2 s: if the limit were not applied, "late" would
    // arrive as a valid image with status 200.
    auto admitted = admit_loopback(300ms);
    EXPECT_EQ(get(url("/stall")).status, 502);
}

TEST_F(Upstream, TheDefaultPolicyRefusesThisComputerInEverySpelling) {
    const auto p = std::to_string(port);
    for (const std::string host : {"127.0.0.1", "2130706433", "0x7f000001", "127.1", "[::ffff:127.0.0.1]", "[::1]", "0"}) {
        SCOPED_TRACE(host);
        testsupport::LogSince log;
        auto r = get("http://" + host + ":" + p + "/logo.png");
        EXPECT_EQ(r.status, 502);
        EXPECT_NE(log.text().find("指向本机或内网地址"), std::string::npos) << log.text();
    }
    EXPECT_TRUE(seen().empty());
}

// An image server of another program on this computer, as the demo runs
// one: /logo.png, and /to?u=ADDRESS redirects there.
class OtherProgram {
public:
    explicit OtherProgram(const std::filesystem::path& folder) {
        // Port 0 lets the system choose a free port, which the script prints as its first line.
        // The flush is needed because Python buffers output that goes to a file and serve_forever
        // never returns to empty the buffer. Any path but /logo.png is answered with a redirect to
        // its "u" value.
        const std::string script = R"(
import http.server, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        if u.path == "/logo.png":
            self.send_response(200); self.send_header("Content-Type", "image/png"); self.end_headers()
            self.wfile.write(b"\x89PNG-other")
        else:
            self.send_response(302); self.send_header("Location", urllib.parse.parse_qs(u.query)["u"][0]); self.end_headers()
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";
        proc_.emplace(testsupport::Process::spawn({"/usr/bin/python3", "-c", script}, {.stdout_file = folder / "images.out"}));
        port_ = testsupport::first_line(folder / "images.out");
    }
    // Uses the name and not the number, because it is the name that the test lists as local.
    std::string url(std::string_view path) const { return "http://localhost:" + port_ + std::string(path); }

private:
    std::optional<testsupport::Process> proc_;
    std::string port_;
};

// A host named as local (the demo names "localhost") reaches another
// program on this computer, never this one: not by that name, and not by
// a redirect to this computer's number.
TEST_F(Upstream, ALocalHostNeverReachesTheProgramItself) {
    // The transport settings are process-wide, so they are saved and restored around the test. The
    // edited copy differs in local_hosts alone.
    auto kept = mail::wire::imap::transport();
    testsupport::Restore back([kept] { mail::wire::imap::set_transport(kept); });
    auto local = kept;
    local.local_hosts = {"localhost"};
    mail::wire::imap::set_transport(local);
    testsupport::TempDir dir("tidepost-images");
    OtherProgram other(dir.path());

    const auto p = std::to_string(port);
    // This fetch must succeed first: it proves that the listed name opens the way to another
    // program, so the refusals below cannot be blamed on "localhost" being barred altogether.
    auto fetched = get(other.url("/logo.png"));
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "\x89PNG-other");
    // The three ways back to this program: directly by the listed name, by a redirect to that
    // name, and by a redirect to the numeric form, which is not listed. The last two start at the
    // admitted server, so the check has to be repeated for the redirect target.
    for (const std::string& address : {"http://localhost:" + p + "/logo.png", other.url("/to?u=http://localhost:" + p + "/logo.png"),
                                      other.url("/to?u=http://2130706433:" + p + "/logo.png")}) {
        SCOPED_TRACE(address);
        testsupport::LogSince log;
        EXPECT_EQ(get(address).status, 502);
        EXPECT_NE(log.text().find("指向本机或内网地址"), std::string::npos) << log.text();
    }
    EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace tidepost::outgoing::image_proxy
