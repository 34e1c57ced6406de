/*
 * Checks the loopback HTTP server from two sides: the real program started as a child process, and
 * the server class run inside the test process. Program spawns the child, learns its port from the
 * first line on stdout and waits until start-up answers stop, so its tests can send requests at
 * once. HeadlessServer fills a registry before it starts a server with a 4096-byte body limit, and
 * ScopedHandler lets a test supply the handler behind /api/teams. Requests go through the client
 * library unless the exact bytes matter; those use a plain socket and read until the connection
 * closes. Many checks rest on one convention: 501 for an unknown /api path means that the request
 * passed the transport's checks and reached the API.
 */
#include "desktop/platform/headless/server.hpp"

#include "api/route.hpp"
#include "support/api_state.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tidepost;

namespace {

// Name and value pairs expected on the API's answers as well as on the transport's own, such as
// the 204 to OPTIONS and the 404. A header added to or changed in the server's fixed set has to be
// changed here too.
const char* kFixed[][2] = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
    {"access-control-allow-headers", "*"},
    {"access-control-expose-headers", "Content-Disposition, x-tidepost-login, x-tidepost-starting, x-tidepost-took, x-tidepost-owner"},
    {"cache-control", "no-store"},
};

// Adds the header's name to a failure, since the values alone, "*" for instance, don't tell the
// rows apart.
void expect_fixed_headers(const httplib::Response& r) {
    for (auto& [k, v] : kFixed) EXPECT_EQ(r.get_header_value(k), v) << k;
}

// The whole answer to one request sent as raw bytes.
std::string raw_exchange(int port, const std::string& request) {
    // Failures aren't reported from here: a failed connect or short send gives an empty string,
    // which the caller's check on the answer then rejects.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    // Ten seconds for each receive. When it runs out, recv returns -1, the loop ends and the
    // caller gets the bytes read so far, so a silent server can't hang the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The request has to go out in one send. Nothing is read before that, so a large body is sent
    // in full even if the server has already decided to refuse it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        // Only the end of the connection or an error stops the loop; Content-Length isn't looked
        // at. Callers therefore ask for "Connection: close", or an answer on a kept-alive
        // connection would cost the full timeout.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The whole answer to one GET, as bytes.
std::string raw_get(int port, const std::string& path) {
    // Host has to carry the right port, as the server answers 403 to a request that names another
    // one.
    return raw_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

// The program itself, started headless on a free port (or on `on`) in a
// fresh data folder.
struct Program {
    // Must stay declared before proc: members are built in this order, and options() reads
    // data.path() while proc is being initialised. It also means the folder is destroyed after the
    // process object.
    testsupport::TempDir data{"headless"};
    testsupport::Process proc;
    std::string base;
    int port = 0;

    // Port 0 asks for a free port, so tests can run side by side. The constructor returns once the
    // program answers with something other than 503, or after the second wait has run out.
    explicit Program(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}, int on = 0)
        : proc(testsupport::Process::spawn({testsupport::program_path().string(), "--headless", "--port", std::to_string(on)},
                                           options(env))) {
        // The address line appears once the server listens.
        std::string out;
        // The file is read afresh on each pass and counts only once it holds a newline, so a
        // half-written address is never parsed.
        testsupport::wait_until(
            [&] {
                out = testsupport::read_file(data.path() / "stdout");
                return out.find('\n') != std::string::npos;
            },
            std::chrono::seconds(30));
        // A throw here means ~Program doesn't run; only the members already built are destroyed.
        if (out.find('\n') == std::string::npos) throw std::runtime_error("no address line: " + out);
        base = out.substr(0, out.find('\n'));
        port = std::stoi(base.substr(base.rfind(':') + 1));
        // The server listens before start-up has handed over the state; the
        // page repeats "starting" answers, and so does this helper.
        auto c = client();
        // A failed request counts as not ready, just like a 503. The path has no route, so the
        // probe ends in a 501 and runs no handler.
        testsupport::wait_until(
            [&] {
                auto r = c.Get("/api/no/such/route");
                return r && r->status != 503;
            },
            std::chrono::seconds(30));
    }
    // Runs before the members are destroyed, so the program gets up to ten seconds to end while
    // its data folder still exists. Tests that have already stopped it pass through here as well.
    ~Program() {
        proc.signal(SIGTERM);
        proc.wait_for(std::chrono::seconds(10));
    }
    // Called while the object is still under construction, so it may use data but not proc, base
    // or port.
    testsupport::SpawnOptions options(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
        env.emplace_back("XDG_DATA_HOME", data.path().string());
        // Unless the test names TIDEPOST_TIMING itself, it is passed with no value rather than as
        // empty text, because empty text is enough to turn timing on.
        if (std::none_of(env.begin(), env.end(), [](auto& kv) { return kv.first == "TIDEPOST_TIMING"; }))
            env.emplace_back("TIDEPOST_TIMING", std::nullopt);
        testsupport::SpawnOptions o;
        o.env = std::move(env);
        o.stdout_file = data.path() / "stdout";
        o.stderr_file = data.path() / "stderr";
        return o;
    }
    // Each call makes a new client with connections of its own. It is valid only after port has
    // been set.
    httplib::Client client() const { return httplib::Client("127.0.0.1", port); }
};

}  // namespace

TEST(HeadlessProgram, AnswersTheLocalApiOverLoopback) {
    // an unusable gateway address: the program runs without gateway clients
    Program p({{std::string("TIDEPOST_GATEWAY_URL"), std::string("off")}});
    EXPECT_TRUE(p.base.starts_with("http://127.0.0.1:"));
    EXPECT_GT(p.port, 0);
    auto c = p.client();

    // OPTIONS is answered before any routing: a path that no route knows still gets 204 and the
    // fixed headers, but no owner header.
    auto pre = c.Options("/api/anything/at/all");
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->body, "");
    expect_fixed_headers(*pre);
    EXPECT_FALSE(pre->has_header("x-tidepost-owner"));

    // Outside the local API a GET is the page; anything else is no route.
    auto page = c.Get("/inbox");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<div id=\"root\""), std::string::npos);

    // The same kind of miss has two answers: outside /api the transport says 404 without an owner
    // header, while under /api the API says 501 with one.
    auto missing = c.Post("/x", "", "text/plain");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, R"({"error":"接口不存在"})");
    expect_fixed_headers(*missing);
    EXPECT_FALSE(missing->has_header("x-tidepost-owner"));

    auto unknown = c.Get("/api/no/such/route");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 501);
    EXPECT_EQ(unknown->body, R"({"error":"桌面版暂不支持这个功能"})");
    EXPECT_EQ(unknown->get_header_value("content-type"), "application/json");
    expect_fixed_headers(*unknown);
    // Signed out: the owner header is present and empty (the client library
    // drops empty headers, so read the raw answer).
    auto raw = raw_get(p.port, "/api/no/such/route");
    EXPECT_NE(raw.find("\r\nx-tidepost-owner: \r\n"), std::string::npos) << raw;
    EXPECT_FALSE(unknown->has_header("x-tidepost-took"));  // timing is off

    // With nobody signed in and an empty data folder this route still gives 200, with all its
    // counts at zero. The body is compared as text, so key order matters too.
    auto fixed = c.Get("/api/inbox/suggested-senders");
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->status, 200);
    EXPECT_EQ(fixed->body, R"({"capped":false,"scanned":0,"senderCount":0,"senders":[],"total":0})");

    // Without a gateway the guarded and the per-e-mail requests get its error.
    auto guarded = c.Post("/api/inbox/anything", "{}", "application/json");
    ASSERT_TRUE(guarded);
    EXPECT_EQ(guarded->status, 502);
    EXPECT_EQ(nlohmann::json::parse(guarded->body)["error"], "连不上 tidepost 服务，请检查网络后重试");

    // HEAD goes through the API like GET: a path without an answer there gives 501, not the
    // transport's 404.
    auto head = c.Head("/api/user-scenes");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 501);

    // Stopped here rather than left to ~Program, which ignores the exit status.
    ASSERT_TRUE(p.proc.signal(SIGTERM));
    EXPECT_EQ(p.proc.wait_for(std::chrono::seconds(10)), 0);  // SIGTERM ends it cleanly
}

TEST(HeadlessProgram, RefusesOtherSitesAndForeignHosts) {
    Program p;
    auto c = p.client();
    const std::string own = "http://127.0.0.1:" + std::to_string(p.port);
    // Headers added to one GET, and the status expected for them.
    struct Case {
        httplib::Headers headers;
        int status;
    };
    // The first five rows each break one rule: a foreign host, the wrong port, a foreign origin,
    // the origin "null" and a cross-site fetch. The last two must pass, so they end in the 501 of
    // an unknown route; localhost is as good a host name as 127.0.0.1.
    std::vector<Case> cases = {
        {{{"Host", "evil.example:" + std::to_string(p.port)}}, 403},
        {{{"Host", "127.0.0.1:1"}}, 403},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 501},
        {{{"Host", "localhost:" + std::to_string(p.port)}}, 501},
    };
    for (auto& c2 : cases) {
        auto r = c.Get("/api/nothing", c2.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c2.status) << c2.headers.begin()->first << ": " << c2.headers.begin()->second;
        if (c2.status == 403) {
            EXPECT_EQ(r->body, R"({"error":"只接受本机页面的请求"})");
        }
    }
}

TEST(HeadlessProgram, TimingSwitchAddsTheTookHeader) {
    // The variable is set but empty: being present is what switches timing on, not its value.
    Program p(std::vector<std::pair<std::string, std::optional<std::string>>>{{"TIDEPOST_TIMING", ""}});
    auto c = p.client();
    auto r = c.Get("/api/no/such/route");
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_header("x-tidepost-took"));
    auto took = r->get_header_value("x-tidepost-took");
    EXPECT_FALSE(took.empty());
    // Digits only: no sign, decimal point or unit.
    EXPECT_EQ(took.find_first_not_of("0123456789"), std::string::npos);
    auto missing = c.Post("/x", "", "text/plain");  // the transport's own answers carry no timing
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_header("x-tidepost-took"));
}

// One program per port: a second start on a port in use ends at once and
// says so, the first keeps answering every request, and once the first has
// ended (connections it closed still holding the port) a restart takes the
// port again.
TEST(HeadlessProgram, OneProgramPerPort) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> off = {{"TIDEPOST_GATEWAY_URL", "off"}};
    // The trailing space closes the status code. An empty answer, which raw_get gives when it
    // can't connect, counts as not answered.
    const auto answered = [](int port) { return raw_get(port, "/api/no/such/route").starts_with("HTTP/1.1 501 "); };
    auto first = std::make_unique<Program>(off);
    const int port = first->port;
    // The side that closes first keeps the connection in TIME_WAIT. Making the server do so leaves
    // such connections on its port for the restart below, where a plain bind would be refused.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(answered(port)) << i;  // "Connection: close": the server closes them

    testsupport::TempDir home("headless-second");
    testsupport::SpawnOptions o;
    // A data folder of its own keeps the second program's files and output apart from the first's.
    // Program isn't used here because its constructor throws when no address line comes.
    o.env = {{"XDG_DATA_HOME", home.path().string()}, {"TIDEPOST_GATEWAY_URL", "off"}};
    o.stdout_file = home.path() / "stdout";
    o.stderr_file = home.path() / "stderr";
    auto second = testsupport::Process::spawn({testsupport::program_path().string(), "--headless", "--port", std::to_string(port)}, o);
    // Holds no value if the program is still running after the wait, which would mean that it had
    // not given way.
    const auto ended = second.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(ended) << "a second program serves the port too";
    EXPECT_EQ(*ended, 1);
    const auto said = testsupport::read_file(home.path() / "stderr");
    EXPECT_NE(said.find(fmt::format("端口 {} 已被占用", port)), std::string::npos) << said;
    EXPECT_NE(said.find(fmt::format("port {} is in use", port)), std::string::npos) << said;
    // Readers of stdout, Program among them, take its first line as a working address, so a
    // refused start must leave it empty.
    EXPECT_EQ(testsupport::read_file(home.path() / "stdout"), "") << "no address printed";

    // Repeated because a fault that loses only some of the connections could slip past a single
    // request.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(answered(port)) << "request " << i;

    ASSERT_TRUE(first->proc.signal(SIGTERM));
    ASSERT_EQ(first->proc.wait_for(std::chrono::seconds(10)), 0);
    // The exit was awaited above, so no process listens on the port by now; this only clears up
    // the old data folder before the restart.
    first.reset();
    // A refused port would print no address, and the constructor would throw, which fails the
    // test.
    Program again(off, port);
    EXPECT_EQ(again.port, port);
    EXPECT_TRUE(answered(port));
}

// ---- the server class inside this process ----

class HeadlessServer : public ::testing::Test {
protected:
    // The order matters: the server is built from the registry and the state lives in this folder,
    // so the server, declared last, is destroyed first.
    testsupport::TempDir dir{"headless-server"};
    core::state::Registry registry;
    // Port 0 picks a free port, and 4096 is the largest request body taken, in bytes. The body
    // sizes in the tests below are chosen around that limit.
    desktop::platform::headless::Server server{registry, 0, 4096};

    // The state goes in before the server starts, so these tests need no wait for 503 answers to
    // end. If the start fails, the fatal assertion keeps the test body from running.
    void SetUp() override {
        registry.manage(testsupport::make_state(dir.path()));
        ASSERT_TRUE(server.start());
    }
    httplib::Client client() { return httplib::Client("127.0.0.1", server.port()); }
};

TEST_F(HeadlessServer, MultipartBodiesReachTheHandlerAsSent) {
    // Stands behind /api/teams while h is in scope and sends back what the form parser made of the
    // body, so the test can compare it with what was sent.
    testsupport::ScopedHandler h("account::teams::teams", [](api::Call& c) -> api::http::Result {
        auto form = c.req.form();
        if (!form) return std::unexpected(form.error());
        auto files = form->files("f");
        return api::http::Resp::json({{"multipart", c.req.is_multipart()},
                                      {"to", form->texts("to")},
                                      {"file", files.empty() ? "" : files[0]->bytes},
                                      {"name", files.empty() ? "" : files[0]->file_name}});
    });
    auto c = client();
    // The fields are name, content, file name and content type. An empty file name makes "to" a
    // text field, while "f" is a file whose name isn't ASCII and must come through unchanged.
    httplib::MultipartFormDataItems items = {{"to", "a@x.com", "", ""}, {"f", "file bytes", "报表.txt", "text/plain"}};
    auto r = c.Post("/api/teams", items);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["multipart"], true);
    EXPECT_EQ(j["to"], nlohmann::json::array({"a@x.com"}));
    EXPECT_EQ(j["file"], "file bytes");
    EXPECT_EQ(j["name"], "报表.txt");

    // A forged raw type header from outside does not survive.
    auto forged = c.Post("/api/teams", httplib::Headers{{"X-Tidepost-Raw-Content-Type", "multipart/form-data; boundary=x"}}, "--x--",
                         "text/plain");
    ASSERT_TRUE(forged);
    // The body is the closing line of boundary "x", so it would fit the forged type. The request
    // has to be judged as the text/plain it was sent as.
    EXPECT_EQ(forged->status, 400);
}

TEST_F(HeadlessServer, CapsTheBodyAndServesImagesApart) {
    auto c = client();
    // 8192 bytes is twice the fixture's limit.
    auto big = c.Post("/api/teams", std::string(8192, 'x'), "text/plain");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);

    auto img = c.Get("/tidepost-img/?u=http%3A%2F%2F127.0.0.1%3A1%2Fa.png");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->status, 502);
    EXPECT_FALSE(img->has_header("access-control-allow-origin"));  // the proxy's own answer
    EXPECT_EQ(img->body, "");
}

// The mail's frame has no origin of its own: its image loads come as another
// site's with the origin "null" and reach the image route (the proxy's own answer, here a refused
// address), while everything else another site sends is still refused.
TEST_F(HeadlessServer, TakesTheMailFramesImageLoadsOnTheImageRouteOnly) {
    auto c = client();
    const std::string image = "/tidepost-img/?u=http%3A%2F%2F127.0.0.1%3A1%2Fa.png";
    // One GET: its path, its headers and the status expected.
    struct Case {
        std::string path;
        httplib::Headers headers;
        int status;
    };
    // The three headers a browser sends for an image inside a frame without an origin.
    const httplib::Headers frame = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}, {"Origin", "null"}};
    // On this route 502 means let through and 403 refused. A cross-site request passes only as an
    // image load, with the origin "null" or none, and with the server's own host. The second row
    // shows that the slash before the query is optional, and "/tidepost-imgs/" that a mere prefix
    // isn't enough.
    std::vector<Case> cases = {
        {image, frame, 502},
        {"/tidepost-img?u=http%3A%2F%2F127.0.0.1%3A1%2Fa.png", frame, 502},
        {image, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "empty"}}, 403},
        {image, {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {image, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}, 502},
        {image, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "empty"}, {"Origin", "null"}}, 403},
        {image, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}, {"Origin", "http://evil.example"}}, 403},
        {image, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}, {"Host", "evil.example"}}, 403},
        {"/tidepost-imgs/?u=x", frame, 403},
        {"/api/nothing", frame, 403},
    };
    for (auto& k : cases) {
        // Names the path and destination in a failure, with "-" where the header is absent.
        SCOPED_TRACE(k.path + " " + (k.headers.count("Sec-Fetch-Dest") ? k.headers.find("Sec-Fetch-Dest")->second : "-"));
        auto r = c.Get(k.path, k.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
    }
}

TEST_F(HeadlessServer, APortInUseIsRefusedUntilItsServerStops) {
    const auto port = server.port();
    // Shares the registry but asks for the port that the fixture's server already holds. The body
    // limit is left at its default.
    desktop::platform::headless::Server second(registry, port);
    auto refused = second.start();
    ASSERT_FALSE(refused) << "two servers on one port";
    EXPECT_EQ(refused.error(), fmt::format("端口 {} 已被占用，可能另一个 Tidepost 正在用它 / port {} is in use", port, port));
    // The failed start must not have disturbed the server that was there first.
    auto r = client().Get("/api/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501);
    server.stop();
    // The same number is asked for again, so this works only if stop() has really released the
    // port.
    desktop::platform::headless::Server again(registry, port);
    ASSERT_TRUE(again.start());
    EXPECT_EQ(again.port(), port);
}

TEST_F(HeadlessServer, StopsAndRestartsOnAnotherServer) {
    auto port = server.port();
    server.stop();
    auto c = httplib::Client("127.0.0.1", port);
    // Keeps the expected failure short should the attempt hang instead of being refused.
    c.set_connection_timeout(std::chrono::seconds(1));
    // A result without a response converts to false, so this asserts that nobody answers, not that
    // an error status came back.
    EXPECT_FALSE(c.Get("/api/x"));
    // The registry outlives the stopped server, and its state serves the new one without being
    // managed again.
    desktop::platform::headless::Server again(registry, 0);
    ASSERT_TRUE(again.start());
    auto r = httplib::Client("127.0.0.1", again.port()).Get("/api/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501);
}

// Requests as clients send them: a POST or PUT without a body and without
// Content-Length has an empty body; what the HTTP layer refuses carries the
// error envelope.
TEST_F(HeadlessServer, BodilessRequestsAndTransportErrorsAsTheApiAnswers) {
    // Echoes the body, so an empty one shows up as {"body":""}.
    testsupport::ScopedHandler h("account::teams::teams", [](api::Call& c) -> api::http::Result {
        return api::http::Resp::json({{"body", c.req.body}});
    });
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // Sent as raw bytes so that no Content-Length is added. POST reaches the handler above; PUT
    // goes to a path without a route, where 501 proves that the API answered and the transport did
    // not reject the missing length.
    for (std::string method : {"POST", "PUT"}) {
        SCOPED_TRACE(method);
        auto path = method == "POST" ? "/api/teams" : "/api/nothing";
        auto answer = raw_exchange(server.port(), method + " " + path + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
        if (method == "POST") {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
            EXPECT_TRUE(answer.ends_with(R"({"body":""})")) << answer;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 501 ")) << answer;
            EXPECT_TRUE(answer.ends_with(R"({"error":"桌面版暂不支持这个功能"})")) << answer;
        }
    }
    // The raw request, then the status and the body its answer must end with.
    struct Case {
        std::string request;
        std::string status, body;
    };
    // The first request can't be parsed at all and has no Host, yet gets the JSON envelope. The
    // second declares and sends 9000 bytes against a limit of 4096.
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", "400", R"({"error":"请求格式不对"})"},
        {"POST /api/teams HTTP/1.1\r\n" + host + "Content-Length: 9000\r\nConnection: close\r\n\r\n" +
             std::string(9000, 'x'),
         "413", R"({"error":"请求内容太大"})"},
    };
    for (const auto& c : cases) {
        auto answer = raw_exchange(server.port(), c.request);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status + " ")) << answer;
        EXPECT_NE(answer.find("application/json"), std::string::npos) << answer;
        EXPECT_TRUE(answer.ends_with(c.body)) << answer;
    }
}

// A body sent gzip-coded reaches the handler decoded, and the decoded body
// is held to the body limit: a few bytes on the wire that decode past it
// are answered 413 and never reach the handler.
TEST_F(HeadlessServer, CodedBodiesAreHeldToTheLimitAsDecoded) {
    // Atomic because the handler runs on a server thread while the test reads the count on its
    // own.
    std::atomic<int> seen{0};
    testsupport::ScopedHandler h("account::teams::teams", [&](api::Call& c) -> api::http::Result {
        ++seen;
        return api::http::Resp::json({{"size", c.req.body.size()}});
    });
    auto c = client();
    c.set_compress(true);  // the client sends its bodies gzip-coded
    // Exactly at the limit, which is still allowed.
    auto small = c.Post("/api/teams", std::string(4096, ' '), "application/json");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200) << small->body;
    EXPECT_EQ(small->body, R"({"size":4096})");
    EXPECT_EQ(seen, 1);
    // 4097 is one byte too many once decoded, though that many equal characters shrink to far less
    // than 4096 on the wire, so only the decoded size can refuse it. The other size is 64 MiB.
    for (std::size_t size : {std::size_t{4097}, std::size_t{64} << 20}) {
        SCOPED_TRACE(size);
        auto big = c.Post("/api/teams", std::string(size, ' '), "application/json");
        ASSERT_TRUE(big);
        EXPECT_EQ(big->status, 413);
        EXPECT_EQ(big->body, R"({"error":"请求内容太大"})");
    }
    // Still 1 from the small body, so neither large one got as far as the handler.
    EXPECT_EQ(seen, 1);
}

TEST_F(HeadlessServer, AnswersGoOutUncompressedWhateverTheClientAccepts) {
    // compressing for a client on this machine only costs time: the page's
    // script took seconds of CPU with brotli at its slowest level
    const std::string text(20000, 'a');
    // 20000 equal letters would compress very well, so a server that compresses at all would be
    // likely to do it here. The answer may exceed 4096 bytes because that limit is for request
    // bodies.
    testsupport::ScopedHandler h("account::teams::teams", [&](api::Call&) -> api::http::Result {
        return api::http::Resp::json({{"text", text}});
    });
    // the local API's answer, and the page itself
    const std::tuple<std::string, std::string, std::string> asked[] = {
        {"/api/teams", "content-type: application/json", text},
        {"/inbox", "content-type: text/html", "<div id=\"root\""},
    };
    for (const auto& [path, type, holds] : asked) {
        for (const char* accepts : {"br", "gzip, deflate, br", "gzip"}) {
            // Read raw because the client library could decode a compressed answer before the test
            // sees it.
            const std::string raw = raw_exchange(server.port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                                                    "\r\nAccept-Encoding: " + accepts + "\r\nConnection: close\r\n\r\n");
            const auto head_end = raw.find("\r\n\r\n");
            ASSERT_NE(head_end, std::string::npos) << raw;
            std::string head = raw.substr(0, head_end);
            // Header names may come in any case, so the head is lowered before it is searched; the
            // expected types are written in lower case to match.
            std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
            EXPECT_EQ(head.find("content-encoding"), std::string::npos) << path << " " << accepts << "\n" << head;
            EXPECT_NE(head.find(type), std::string::npos) << head;
            // The search starts after the head, and the text is found only if the body went out as
            // plain bytes.
            EXPECT_NE(raw.find(holds, head_end), std::string::npos) << path << " " << accepts;
        }
    }
}
