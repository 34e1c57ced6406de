// Fetching older INBOX mail against a real Dovecot: rounds over 250 and
// exactly 100 candidates, a fetch that fails in the third batch, windows by
// arrival time, a spent budget, a renumbered INBOX and counting.
#include "mail/history.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/mailbox.hpp"
#include "support/api_state.hpp"
#include "support/dovecot_suite.hpp"
#include "support/mail_world.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace tidepost::mail::history {
namespace {

using namespace std::chrono;
using testsupport::Dovecot;

// The real INBOX, with the fetch of chosen calls failing.
class Flaky final : public Folder {
public:
    // Takes ownership of the real folder. fail_fetch_call counts from 1, and calls other than that
    // one go through.
    Flaky(std::unique_ptr<Folder> inner, int fail_fetch_call) : inner_(std::move(inner)), fail_at_(fail_fetch_call) {}
    std::uint32_t uid_validity() const override { return inner_->uid_validity(); }
    mail::wire::imap::Result<std::vector<std::uint32_t>> uids(std::optional<Instant> since) override { return inner_->uids(since); }
    mail::wire::imap::Result<std::vector<std::pair<std::uint32_t, Instant>>> dates(const std::vector<std::uint32_t>& u) override {
        return inner_->dates(u);
    }
    mail::wire::imap::Result<std::vector<mail::wire::imap::FetchedMessage>> fetch(const std::vector<std::uint32_t>& u) override {
        // The counter rises before the comparison, so with fail_at_ 3 the first two calls reach
        // the real folder and the third returns the error without touching it.
        if (++calls_ == fail_at_) return std::unexpected(mail::wire::imap::Error("下载邮件失败", "connection reset"));
        return inner_->fetch(u);
    }
    int calls() const { return calls_; }

private:
    std::unique_ptr<Folder> inner_;
    int fail_at_;
    // Counts fetch() calls, the failed one included. The other methods leave it alone, so looking
    // up UIDs or dates does not shift which call fails.
    int calls_ = 0;
};

// Gives each test its own login on the suite's server and its own database. Tests deliver mail
// with deliver(), run rounds through access() or an opened inbox(), and compare the returned Round
// with stored_rows().
class History : public testsupport::DovecotSuite {
protected:

    void SetUp() override {
        // Opened here and not in the member initialiser, because ASSERT_ macros cannot be used in
        // a constructor. The handle from Db::open replaces the one db started with.
        auto d = core::db::Db::open(dir / "quillhub.db");
        ASSERT_TRUE(d) << d.error().text();
        db = *d;
        auto c = db.conn();
        ASSERT_TRUE(c);
        // The id has to be mb-1, the one access() and the direct fetch_round_in calls use for the
        // mailbox.
        ASSERT_TRUE(c->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES ('mb-1', ?1, ?2, ?2)",
                               user, core::util::now_iso()));
    }

    // A user of its own for every test.
    std::string fresh_user() {
        // Static, because each test builds a new fixture object: a plain member would start over
        // and give every test the same login.
        static int n = 0;
        auto login = fmt::format("hist{}@tidepost.test", ++n);
        server->add_user({login, "hist-secret"});
        server->create_folder(login, "INBOX");
        return login;
    }

    MailboxAccess access() const { return testsupport::dovecot_access(*server, "mb-1", user, "hist-secret"); }

    void deliver(int n, std::optional<system_clock::time_point> received = std::nullopt) {
        for (int i = 0; i < n; ++i) {
            // Counts across calls, so a test that delivers several groups still gets distinct
            // Message-IDs: deliver(2) then deliver(1) makes h1, h2, h3.
            ++delivered;
            server->deliver(user, "INBOX",
                            testsupport::sample_message(fmt::format("<h{}@test>", delivered), fmt::format("s{}", delivered)),
                            received);
        }
    }

    std::unique_ptr<Folder> inbox() {
        auto f = open(access());
        // EXPECT and not ASSERT, since ASSERT_ returns nothing and this function has a return
        // value. A failed open is recorded and gives null.
        EXPECT_TRUE(f) << f.error().full();
        return f ? std::move(*f) : nullptr;
    }

    std::int64_t stored_rows() {
        auto c = db.conn();
        // A scalar without a value becomes -1, which no row count can equal.
        return c->scalar("SELECT COUNT(*) FROM email_messages").value().value_or(-1);
    }

    testsupport::TempDir dir{"tidepost-history"};
    core::db::Db db = core::db::Db::at(dir / "quillhub.db");
    // Runs while the fixture is being constructed and already adds the account, so the suite's
    // server must be up before that. SetUp then stores this login as the mailbox address.
    std::string user = fresh_user();
    int delivered = 0;
};

TEST_F(History, TwoHundredFiftyCandidatesTakeThreeRounds) {
    deliver(250);
    std::uint32_t cursor = 0;
    std::optional<std::uint32_t> validity;
    std::vector<Round> rounds;
    // Each round gets the cursor and validity the previous one returned, the way a caller
    // continues. The first has neither: cursor 0 and no validity.
    for (int i = 0; i < 3; ++i) {
        auto r = fetch_round(db, access(), std::nullopt, cursor, validity, seconds(60));
        ASSERT_TRUE(r) << r.error().full();
        rounds.push_back(*r);
        cursor = r->cursor;
        validity = r->uid_validity;
    }
    EXPECT_EQ(rounds[0].fetched, 100u);
    EXPECT_EQ(rounds[0].added, 100u);
    EXPECT_FALSE(rounds[0].done);
    // The cursor is the last UID stored, so the next round starts after it.
    EXPECT_EQ(rounds[0].cursor, rounds[0].stored.back());
    EXPECT_EQ(rounds[0].stored.size(), 100u);
    EXPECT_FALSE(rounds[1].done);
    // 250 splits into 100, 100 and 50, and the short last round is the one that reports done.
    EXPECT_EQ(rounds[2].added, 50u);
    EXPECT_TRUE(rounds[2].done);
    EXPECT_EQ(stored_rows(), 250);
    // every stored UID went in ascending order, none twice
    std::vector<std::uint32_t> all;
    for (const auto& r : rounds) all.insert(all.end(), r.stored.begin(), r.stored.end());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    // adjacent_find compares neighbours, so it proves there are no duplicates because the list was
    // just shown to be sorted.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST_F(History, ExactlyOneHundredCandidatesNeedASecondRoundToBeDone) {
    deliver(100);
    auto first = fetch_round(db, access(), std::nullopt, 0, std::nullopt, seconds(60));
    ASSERT_TRUE(first) << first.error().full();
    EXPECT_EQ(first->added, 100u);
    // A full round does not claim to be the last, even when nothing is left. The caller needs one
    // more round, which fetches nothing, reports done and leaves the cursor where it was.
    EXPECT_FALSE(first->done);
    auto second = fetch_round(db, access(), std::nullopt, first->cursor, first->uid_validity, seconds(60));
    ASSERT_TRUE(second) << second.error().full();
    EXPECT_EQ(second->fetched, 0u);
    EXPECT_TRUE(second->done);
    EXPECT_EQ(second->cursor, first->cursor);
}

TEST_F(History, AFailureInTheThirdBatchKeepsTwoBatchesAndEndsTheRoundEarly) {
    testsupport::log_text();  // the day log is set up before the round logs
    deliver(100);
    // 40 messages stored after two good calls means 20 to a batch, so the third call would have
    // covered messages 41 to 60.
    Flaky folder(inbox(), 3);
    auto r = fetch_round_in(db, "mb-1", folder, std::nullopt, 0, std::nullopt, seconds(60), steady_clock::now());
    // Once a batch is stored, a later failure is not returned as an error: the round hands back
    // its partial result with done false, and the reason goes to the log.
    ASSERT_TRUE(r) << r.error().full();
    // Exactly three calls: the round stops at the failure and does not try the remaining batches.
    EXPECT_EQ(folder.calls(), 3);
    EXPECT_EQ(r->added, 40u);
    EXPECT_EQ(r->fetched, 40u);
    EXPECT_FALSE(r->done);
    EXPECT_EQ(r->cursor, r->stored.back());
    EXPECT_EQ(stored_rows(), 40);
    EXPECT_NE(testsupport::log_text().find("[TIDY] 邮箱 mb-1 补收中断：下载邮件失败: connection reset"), std::string::npos);

    // the next round goes on after the cursor and finishes the window
    auto rest = fetch_round(db, access(), std::nullopt, r->cursor, r->uid_validity, seconds(60));
    ASSERT_TRUE(rest) << rest.error().full();
    // 100 delivered less the 40 kept: the cursor stood at the last stored message, so the failed
    // batch is fetched again and nothing is skipped.
    EXPECT_EQ(rest->added, 60u);
    EXPECT_EQ(stored_rows(), 100);
}

TEST_F(History, AFailureOfTheFirstBatchFailsTheRound) {
    deliver(5);
    Flaky folder(inbox(), 1);
    auto r = fetch_round_in(db, "mb-1", folder, std::nullopt, 0, std::nullopt, seconds(60), steady_clock::now());
    // With nothing stored there is no progress to report, so here the error itself comes back.
    ASSERT_FALSE(r);
    // message() holds the first text alone, without the detail "connection reset".
    EXPECT_EQ(r.error().message(), "下载邮件失败");
    EXPECT_EQ(stored_rows(), 0);
}

TEST_F(History, TheWindowKeepsMailFromItsInstantOn) {
    const auto instant = sys_days(2024y / 3 / 10) + hours(12);
    deliver(2, instant - hours(72));    // days before: not even found by the date search
    deliver(1, instant - seconds(1));   // same day, one second early: found, then dropped
    deliver(3, instant);                // at the instant
    deliver(2, instant + hours(30));

    auto counted = count(db, access(), instant, true);
    ASSERT_TRUE(counted) << counted.error().full();
    // Three messages at the instant plus two later ones. The start of the window is inclusive.
    EXPECT_EQ(counted->n, 5u);
    ASSERT_TRUE(counted->oldest);
    // The oldest date covers the whole INBOX, not the window: it is the mail from 72 hours before
    // the window starts.
    EXPECT_EQ(*counted->oldest, instant - hours(72));

    auto r = fetch_round(db, access(), instant, 0, std::nullopt, seconds(60));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->added, 5u);
    EXPECT_TRUE(r->done);

    // all stored now: the count is 0 and a round is done at once, cursor unchanged
    auto again = count(db, access(), instant, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->n, 0u);
    EXPECT_FALSE(again->oldest);
    // Cursor 3 is an arbitrary value below the last stored UID. It must come back unchanged when
    // there is nothing to fetch.
    auto none = fetch_round(db, access(), instant, 3, r->uid_validity, seconds(60));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->fetched, 0u);
    EXPECT_TRUE(none->done);
    EXPECT_EQ(none->cursor, 3u);
}

TEST_F(History, ASpentBudgetFetchesNothing) {
    deliver(3);
    // A budget of zero is spent before the first batch. That is no error, and done stays false
    // with the cursor at 0, so the same round can be asked for again.
    auto r = fetch_round(db, access(), std::nullopt, 0, std::nullopt, milliseconds(0));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->fetched, 0u);
    EXPECT_FALSE(r->done);
    EXPECT_EQ(r->cursor, 0u);
}

TEST_F(History, ARenumberedInboxIsScannedFromTheStart) {
    deliver(30);
    auto first = fetch_round(db, access(), std::nullopt, 0, std::nullopt, seconds(60));
    ASSERT_TRUE(first) << first.error().full();
    ASSERT_EQ(first->added, 30u);
    // Without its index files the server numbers the mailbox anew under another UIDVALIDITY, which
    // makes the saved cursor meaningless.
    server->remove_index_files(user);
    // the old cursor is past every new UID, yet the new numbering starts over
    auto r = fetch_round(db, access(), std::nullopt, first->cursor, first->uid_validity, seconds(60));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_NE(r->uid_validity, first->uid_validity);
    // Had the old cursor been applied to the new numbers, nothing would have been fetched. The
    // changed validity makes the round drop it and take all 30.
    EXPECT_EQ(r->fetched, 30u);
    EXPECT_TRUE(r->done);
}

TEST_F(History, CountingAnEmptyInbox) {
    auto c = count(db, access(), std::nullopt, true);
    ASSERT_TRUE(c) << c.error().full();
    EXPECT_EQ(c->n, 0u);
    // The oldest date was asked for, but an empty INBOX has none.
    EXPECT_FALSE(c->oldest);
}

}  // namespace
}  // namespace tidepost::mail::history
