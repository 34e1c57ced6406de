// Mailbox settings, the server's mailbox record and the mailbox cache.
#include "mail/mailbox.hpp"

#include <gtest/gtest.h>

namespace tidepost::mail {
namespace {

using nlohmann::json;

// The "extra" member is unknown to the settings and must not stop them from being read. It is
// missing from the text expected of to_value(), so unknown members are dropped rather than carried
// along.
json full_settings() {
    return json::parse(R"({"host":"imap.example.com","port":993,"secure":true,"smtpHost":"smtp.example.com",
                           "smtpPort":465,"smtpSecurity":"starttls","extra":[1,2]})");
}

TEST(ServerSettings, ReadsAllSixMembersAndWritesThemInOrder) {
    auto s = ServerSettings::from_value(full_settings());
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->host, "imap.example.com");
    EXPECT_EQ(s->port, 993);
    EXPECT_TRUE(s->secure);
    EXPECT_EQ(s->smtp_security, mail::wire::smtp::SmtpSecurity::StartTls);
    // The dumped text is compared, not the value, so a changed member order, a number written as
    // text or a leftover member fails here.
    EXPECT_EQ(s->to_value().dump(),
              R"({"host":"imap.example.com","port":993,"secure":true,"smtpHost":"smtp.example.com","smtpPort":465,"smtpSecurity":"starttls"})");
    EXPECT_EQ(ServerSettings::from_value(s->to_value()), s);

    // Address and password are arguments because the settings hold neither; the rest of each login
    // is copied from the settings.
    auto imap = s->imap("a@example.com", "pw");
    EXPECT_EQ(imap.host, "imap.example.com");
    EXPECT_EQ(imap.username, "a@example.com");
    EXPECT_EQ(imap.password, "pw");
    EXPECT_EQ(imap.port, 993);
    EXPECT_TRUE(imap.secure);
    auto smtp = s->smtp("a@example.com", "pw");
    EXPECT_EQ(smtp.host, "smtp.example.com");
    EXPECT_EQ(smtp.port, 465);
    EXPECT_EQ(smtp.security, mail::wire::smtp::SmtpSecurity::StartTls);
    EXPECT_EQ(smtp.username, "a@example.com");
}

TEST(ServerSettings, RejectsMissingOrMistypedMembers) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
    };
    // Each change spoils one thing. 70000 is above the 16-bit limit of 65535 and -1 is below zero;
    // 993.5 and "993" show that a port is neither rounded nor converted from text.
    std::vector<Case> cases = {
        {"no smtpSecurity", [](json& j) { j.erase("smtpSecurity"); }},
        {"port 70000", [](json& j) { j["port"] = 70000; }},
        {"port -1", [](json& j) { j["port"] = -1; }},
        {"port 993.5", [](json& j) { j["port"] = 993.5; }},
        {"port as text", [](json& j) { j["port"] = "993"; }},
        {"secure as text", [](json& j) { j["secure"] = "true"; }},
        {"smtpSecurity in upper case", [](json& j) { j["smtpSecurity"] = "TLS"; }},
        {"host null", [](json& j) { j["host"] = nullptr; }},
        {"not an object", [](json& j) { j = json::array(); }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that one broken member cannot hide whether the next is
        // noticed.
        json j = full_settings();
        c.change(j);
        EXPECT_FALSE(ServerSettings::from_value(j).has_value()) << c.what;
    }
    // Both ends of the port range can be read, 0 included. It is the connect route that refuses
    // port 0, with its own message.
    json edge = full_settings();
    edge["port"] = 0;
    edge["smtpPort"] = 65535;
    EXPECT_TRUE(ServerSettings::from_value(edge).has_value());
}

TEST(ServerMailbox, AccessNeedsReadableSettingsThenAPassword) {
    ServerMailbox m{"mb-1", "a@example.com", "connected", std::string(""), full_settings()};
    auto ok = m.access();
    ASSERT_TRUE(ok.has_value());  // an empty password is a password
    EXPECT_EQ(ok->id, "mb-1");
    EXPECT_EQ(ok->email, "a@example.com");
    EXPECT_EQ(ok->password, "");
    EXPECT_EQ(ok->settings.host, "imap.example.com");

    // reset() leaves no password at all, which unlike the empty one above is an error.
    m.password.reset();
    EXPECT_EQ(m.access().error(), "a@example.com 还没有保存密码，请在“邮箱管理”里重新连接");
    m.settings.erase("smtpSecurity");  // both wrong: the settings text wins
    EXPECT_EQ(m.access().error(), "a@example.com 的服务器设置不完整，请在“邮箱管理”里重新连接");
    // With the password back, the error can only come from the erased smtpSecurity.
    m.password = "pw";
    m.status = "paused";  // not looked at here
    EXPECT_EQ(m.access().error(), "a@example.com 的服务器设置不完整，请在“邮箱管理”里重新连接");
}

TEST(MailboxCache, HoldsOneListAndKeyUntilCleared) {
    MailboxCache cache;
    EXPECT_TRUE(cache.all().empty());
    EXPECT_FALSE(cache.get("a").has_value());
    EXPECT_FALSE(cache.seal_key().has_value());
    cache.remove("a");  // nothing loaded: no effect
    EXPECT_TRUE(cache.all().empty());

    auto mb = [](std::string id, std::string email) { return ServerMailbox{std::move(id), std::move(email), "", "pw", json::object()}; };
    cache.store("key-1", {mb("a", "one@x"), mb("b", "two@x")});
    // The second store replaces list and key together: four records remain, not six. The repeated
    // id "a" is kept in the list, and get() answers with the first of the two, one@x.
    cache.store("key-2", {mb("a", "one@x"), mb("b", "two@x"), mb("a", "again@x"), mb("c", "three@x")});
    EXPECT_EQ(cache.seal_key(), "key-2");
    ASSERT_EQ(cache.all().size(), 4u);
    EXPECT_EQ(cache.get("a")->email, "one@x");
    EXPECT_FALSE(cache.get("A").has_value());

    // Removing "a" takes out both records with that id, so 4 - 2 = 2 are left, in their stored
    // order.
    cache.remove("a");
    auto left = cache.all();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, "b");
    EXPECT_EQ(left[1].id, "c");

    // The key goes with the list, so after clear() the cache looks as it did before the first
    // store.
    cache.clear();
    EXPECT_TRUE(cache.all().empty());
    EXPECT_FALSE(cache.seal_key().has_value());
    EXPECT_FALSE(cache.get("b").has_value());
}

}  // namespace
}  // namespace tidepost::mail
