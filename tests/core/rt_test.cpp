// The runtime: the one-permit signal, the blocking pool never queueing work
// behind a busy thread, timers and their cancelling, and named threads that
// report an escaping exception instead of ending the program.
#include "core/rt.hpp"

#include "support/restore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>
#include <stdexcept>

namespace tidepost {
namespace {

using namespace std::chrono_literals;

TEST(Rt, SignalKeepsOnePendingWakeUp) {
    core::rt::Signal s;
    EXPECT_FALSE(s.wait_for(0ms));
    s.raise();
    s.raise();
    s.raise();
    EXPECT_TRUE(s.wait_for(0ms));
    EXPECT_FALSE(s.wait_for(20ms)) << "three raises before a wait count as one";
    s.raise();
    s.wait();  // returns at once: the permit is pending
}

TEST(Rt, SignalWakesAWaitingThread) {
    core::rt::Signal s;
    auto woke = std::async(std::launch::async, [&] { return s.wait_for(30s); });
    s.raise();
    ASSERT_EQ(woke.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(woke.get());
}

// A loop that waits for the signal after each round: raises that arrive
// while a round runs lead to exactly one further round.
TEST(Rt, RaisesDuringARoundMakeExactlyOneMoreRound) {
    core::rt::Signal wake;
    std::atomic<int> rounds{0};
    std::atomic<bool> stop{false};
    std::promise<void> first_started, release_first;
    auto release = release_first.get_future().share();
    auto loop = std::async(std::launch::async, [&] {
        while (!stop) {
            if (!wake.wait_for(200ms)) continue;
            int n = ++rounds;
            if (n == 1) {
                first_started.set_value();
                release.wait();
            }
        }
    });
    wake.raise();
    first_started.get_future().wait();
    wake.raise();
    wake.raise();
    wake.raise();
    release_first.set_value();
    for (int i = 0; i < 500 && rounds < 2; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // room for a wrong third round
    stop = true;
    loop.wait();
    EXPECT_EQ(rounds, 2);
}

// Blocking work never waits behind other blocking work, also when two jobs
// arrive together while one pool thread is idle.
TEST(Rt, PoolStartsAThreadInsteadOfQueueingBehindBusyWork) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        core::rt::spawn_blocking([] {}).wait();  // leaves one idle thread
        std::promise<void> unblock;
        auto gate = unblock.get_future().share();
        auto blocked = core::rt::spawn_blocking([gate] { gate.wait(); });
        auto quick = core::rt::spawn_blocking([] { return 7; });
        bool ran = quick.wait_for(10s) == std::future_status::ready;
        unblock.set_value();
        blocked.wait();
        ASSERT_TRUE(ran) << "attempt " << attempt;
        EXPECT_EQ(quick.get(), 7);
    }
}

TEST(Rt, SpawnBlockingCarriesResultsAndExceptions) {
    EXPECT_EQ(core::rt::spawn_blocking([] { return std::string("done"); }).get(), "done");
    auto failing = core::rt::spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Rt, TimerFiresUnlessCancelled) {
    std::promise<void> fired;
    core::rt::after(10ms, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);

    std::atomic<bool> cancelled_ran{false};
    auto t = core::rt::after(200ms, [&] { cancelled_ran = true; });
    t.cancel();
    EXPECT_TRUE(t.cancelled());
    std::promise<void> later;
    core::rt::after(400ms, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_FALSE(cancelled_ran);
}

TEST(Rt, NamedThreadReportsAnEscapingException) {
    std::promise<std::pair<std::string, std::string>> reported;
    const testsupport::Restore no_handler([] { core::rt::set_escape_handler(nullptr); });
    core::rt::set_escape_handler([&](const std::string& thread, const std::string& what) { reported.set_value({thread, what}); });
    core::rt::spawn_named("a-rather-long-thread-name", [] { throw std::runtime_error("loop failed"); });
    auto f = reported.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [thread, what] = f.get();
    EXPECT_EQ(thread, "a-rather-long-t");
    EXPECT_EQ(what, "loop failed");
}

}  // namespace
}  // namespace tidepost

// A listener whose accept keeps failing waits longer and longer between
// tries instead of spinning.
TEST(AcceptLoop, BacksOffWhileAcceptKeepsFailing) {
    std::vector<std::chrono::milliseconds> pauses;
    tidepost::core::rt::accept_loop(
        -1, [&] { return pauses.size() >= 9; }, [](int) { ADD_FAILURE() << "nothing to accept"; },
        [&](std::chrono::milliseconds d) { pauses.push_back(d); });
    using ms = std::chrono::milliseconds;
    EXPECT_EQ(pauses, (std::vector<ms>{ms(10), ms(20), ms(40), ms(80), ms(160), ms(320), ms(640), ms(1000), ms(1000)}));
}
