// IDLE watchers against a real Dovecot: the settings fingerprint, the
// registry kept in line by reconcile, the sync wake-ups on connecting and on
// new mail, a server without IDLE, and the back-off (with a counted clock
// instead of real seconds).
#include "mail/watch.hpp"
#include "core/rt.hpp"
#include "core/siphash.hpp"
#include "mail/mailbox.hpp"
#include "support/api_state.hpp"
#include "support/dovecot_suite.hpp"
#include "support/loopback_names.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>
#include <fmt/core.h>

#include <regex>

namespace tidepost::mail::watch {
namespace {

using testsupport::Dovecot;
using namespace std::chrono_literals;

// Drives the IDLE watchers from outside: reconcile is given mailbox lists, and the results are
// read from the wake signal, the running count, the stop flags and the captured log. The registry
// and the timing outlive a single test, so the fixture tests stop the watchers, wait for them to
// end and reset the timing, while the test without the fixture clears up by itself. Timing is set
// before reconcile, which starts the watchers.
MailboxAccess mailbox_on(const std::string& host, std::uint16_t port, const std::string& email, const std::string& password) {
    MailboxAccess m;
    m.id = "mb-" + email;
    m.email = email;
    m.password = password;
    m.settings.host = host;
    m.settings.port = port;
    m.settings.secure = true;
    m.settings.smtp_host = "smtp.tidepost.test";
    m.settings.smtp_port = 465;
    return m;
}

TEST(Fingerprint, FollowsTheImapLoginOnly) {
    auto base = mailbox_on("imap.tidepost.test", 993, "alice@tidepost.test", "pw");
    // The bytes hashed: each string is closed by 0xFF, the port stands as two bytes with the low
    // one first (993 = 0x03E1, so E1 03), and 01 is `secure`.
    std::string fed = "alice@tidepost.test\xFFimap.tidepost.test\xFF\xE1\x03\x01pw\xFF";
    EXPECT_EQ(fingerprint(base), core::siphash::siphash13(fed));
    // The fixed number also catches a change in siphash13 itself, which the line above would
    // follow unnoticed.
    EXPECT_EQ(fingerprint(base), 4169983005440016087ull);

    auto smtp_only = base;
    smtp_only.id = "another id";
    smtp_only.settings.smtp_host = "other.smtp.test";
    smtp_only.settings.smtp_port = 587;
    smtp_only.settings.smtp_security = mail::wire::smtp::SmtpSecurity::StartTls;
    EXPECT_EQ(fingerprint(smtp_only), fingerprint(base));

    // Each copy differs from the base in one field only, so a field left out of the fingerprint
    // shows up by itself.
    std::vector<MailboxAccess> changed(5, base);
    changed[0].email = "bob@tidepost.test";
    changed[1].settings.host = "imap2.tidepost.test";
    changed[2].settings.port = 143;
    changed[3].settings.secure = false;
    changed[4].password = "pw2";
    for (const auto& c : changed) EXPECT_NE(fingerprint(c), fingerprint(base));
}

class WatchDovecot : public testsupport::DovecotSuite {
protected:
    static void SetUpTestSuite() {
        (void)testsupport::log_text();
        DovecotSuite::SetUpTestSuite();
    }
    // The wait stands before the reset so that the timing is not swapped under a watcher still on
    // its way out.
    void TearDown() override {
        stop_all();
        EXPECT_TRUE(wait_until_none_running(30s));
        set_timing({});
    }

    MailboxAccess alice() const { return mailbox_on(server->host(), server->imaps_port(), "alice@tidepost.test", "alice-pass"); }

    // GoogleTest builds a new fixture for each test, so a wake-up left over from one cannot
    // satisfy another's wait.
    std::shared_ptr<core::rt::Signal> wake = std::make_shared<core::rt::Signal>();
};

TEST_F(WatchDovecot, WakesTheSyncOnConnectingAndOnNewMail) {
    set_timing({{}, 5s});
    reconcile(wake, {alice()});
    // Waiting here first keeps the wake-up for opening INBOX apart from the one the appended mail
    // must cause.
    ASSERT_TRUE(wake->wait_for(30s)) << "no wake-up after INBOX was opened\n" << testsupport::log_text();
    ASSERT_TRUE(server->append("alice@tidepost.test", "INBOX", testsupport::sample_message("<idle-1@example.test>", "Hi")));
    EXPECT_TRUE(wake->wait_for(30s)) << "no wake-up after new mail";
}

TEST_F(WatchDovecot, ReconcileKeepsOrReplacesWatchersBySettings) {
    auto m = alice();
    // The same mailbox listed twice must still give one watcher.
    reconcile(wake, {m, m});
    EXPECT_EQ(running(), 1u);
    auto first = stop_flag(m.id);
    ASSERT_TRUE(first);

    auto smtp_changed = m;
    smtp_changed.settings.smtp_host = "smtp2.tidepost.test";
    smtp_changed.settings.smtp_port = 587;
    reconcile(wake, {smtp_changed});
    // The flag serves as the watcher's identity: the same pointer means it was kept, another one
    // that it was replaced.
    EXPECT_EQ(stop_flag(m.id), first);
    EXPECT_FALSE(first->load());

    auto password_changed = m;
    password_changed.password = "new-pass";
    reconcile(wake, {password_changed});
    EXPECT_TRUE(first->load());
    auto second = stop_flag(m.id);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);

    testsupport::point_at_loopback("imap-other.tidepost.test");
    // Built on the password change, so the host is the only difference from the watcher now
    // registered.
    auto host_changed = password_changed;
    host_changed.settings.host = "imap-other.tidepost.test";
    reconcile(wake, {host_changed});
    EXPECT_TRUE(second->load());
    EXPECT_NE(stop_flag(m.id), second);

    reconcile(wake, {});
    EXPECT_FALSE(stop_flag(m.id));
}

TEST_F(WatchDovecot, BackOffGrowsToTenMinutesAndAStopEndsItWithinAStep) {
    // A port nobody listens on: every connection is refused at once.
    testsupport::point_at_loopback("refused.tidepost.test");
    auto m = mailbox_on("refused.tidepost.test", testsupport::refusing_port(), "carol@tidepost.test", "pw");

    // 30 + 60 + 120 + 240 + 480 + 600 seconds, then halfway through the next 600.
    constexpr int kStopAt = 30 + 60 + 120 + 240 + 480 + 600 + 300;
    // The hook holds this by reference, so the watcher must have ended before the test returns.
    std::atomic<int> steps{0};
    set_timing({[&] {
                    // Each call stands for one second of waiting; call 1830 (1530 for the six full
                    // waits, plus 300) asks for the stop from inside the back-off.
                    if (++steps == kStopAt) stop_all();
                },
                5s});
    reconcile(wake, {m});
    ASSERT_TRUE(wait_until_none_running(60s));
    EXPECT_EQ(steps.load(), kStopAt) << "the back-off went on after the stop";
    EXPECT_FALSE(wake->wait_for(0ms)) << "a watcher that never opened INBOX woke the sync";

    std::vector<int> waits;
    std::regex line("\\[IDLE\\] carol@tidepost\\.test 守望断开，(\\d+) 秒后重连：");
    auto log = testsupport::log_text();
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) waits.push_back(std::stoi((*it)[1]));
    // Doubling 480 would give 960, but the wait is capped at 600. The seventh wait is listed
    // although it was cut short, as its line is logged before the waiting.
    EXPECT_EQ(waits, (std::vector<int>{30, 60, 120, 240, 480, 600, 600}));
}

TEST(WatchNoIdle, AServerWithoutIdleIsWatchedOnceOnly) {
    (void)testsupport::log_text();
    testsupport::DovecotOptions options;
    options.host = "noidle.tidepost.test";
    options.idle = false;
    auto server = Dovecot::start(options);
    auto wake = std::make_shared<core::rt::Signal>();
    auto m = mailbox_on(server->host(), server->imaps_port(), "alice@tidepost.test", "alice-pass");

    reconcile(wake, {m});
    ASSERT_TRUE(wait_until_none_running(30s));
    auto flag = stop_flag(m.id);
    ASSERT_TRUE(flag) << "the registry entry stays";
    // The entry that stayed has the same fingerprint, so this second call must start nothing and
    // leave the flag as it was.
    reconcile(wake, {m});
    EXPECT_EQ(running(), 0u);
    EXPECT_EQ(stop_flag(m.id), flag);

    auto log = testsupport::log_text();
    std::string want = "[IDLE] alice@tidepost.test 的服务器不支持 IDLE，靠定时同步";
    auto first = log.find(want);
    // Must stop the test on failure: npos + 1 wraps to 0, and the next search would start over
    // from the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(want, first + 1), std::string::npos);
    EXPECT_FALSE(wake->wait_for(0ms));
    stop_all();
}

}  // namespace
}  // namespace tidepost::mail::watch
