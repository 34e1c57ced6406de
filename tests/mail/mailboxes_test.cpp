// The mailboxes routes end to end: connecting against a real Dovecot (IMAP)
// and a real SMTP server, saving through the gateway stand-in's mailbox
// workflows, the progress events to the page and each failure class; the
// list with its signature states, removal, and the sync wake-up.
#include "mail/mailboxes.hpp"

#include "core/rt.hpp"
#include "desktop/platform/headless/shell.hpp"
#include "mail/mailbox_access.hpp"
#include "mail/wire/imap_transport.hpp"
#include "support/api_state.hpp"
#include "support/dovecot.hpp"
#include "support/gateway.hpp"
#include "support/gateway_mailboxes.hpp"
#include "support/mail_space.hpp"
#include "support/ports.hpp"
#include "support/restore.hpp"
#include "support/smtp_sink.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace tidepost::mail::mailboxes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::MailboxWorkflows;

// The order of the classes matters because a server's text can fit several. The second case holds
// both 535 and "timed out" and must come out as auth, or the person would be told to check the
// port when the password is wrong. Upper and lower case do not matter, as "Connection Timed Out"
// and "CERTIFICATE" show. The kind picks only the wording, the detail picks the code.
TEST(Classify, FirstMatchingClassWins) {
    struct Case {
        const char* kind;
        const char* detail;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"imap", "IMAP 登录失败：NO [AUTHENTICATIONFAILED]", "auth", "邮箱认证失败，请检查账号和应用专用密码"},
        {"smtp", "SMTP: 535 5.7.8 but also timed out", "auth", "邮箱认证失败，请检查账号和应用专用密码"},
        {"imap", "read: Connection Timed Out", "timeout",
         "连接IMAP 收信服务器超时，请检查主机和端口；填写无误的话，可能是服务器网络暂时不通，请稍后重试"},
        {"smtp", "解析 SMTP 服务器 x 失败", "dns", "找不到SMTP 发信服务器，请检查主机名"},
        {"imap", "handshake: CERTIFICATE verify failed", "tls", "IMAP 收信服务器的安全连接（TLS）建立失败，请检查端口和加密方式"},
        {"smtp", "connect: Connection refused", "refused", "SMTP 发信服务器拒绝连接或网络不通，请检查主机和端口"},
        // A connect time-out is a time-out, whichever way it is worded.
        {"imap", "连接 IMAP 服务器 x.test:993 超时（3 秒内没有连上）", "timeout",
         "连接IMAP 收信服务器超时，请检查主机和端口；填写无误的话，可能是服务器网络暂时不通，请稍后重试"},
        {"imap", "连不上 IMAP 服务器 x.test:993（3 秒内没有连上）", "timeout",
         "连接IMAP 收信服务器超时，请检查主机和端口；填写无误的话，可能是服务器网络暂时不通，请稍后重试"},
        {"imap", "something else", "other", "无法连接 IMAP 服务，请检查主机、端口和 TLS 设置"},
        {"smtp", "something else", "other", "无法连接 SMTP 发信服务，请检查主机、端口和加密方式"},
    };
    for (const auto& c : cases) {
        auto f = classify(c.kind, c.detail);
        EXPECT_EQ(f.code, c.code) << c.detail;
        EXPECT_EQ(f.message, c.message) << c.detail;
    }
}

TEST(HostProblem, DomainNamesOnly) {
    // A name needs no dot to pass: "x1" is accepted here. This looks at the form only; names that
    // resolve to this computer are covered by the connect tests below.
    for (const char* ok : {"imap.example.com", "mail-1.example.cn", "x1"}) EXPECT_FALSE(host_problem(ok, "IMAP")) << ok;
    // The refused ones are an empty name, this computer by name and by address, characters that a
    // host name cannot have, and 254 letters, more than the 253 a domain name may hold.
    for (std::string bad : {std::string(""), std::string("localhost"), std::string("127.0.0.1"), std::string("a_b.com"),
                            std::string("a:b.com"), std::string(254, 'a')})
        EXPECT_EQ(host_problem(bad, "SMTP"), "请输入有效的 SMTP 域名，不支持直接填写 IP 或 localhost") << bad;
}

// ---------------------------------------------------------------------------

class Mailboxes : public ::testing::Test {
protected:
    // Both servers are started once and shared by the tests of this suite. release() hands them to
    // the static pointers, so TearDownTestSuite has to delete them. A user added to the shared
    // Dovecot stays there for later tests; use a new address for each.
    static void SetUpTestSuite() {
        (void)testsupport::log_text();
        imap_server = testsupport::Dovecot::start().release();
        smtp_server = testsupport::SmtpSink::start().release();
    }
    static void TearDownTestSuite() {
        delete imap_server;
        delete smtp_server;
    }
    // The sign-in comes first because the routes work in the signed-in space. With the shell set
    // as the app, progress events reach the subscriber, which stores each as the event name, a
    // blank and the payload. The lock lets events arrive on another thread than the one that reads
    // them.
    void SetUp() override {
        testsupport::sign_in_to(world, space);
        state.app = shell;
        shell->subscribe([this](const std::string& event, const std::string& payload) {
            std::lock_guard lock(events_mu);
            events.push_back(event + " " + payload);
        });
    }

    // A request that connects when email and password are right. It leaves out secure and
    // smtpSecurity, so tests built on it also rely on their defaults, which are TLS for both
    // servers. The progressId is what lets the stages be seen.
    json body(const std::string& email, const std::string& password) const {
        return {{"email", email},
                {"host", imap_server->host()},
                {"port", imap_server->imaps_port()},
                {"password", password},
                {"smtpHost", smtp_server->host()},
                {"smtpPort", smtp_server->port()},
                {"progressId", "p-1"}};
    }
    // Calls the route function directly, without an HTTP server between. A JSON string is sent as
    // its bare text instead of being dumped, which is how a test can send a body that is not JSON,
    // such as a lone "{".
    api::http::Result post(const json& b) {
        api::http::Req req;
        req.method = "POST";
        req.body = b.is_string() ? b.get<std::string>() : b.dump();
        return connect_imap(state, req);
    }
    // Picks the stage out of each progress event in order of arrival. The searched text is 9
    // characters long, so p + 9 is the start of the value and the next quote is its end. The
    // events are cleared on the way out: a second call sees only what came since the first, so a
    // test that loops over cases must call this once per case.
    std::vector<std::string> stages() {
        std::lock_guard lock(events_mu);
        std::vector<std::string> out;
        for (const auto& e : events) {
            auto p = e.find("\"stage\":\"");
            if (e.starts_with("tidepost:mailbox-connect-progress") && p != std::string::npos)
                out.push_back(e.substr(p + 9, e.find('"', p + 9) - p - 9));
        }
        events.clear();
        return out;
    }
    // Gives -1 when the query fails or yields NULL, so that a broken query cannot pass for a count
    // of 0.
    std::int64_t count(const std::string& sql) {
        auto conn = state.db.conn();
        auto r = conn->scalar(sql);
        return r && *r ? **r : -1;
    }

    static inline testsupport::Dovecot* imap_server = nullptr;
    static inline testsupport::SmtpSink* smtp_server = nullptr;
    testsupport::SignedInWorld world;
    // Declaration order matters from here on: gateway, dir and state refer into world, and
    // workflows is built from gateway and space, so those must be declared before it.
    testsupport::Gateway& gateway = world.gw;
    testsupport::SpaceSpec space;
    MailboxWorkflows workflows{gateway, space.organization_id, "personal-unused"};
    testsupport::TempDir& dir = world.dir;
    core::state::AppState& state = world.state;
    std::shared_ptr<desktop::platform::headless::Shell> shell = std::make_shared<desktop::platform::headless::Shell>(std::vector<std::string>{"tidepost"});
    std::mutex events_mu;
    std::vector<std::string> events;
};

TEST_F(Mailboxes, ConnectChecksBothServersSavesSealedAndMirrorsLocally) {
    auto b = body("  Alice@Tidepost.TEST ", "alice-pass");
    // A port may come as text with blanks and a plus sign; it is saved as a plain number, as the
    // settings compared below show.
    b["port"] = fmt::format(" +{} ", imap_server->imaps_port());
    b["smtpSecurity"] = nullptr;  // null counts as absent: TLS from the first byte
    auto r = post(b);
    ASSERT_TRUE(r) << r.error().message;
    auto answer = r->as_json()->value;
    // The id is not known beforehand, so it is taken from the answer and the rest is compared
    // whole.
    auto id = answer["mailboxId"].get<std::string>();
    EXPECT_EQ(answer, (json{{"connected", true}, {"email", "alice@tidepost.test"}, {"mailboxId", id},
                            {"team", {{"id", space.team_id}, {"name", "Sales"}}}}));
    EXPECT_EQ(stages(), (std::vector<std::string>{"imap", "smtp", "save"}));

    auto rows = gateway.rows("mailbox_connections");
    ASSERT_EQ(rows.size(), 1u);
    // the address as typed is the login; the lower-cased one is the mailbox
    EXPECT_EQ(rows[0]["settings"], (json{{"host", imap_server->host()}, {"port", imap_server->imaps_port()}, {"secure", true},
                                         {"smtpHost", smtp_server->host()}, {"smtpPort", smtp_server->port()},
                                         {"smtpSecurity", "tls"}, {"login", "Alice@Tidepost.TEST"}}));
    EXPECT_EQ(rows[0]["email"], "alice@tidepost.test");
    // The password can be opened again from what was saved, yet its plain text is in none of the
    // request bodies the gateway logged.
    EXPECT_EQ(workflows.password(id), "alice-pass");
    for (const auto& logged : gateway.log()) EXPECT_EQ(logged.body.find("alice-pass"), std::string::npos) << logged.path;
    // The local row must meet every condition at once: right id, connected, linked to the server,
    // in the team, and without the password in its settings. Only then is the count 1.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM mailbox_connections WHERE id = '{}' AND status = 'connected' "
                                "AND server_linked = 1 AND team_id = '{}' AND settings NOT LIKE '%alice-pass%'",
                                id, space.team_id)),
              1);
    // The refresh after the connect fills the cache, then wakes the sync.
    ASSERT_TRUE(state.sync_wake->wait_for(20s));
    // Read only after the wake-up has come; before that the refresh may still be running and the
    // cache may lack the mailbox.
    auto cached = state.mailboxes->get(id);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->password, "alice-pass");
    // every later connection logs in as typed, the lower-cased address as its second try
    auto login = cached->access()->settings.imap(cached->email, cached->password.value_or(""));
    EXPECT_EQ(login.username, "Alice@Tidepost.TEST");
    EXPECT_EQ(login.login_fallback, "alice@tidepost.test");

    // Saved again without a password: same servers take the saved one;
    // another SMTP port needs the password again.
    b["password"] = "";
    // An empty password in the request means "use the saved one", and that holds only while the
    // servers are unchanged.
    ASSERT_TRUE(post(b)) << "re-save with the saved password";
    b["smtpPort"] = 2525;
    auto refused = post(b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "改了服务器地址或端口，需要重新输入邮箱密码或应用专用密码");
    // The changed SMTP port is still in the request, yet the text is now the one for a new
    // mailbox: an address without a saved password is told so, whatever the servers are.
    b["email"] = "nobody@tidepost.test";
    EXPECT_EQ(post(b).error().message, "新邮箱需要输入邮箱密码或应用专用密码");
}

// A password is taken byte for byte: one that ends in a blank logs in and
// is saved as it is.
TEST_F(Mailboxes, APasswordEndingInABlankIsKeptWhole) {
    // The password has a blank at both ends, unlike the address, whose blanks are trimmed.
    // Trimming either end would make the login fail.
    const std::string user = "trail@tidepost.test", password = " trail-pass ";
    imap_server->add_user({user, password});
    // This test needs its own SMTP server because the shared one does not know this user.
    auto smtp = testsupport::SmtpSink::start({.user = user, .password = password});
    auto b = body(user, password);
    b["smtpHost"] = smtp->host();
    b["smtpPort"] = smtp->port();
    auto r = post(b);
    ASSERT_TRUE(r) << r.error().message;
    const auto id = r->as_json()->value["mailboxId"].get<std::string>();
    EXPECT_EQ(workflows.password(id), password);
    // The login is saved only if it differs from the lower-cased address.
    EXPECT_EQ(gateway.rows("mailbox_connections")[0]["settings"].contains("login"), false);  // typed in lower case
}

// A host the person starting the program lists in TIDEPOST_LOCAL_MAIL_HOSTS
// passes the connect route's host rule, "localhost" too (the demo's
// servers), and the mailbox connects; unlisted, "localhost" is refused
// before anything is dialled. The SMTP sink takes any user of its Dovecot.
TEST_F(Mailboxes, ALocalHostListedByThePersonConnects) {
    // The transport settings belong to the whole process. The guard puts the old ones back when
    // the test ends, also after a failed ASSERT, so the local host does not stay listed for other
    // tests.
    auto kept = testsupport::restore(mail::wire::imap::transport, mail::wire::imap::set_transport);
    auto local = testsupport::Dovecot::start({.host = "localhost", .users = {{"local@tidepost.test", "local-pass"}}});
    auto sink = testsupport::SmtpSink::start({.host = "localhost", .users_folder = local->users_folder()});
    // Added after the SMTP server has started; the second connect below passes only if that server
    // finds users who came later.
    local->add_user({"later@tidepost.test", "later-pass"});
    // Starts from the current transport and changes only the host list, leaving the other settings
    // as they are.
    auto listed = [](bool on) {
        auto t = mail::wire::imap::transport();
        if (on) t.local_hosts.insert("localhost");
        else t.local_hosts.erase("localhost");
        mail::wire::imap::set_transport(t);
    };
    // "LocalHost" is matched against the listed "localhost", so the list is compared without
    // regard to case. There is no progressId either: a connect works without one.
    json b = {{"email", "local@tidepost.test"}, {"host", "LocalHost"}, {"port", local->imaps_port()}, {"password", "local-pass"},
              {"smtpHost", "localhost"}, {"smtpPort", sink->port()}};
    // Taken off the list explicitly, so the refusal does not depend on the environment the tests
    // run in.
    listed(false);
    auto refused = post(b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "请输入有效的 IMAP 域名，不支持直接填写 IP 或 localhost");
    EXPECT_TRUE(gateway.rows("mailbox_connections").empty());
    listed(true);
    auto r = post(b);
    ASSERT_TRUE(r) << r.error().message;
    b["email"] = "later@tidepost.test";
    b["password"] = "later-pass";
    auto second = post(b);
    ASSERT_TRUE(second) << second.error().message;
    // Two mailboxes on the same servers stay two rows, because the address tells them apart.
    EXPECT_EQ(gateway.rows("mailbox_connections").size(), 2u);
    // an address is still refused, listed or not
    b["host"] = "127.0.0.1";
    EXPECT_EQ(post(b).error().message, "请输入有效的 IMAP 域名，不支持直接填写 IP 或 localhost");
}

TEST_F(Mailboxes, EachFailureClassStopsAtItsServer) {
    // A port nobody listens on, and one that takes connections but never speaks.
    const auto refused_port = testsupport::refusing_port();
    // Lives until the test ends, which keeps its port open while the cases run.
    testsupport::SilentListener silent;
    const auto silent_port = silent.port();

    const auto kept = testsupport::restore(mail::wire::imap::transport, mail::wire::imap::set_transport);
    auto t = mail::wire::imap::transport();
    // Only one made-up name fails to resolve, so the case needs no real DNS failure. The resolver
    // in place before is copied into inner first, and the other names still go to it, or to the
    // system's resolver if none was set.
    t.resolve = [inner = t.resolve](const std::string& host, std::uint16_t port)
        -> std::expected<std::vector<mail::wire::imap::SocketAddress>, std::string> {
        if (host == "missing.tidepost.test") return std::unexpected(std::string("Name or service not known"));
        return inner ? inner(host, port) : mail::wire::imap::system_resolve(host, port);
    };

    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* message;
        // The stages tell which server ended the attempt: only "imap" means that SMTP was not
        // tried, "imap" and "smtp" that IMAP had passed. "save" is in none of them.
        std::vector<std::string> stages;
        // the silent server is given up on after a second; the others have
        // the time a loaded machine may need for a real answer
        std::chrono::seconds io_timeout = 20s;
    };
    // Two cases depend on the fixture. The plain port fails because the request defaults to TLS
    // from the first byte. Bob has an account on the shared Dovecot but not on the SMTP server, so
    // his login gets past IMAP and fails one stage later with the same text as a wrong password.
    const std::vector<Case> cases = {
        {"wrong password", [](json& b) { b["password"] = "wrong"; }, "邮箱认证失败，请检查账号和应用专用密码", {"imap"}},
        {"unknown host", [](json& b) { b["host"] = "missing.tidepost.test"; }, "找不到IMAP 收信服务器，请检查主机名", {"imap"}},
        {"nobody listens", [&](json& b) { b["port"] = refused_port; },
         "IMAP 收信服务器拒绝连接或网络不通，请检查主机和端口", {"imap"}},
        {"TLS on a plain port", [](json& b) { b["port"] = imap_server->imap_port(); },
         "IMAP 收信服务器的安全连接（TLS）建立失败，请检查端口和加密方式", {"imap"}},
        {"server never answers", [&](json& b) { b["port"] = silent_port; },
         "连接IMAP 收信服务器超时，请检查主机和端口；填写无误的话，可能是服务器网络暂时不通，请稍后重试", {"imap"}, 1s},
        {"SMTP refuses the login", [](json& b) { b["email"] = "bob@tidepost.test"; b["password"] = "bob-pass"; },
         "邮箱认证失败，请检查账号和应用专用密码", {"imap", "smtp"}},
        {"SMTP nobody listens", [&](json& b) { b["smtpPort"] = refused_port; },
         "SMTP 发信服务器拒绝连接或网络不通，请检查主机和端口", {"imap", "smtp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // t is a local copy, so the new time-out and the resolver above take effect only through
        // set_transport.
        t.io_timeout = c.io_timeout;
        mail::wire::imap::set_transport(t);
        auto b = body("alice@tidepost.test", "alice-pass");
        c.change(b);
        auto r = post(b);
        ASSERT_FALSE(r);
        // A failure at a mail server is answered with 502, whatever its class; a bad request gets
        // 400 in the test below.
        EXPECT_EQ(r.error().status, 502);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(stages(), c.stages);
    }
    // Checked once after the loop for all cases together: no row was saved and the save workflow
    // was not even called.
    EXPECT_TRUE(gateway.rows("mailbox_connections").empty());
    EXPECT_TRUE(gateway.log_for(gateway.workflow_path("desktop-mailbox-save")).empty());
}

TEST_F(Mailboxes, BadRequestsAndRolesAreRefusedBeforeAnyCheck) {
    struct Case {
        const char* name;
        json body;
        const char* message;
    };
    auto b = body("alice@tidepost.test", "alice-pass");
    // Works on a copy, so b stays a valid request and can be used again for the member below.
    auto with = [&](const char* key, json v) {
        auto c = b;
        c[key] = std::move(v);
        return c;
    };
    const std::vector<Case> cases = {
        {"not JSON", json("{"), "请输入有效的邮箱地址"},
        {"secure as text", with("secure", "yes"), "请输入有效的邮箱地址"},
        {"address without domain dot", with("email", "a@b"), "请输入有效的邮箱地址"},
        {"address with a blank", with("email", "a b@c.d"), "请输入有效的邮箱地址"},
        {"address starting with @", with("email", "@c.d"), "请输入有效的邮箱地址"},
        {"IP host", with("host", "127.0.0.1"), "请输入有效的 IMAP 域名，不支持直接填写 IP 或 localhost"},
        // Names that pass the form check but resolve to this computer.
        {"hexadecimal loopback", with("host", "0x7f000001"), "请输入有效的 IMAP 域名，不支持直接填写 IP 或 localhost"},
        {"SMTP hexadecimal loopback", with("smtpHost", "0x7f000001"), "请输入有效的 SMTP 域名，不支持直接填写 IP 或 localhost"},
        {"port 0", with("port", 0), "IMAP 端口无效"},
        {"SMTP localhost", with("smtpHost", "LOCALHOST"), "请输入有效的 SMTP 域名，不支持直接填写 IP 或 localhost"},
        {"SMTP port true", with("smtpPort", true), "SMTP 端口无效"},
    };
    for (const auto& c : cases) {
        auto r = post(c.body);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().status, 400) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // A progress id over 64 bytes sends nothing, yet the connect goes on.
    auto quiet = with("progressId", std::string(65, 'x'));
    // The wrong password makes this connect end at the IMAP login, so nothing is saved.
    quiet["password"] = "wrong";
    EXPECT_FALSE(post(quiet));
    // Nothing has cleared the events since the test began, so the empty list also proves that none
    // of the refused requests above reported a stage.
    EXPECT_TRUE(stages().empty());

    // The role takes effect only by entering the space again. The log is cleared next, so that
    // what is found in it below can come only from the member's request.
    space.role = "member";
    testsupport::enter(state, space);
    gateway.clear_log();
    auto member = post(b);
    ASSERT_FALSE(member);
    EXPECT_EQ(member.error().status, 403);
    EXPECT_EQ(member.error().message, "只有团队管理者可以接入邮箱");
    // The member is turned away before saved credentials are asked for, with a request that is
    // otherwise valid.
    EXPECT_TRUE(gateway.log_for(gateway.workflow_path("desktop-mailbox-credentials")).empty());
}

TEST_F(Mailboxes, ListShowsTheSpaceWithSignatureStates) {
    auto settings = MailboxWorkflows::settings("imap.example.test", 993);
    workflows.add({{"id", "11111111-0000-4000-8000-000000000001"}, {"team_id", space.team_id}, {"email", "A@Example.test"},
                   {"status", "connected"}, {"settings", settings}, {"created_at", "2024-01-01T00:00:00.000Z"}}, "pw");
    // Created a month after the first, so it has to be listed before it. It is paused, which does
    // not keep it out of the list. The third mailbox belongs to another team and must be missing,
    // which leaves two.
    workflows.add({{"id", "11111111-0000-4000-8000-000000000002"}, {"team_id", space.team_id}, {"email", "b@example.test"},
                   {"status", "paused"}, {"settings", settings}, {"created_at", "2024-02-01T00:00:00.000Z"}}, "pw");
    workflows.add({{"id", "11111111-0000-4000-8000-000000000003"}, {"team_id", "other-team"}, {"email", "c@example.test"},
                   {"status", "connected"}, {"settings", settings}}, "pw");
    gateway.seed("mailbox_signatures", {{{"id", "sig-1"}, {"organization_id", space.organization_id}, {"mailbox_email", "a@example.test"},
                                         {"html", "<p>Ann</p>"}, {"deleted_at", nullptr}}});

    auto r = list(state);
    ASSERT_TRUE(r) << r.error().message;
    auto v = r->as_json()->value;
    ASSERT_EQ(v["mailboxes"].size(), 2u);
    EXPECT_EQ(v["mailboxes"][0]["email"], "b@example.test");  // newest first
    EXPECT_EQ(v["mailboxes"][0]["has_signature"], false);
    EXPECT_EQ(v["mailboxes"][1]["has_signature"], true);
    EXPECT_EQ(v["canManageTeam"], true);
    EXPECT_EQ(v["connectChains"].size(), 1u);
    EXPECT_EQ(v["currentTeam"], (json{{"id", space.team_id}, {"name", "Sales"}, {"team_type", "general"}, {"space_kind", "team"}}));

    // When the signatures cannot be read the list is still answered, but has_signature becomes
    // null. That means unknown, and differs from the false this same mailbox had above.
    gateway.inject(testsupport::Fault::status(gateway.table_path("mailbox_signatures"), 500, json::object()));
    auto failed = list(state);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->as_json()->value["mailboxes"][0]["has_signature"].is_null());
}

TEST_F(Mailboxes, RemoveDeletesOnTheServerAndHereThenRefreshes) {
    const std::string id = "11111111-0000-4000-8000-000000000001";
    workflows.add({{"id", id}, {"team_id", space.team_id}, {"email", "a@example.test"}, {"status", "connected"},
                   {"settings", MailboxWorkflows::settings("imap.example.test", 993)}}, "pw");
    // Brings the mailbox into the local table and the cache first; otherwise the checks after the
    // removal would pass on empty ones.
    ASSERT_TRUE(mail::mailbox_access::refresh(state));
    {
        auto conn = state.db.conn();
        // A message that belongs to the mailbox, to show that removal takes the local mail along.
        // The block ends the use of the connection before the route runs.
        ASSERT_TRUE(conn->execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at) "
                                  "VALUES ('m1', ?1, 'INBOX', 1, 1, 'x', 'x')", id));
    }
    api::http::Req req;
    req.method = "DELETE";
    EXPECT_EQ(remove(state, req).error().message, "缺少邮箱 ID");
    // An id that is not a UUID is answered like a mailbox that does not exist, with 404, while a
    // missing id has its own message.
    req.query_params["mailboxId"] = "not-a-uuid";
    EXPECT_EQ(remove(state, req).error().status, 404);
    req.query_params["mailboxId"] = id;
    auto r = remove(state, req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->as_json()->value, (json{{"labelsRemoved", 0}, {"success", true}}));
    EXPECT_TRUE(gateway.rows("mailbox_connections").empty());
    EXPECT_EQ(count("SELECT count(*) FROM mailbox_connections"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM email_messages"), 0);
    EXPECT_FALSE(state.mailboxes->get(id));
    EXPECT_TRUE(state.sync_wake->wait_for(20s));
}

TEST_F(Mailboxes, SyncNowWakesTheLoopEvenSignedOut) {
    // A state of its own, in its own folder, in which nobody has signed in; the fixture's state is
    // signed in by SetUp.
    std::filesystem::create_directories(dir.path() / "other");
    auto signed_out = testsupport::make_state(dir.path() / "other");
    auto r = sync_now(signed_out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_json()->value, (json{{"success", true}}));
    // A wait of 0 ms succeeds only if the wake-up is already pending. It also shows that a wake-up
    // sent while nobody waits is kept, not lost.
    EXPECT_TRUE(signed_out.sync_wake->wait_for(0ms));
}

}  // namespace
}  // namespace tidepost::mail::mailboxes
