// Counting the mail still only on the mail servers: against a real Dovecot
// the page's request is served from the cache within its 300 seconds, a
// forced count (the start request's) asks the server again, and forgetting
// the team's counts makes the page count afresh; against a server that
// accepts and never answers, the count gives up after its wait and later
// requests hold no second connection while the first is still waiting.
#include "tidy/remote_count.hpp"

#include "core/util.hpp"
#include "mail/sync_jobs.hpp"
#include "support/api_state.hpp"
#include "support/dovecot_suite.hpp"
#include "support/loopback_names.hpp"
#include "support/mail_world.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tidepost::tidy::remote_count {
namespace {

using nlohmann::json;
namespace ts = testsupport;

class RemoteCounts : public ts::DovecotSuite {};

TEST_F(RemoteCounts, ServedFromTheCacheUntilForcedOrForgotten) {
    ts::MailWorld world(*server, "tidycount");
    auto deliver = [&](int n, int from) {
        for (int i = 0; i < n; ++i)
            server->deliver(world.user, "INBOX", ts::sample_message(fmt::format("<c{}@test>", from + i), "s"));
    };
    deliver(3, 0);
    auto view = [&] {
        auto r = remote_count_view(world.state, ts::SignedInWorld::request("GET", "/api/mail-tidy/remote-count"));
        EXPECT_TRUE(r) << r.error().message;
        return r ? r->as_json()->value : json();
    };
    auto first = view();
    EXPECT_EQ(first["missing"], 3);
    EXPECT_EQ(first["timedOut"], 0);
    EXPECT_NE(first["earliest"], nullptr);  // the whole mailbox: its oldest arrival

    deliver(2, 3);
    EXPECT_EQ(view()["missing"], 3);  // from the cache, no connection to the server

    store::Range all;
    auto forced = remote_count(world.state.db, world.state.mailboxes.get(), ts::kTeam, all, false, true);
    EXPECT_EQ(forced.missing, 5u);
    EXPECT_FALSE(forced.earliest);
    EXPECT_EQ(view()["missing"], 3);  // the page's entry (with the oldest arrival) is another one

    forget_counts(world.state.db, "another-team");
    EXPECT_EQ(view()["missing"], 3);
    forget_counts(world.state.db, ts::kTeam);
    EXPECT_EQ(view()["missing"], 5);

    // a range with a start has no oldest arrival and a key of its own
    auto r = remote_count_view(world.state, ts::SignedInWorld::request("GET", "/api/mail-tidy/remote-count?days=30"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_json()->value["earliest"], nullptr);
    forget_counts_everywhere(world.state.db);
}

// Accepts connections, counts them and never says a word.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                if (stop_) {
                    ::close(c);
                    return;
                }
                ++accepted;
                held_.push_back(c);
            }
        });
    }
    ~SilentServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : held_) ::close(c);
    }
    std::uint16_t port() const { return port_; }
    std::atomic<int> accepted{0};

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

TEST(RemoteCountSilence, TimesOutAndHoldsOneConnectionPerMailbox) {
    ts::TempDir dir("tidy-silent");
    auto state = ts::make_state(dir.path());
    SilentServer silent;
    ts::point_at_loopback("silent.tidy.test");
    const auto limits = mail::sync::job_limits();
    auto short_limits = limits;
    short_limits.deadline = std::chrono::milliseconds(3'000);
    mail::sync::set_job_limits(short_limits);
    struct Restore {
        mail::sync::JobLimits saved;
        ~Restore() { mail::sync::set_job_limits(saved); }
    } restore{limits};
    mail::MailboxCache cache;
    cache.store("k", {mail::ServerMailbox{"mb-silent", "user@silent.test", "connected", std::string("pw"),
                                          json{{"host", "silent.tidy.test"}, {"port", silent.port()}, {"secure", true},
                                               {"smtpHost", "127.0.0.1"}, {"smtpPort", 1}, {"smtpSecurity", "tls"}}}});
    store::Range all;
    auto first = remote_count(state.db, &cache, "team", all, true, false, std::chrono::milliseconds(500));
    EXPECT_EQ(first.timed_out, 1u);
    EXPECT_EQ(first.unreachable, 1u);
    EXPECT_EQ(first.missing, 0u);
    // the count runs on its own thread: on a busy machine its connection may land after the first answer
    for (int i = 0; i < 200 && silent.accepted < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(silent.accepted, 1);
    for (int i = 0; i < 10; ++i) {
        auto again = remote_count(state.db, &cache, "team", all, true, false, std::chrono::milliseconds(500));
        EXPECT_EQ(again.timed_out, 1u);
    }
    EXPECT_EQ(silent.accepted, 1);
    // once the first count has given up (the mail side's deadline), the mailbox is counted again
    bool again = false;
    for (int i = 0; i < 100 && !again; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)remote_count(state.db, &cache, "team", all, true, false, std::chrono::milliseconds(10));
        again = silent.accepted >= 2;
    }
    EXPECT_TRUE(again);
}

}  // namespace
}  // namespace tidepost::tidy::remote_count
