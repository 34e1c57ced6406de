// The fetch / parse / store stages of a pull: batches stored in order while
// the next ones are fetched, the bounded amount of mail waiting between the
// stages, and how a failed fetch, a stop from the store and a spent budget
// end a run.
#include "mail/sync_pipeline.hpp"

#include "mail/wire/html_tree.hpp"

#include <gtest/gtest.h>
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

namespace tidepost::mail::sync {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint32_t> uids_upto(std::uint32_t n) {
    std::vector<std::uint32_t> out(n);
    std::iota(out.begin(), out.end(), 1u);
    return out;
}

std::string message(std::uint32_t uid, std::size_t body = 10) {
    return fmt::format("Subject: Message {}\r\nMessage-ID: <m{}@example.test>\r\n\r\n{}\r\n", uid, uid, std::string(body, 'x'));
}

// A fetch that hands over every UID asked for, counting the calls.
struct CountingFetch {
    std::atomic<int> calls{0};
    std::size_t body = 10;
    mail::wire::imap::Result<FetchedBatch> operator()(const std::vector<std::uint32_t>& uids) {
        ++calls;
        FetchedBatch b;
        for (auto uid : uids) b.messages.push_back({uid, message(uid, body), std::nullopt, false});
        return b;
    }
};

// Waits until `cond` holds or thirty seconds passed (a loaded machine may be slow to get there).
bool eventually(const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

TEST(PullPipeline, StoresEveryBatchInOrderParsedWhileTheNextIsFetched) {
    CountingFetch fetch;
    std::vector<std::uint32_t> stored;
    std::vector<std::string> subjects;
    int fetched_before_first_store_ended = 0;
    auto end = run_pipeline(
        uids_upto(45), 20, [&](const auto& u) { return fetch(u); },
        [&](FetchedBatch& b) {
            EXPECT_EQ(b.prepared.size(), b.messages.size());
            for (const auto& p : b.prepared) {
                stored.push_back(p.message->uid);
                subjects.push_back(p.parsed->subject);
            }
            // The first store waits for the reader to fetch the next batch:
            // the two overlap.
            if (stored.size() == 20) {
                EXPECT_TRUE(eventually([&] { return fetch.calls >= 2; }));
                fetched_before_first_store_ended = fetch.calls;
            }
            return true;
        });
    EXPECT_FALSE(end.fetch_error);
    EXPECT_FALSE(end.stopped);
    EXPECT_FALSE(end.cut_short);
    EXPECT_EQ(end.stored, 3u);
    EXPECT_EQ(stored, uids_upto(45));
    EXPECT_EQ(subjects.front(), "Message 1");
    EXPECT_EQ(subjects.back(), "Message 45");
    EXPECT_GE(fetched_before_first_store_ended, 2);
    EXPECT_EQ(fetch.calls, 3);
}

TEST(PullPipeline, FetchesAheadOnlyABoundedAmount) {
    struct Case {
        const char* name;
        std::size_t body;     // bytes of each message
        int most;             // batches fetched while the first one is still being stored
        std::uint32_t count;  // messages, one a batch
    };
    // Small batches: the queues bound it (one stored, two waiting to be
    // stored, one being parsed, two waiting to be parsed, one being
    // fetched). Large ones: the bytes waiting bound it.
    const Case cases[] = {
        {"small messages", 10, 1 + static_cast<int>(kQueuedBatches) * 2 + 2, 40},
        {"messages of half the byte limit", kQueuedBytes / 2 + 1, 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingFetch fetch;
        fetch.body = c.body;
        int seen = 0;
        auto end = run_pipeline(
            uids_upto(c.count), 1, [&](const auto& u) { return fetch(u); },
            [&](FetchedBatch&) {
                if (seen++ == 0) {
                    eventually([&] { return fetch.calls >= c.most; });
                    std::this_thread::sleep_for(50ms);  // room for a fetch too many
                    EXPECT_EQ(fetch.calls, c.most);
                }
                return true;
            });
        EXPECT_EQ(end.stored, c.count);
        EXPECT_EQ(fetch.calls, static_cast<int>(c.count));
    }
}

TEST(PullPipeline, AFailedFetchEndsTheRunAfterTheBatchesBeforeItAreStored) {
    int calls = 0;
    std::vector<std::uint32_t> stored;
    auto end = run_pipeline(
        uids_upto(100), 10,
        [&](const std::vector<std::uint32_t>& uids) -> mail::wire::imap::Result<FetchedBatch> {
            if (++calls == 3) return std::unexpected(mail::wire::imap::Error("取邮件失败", "connection reset"));
            return CountingFetch{}(uids);
        },
        [&](FetchedBatch& b) {
            for (const auto& m : b.messages) stored.push_back(m.uid);
            return true;
        });
    ASSERT_TRUE(end.fetch_error);
    EXPECT_EQ(end.fetch_error->full(), "取邮件失败: connection reset");
    EXPECT_EQ(end.stored, 2u);
    EXPECT_EQ(stored, uids_upto(20));
    EXPECT_EQ(calls, 3);  // nothing fetched after the failure
}

// The pull's deadline reaches the parser: a parse running at it stops and
// its message is stored unreadable (raw, no text), none starts after it,
// and nothing from the first message left unparsed on is stored or passed.
TEST(PullPipeline, TheDeadlineEndsAParseAndLeavesTheRestForTheNextRound) {
    std::string html;
    for (int i = 0; i < 2'000; ++i) html += "<p>paragraph " + std::to_string(i) + "</p>";
    const std::string html_mail = "Subject: HTML\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n";
    // A parse deadline already passed: the first message's parse runs into it.
    {
        mail::wire::html::ParseDeadline passed(std::chrono::steady_clock::now() - 1s);
        auto p = prepare({7, html_mail, std::nullopt, false});
        EXPECT_TRUE(p.unreadable);
        EXPECT_EQ(p.parsed->body_text, "");
    }
    // Through the pipeline: the deadline passes while the batch waits to be
    // parsed, so its messages wait for the next round and the run ends.
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    const mail::wire::html::ParseDeadline pull_deadline(deadline);
    std::vector<std::uint32_t> stored, passed;
    auto end = run_pipeline(
        uids_upto(30), 10,
        [&](const std::vector<std::uint32_t>& uids) -> mail::wire::imap::Result<FetchedBatch> {
            if (uids.front() == 11) std::this_thread::sleep_until(deadline + 50ms);
            return CountingFetch{}(uids);
        },
        [&](FetchedBatch& b) {
            for (const auto& p : b.prepared) stored.push_back(p.message->uid);
            passed.insert(passed.end(), b.uids.begin(), b.uids.end());
            return true;
        });
    ASSERT_TRUE(end.fetch_error);
    EXPECT_TRUE(end.fetch_error->timed_out());
    EXPECT_EQ(end.fetch_error->full(), "这一轮同步到了时限，从 UID 11 起留到下一轮");
    EXPECT_EQ(stored, uids_upto(10));
    EXPECT_EQ(passed, uids_upto(10));
}

TEST(PullPipeline, AStopFromTheStoreOrASpentBudgetFetchesNoMore) {
    {
        CountingFetch fetch;
        int stores = 0;
        auto end = run_pipeline(uids_upto(200), 10, [&](const auto& u) { return fetch(u); },
                                [&](FetchedBatch&) { return ++stores < 2; });
        EXPECT_TRUE(end.stopped);
        EXPECT_FALSE(end.fetch_error);
        EXPECT_EQ(stores, 2);
        EXPECT_EQ(end.stored, 1u);
        EXPECT_LT(fetch.calls, 20);  // the reader was stopped, not run to the end
    }
    {
        CountingFetch fetch;
        int stores = 0;
        auto end = run_pipeline(
            uids_upto(200), 10, [&](const auto& u) { return fetch(u); }, [&](FetchedBatch&) { return ++stores > 0; },
            [&] { return fetch.calls < 3; });
        EXPECT_TRUE(end.cut_short);
        EXPECT_FALSE(end.stopped);
        EXPECT_EQ(fetch.calls, 3);
        EXPECT_EQ(stores, 3);
    }
}

}  // namespace
}  // namespace tidepost::mail::sync
