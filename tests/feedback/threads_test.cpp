// A request's scoped threads: a thread that throws ends as the 500 of
// `join`, which the route's failure mapping answers with its own text, and
// every thread has ended when the scope does.
#include "feedback/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tidepost::feedback {
namespace {

using Read = std::expected<int, Error>;

// The results live outside the inner block so they can be checked once the scope has ended and
// both threads are over.
TEST(FeedbackThreads, AThrowIsTheCallersFailureTextAndEveryThreadIsJoined) {
    std::atomic<int> ended = 0;
    std::optional<Read> thrown, slow;
    {
        core::scoped::ThreadScope scope;
        auto a = scope.start([&]() -> Read {
            // Counted before the throw, so the failing thread adds to the 2 expected below as
            // well.
            ended++;
            throw std::runtime_error("the guidance read broke");
        });
        auto b = scope.start([&]() -> Read {
            // The delay makes it likely that this thread is still running when the first join
            // returns, so the second join has to wait for its 7.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ended++;
            return 7;
        });
        thrown = join(a, "en");
        slow = join(b, "en");
    }
    EXPECT_EQ(ended.load(), 2);
    // The first star opens the optional, leaving the expected to be tested. ASSERT stops here
    // because reading error() of a result that holds a value is undefined.
    ASSERT_FALSE(*thrown);
    EXPECT_EQ(thrown->error().status, 500);
    EXPECT_EQ(thrown->error().message, "Something went wrong while loading. Please try again.");
    EXPECT_EQ(**slow, 7);
    // The mapping replaces both status and text: the 500 from join becomes a 502 with the trial's
    // own wording.
    const auto answered = failed(thrown->error(), "en", kTrialFailed);
    EXPECT_EQ(answered.status, 502);
    EXPECT_EQ(answered.message, "The trial didn't go through. Please try again later.");
    EXPECT_FALSE(answered.code);
}

TEST(FeedbackThreads, TheScopeJoinsThreadsNobodyJoined) {
    std::atomic<bool> done = false;
    {
        core::scoped::ThreadScope scope;
        // The returned handle is dropped, so only the end of the scope can wait for this thread. A
        // scope that didn't wait would most likely leave the flag false.
        scope.start([&]() -> Read {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            done = true;
            return 1;
        });
    }
    EXPECT_TRUE(done.load());
}

TEST(FeedbackThreads, FailureMapping) {
    EXPECT_EQ(failed(Error(403, "no"), "zh", kChatFailed).status, 403);
    // A coded error keeps its status and code, but its raw text is not passed on.
    const auto coded = failed(Error(504, "raw").with_code("AI_TIMEOUT"), "en", kChatFailed);
    EXPECT_EQ(coded.status, 504);
    EXPECT_EQ(coded.code, "AI_TIMEOUT");
    EXPECT_NE(coded.message, "raw");
    // With this code the error's own text does get through.
    const auto mine = failed(Error(409, "x").with_code("rules_changed"), "en", kConfirmFailed);
    EXPECT_EQ(mine.message, "x");
    EXPECT_EQ(failed(Error(500, "db"), "zh", kConfirmFailed).message, "没有改成，请稍后重试");
    EXPECT_EQ(handling_of_action(std::string("noise")), "skip");
    // Matching is case-sensitive: the capital R gives no handling.
    EXPECT_EQ(handling_of_action(std::string("Reply_required")), std::nullopt);
    EXPECT_EQ(handling_of_action(std::nullopt), std::nullopt);
}

TEST(FeedbackThreads, LabelsBeforeTheLastEdit) {
    using nlohmann::json;
    const std::vector<std::string> visible = {"a", "b", "c"};
    // The repeated "a" counts once, "gone" is not visible, and "b" is still there after the edit,
    // which leaves "a".
    EXPECT_EQ(labels_before_edit(json{{"from", {"a", "b", "a", "gone"}}, {"to", {"b"}}}, {"b"}, visible),
              std::vector<std::string>{"a"});
    // The current labels no longer equal the edit's "to" list, so nothing is given back.
    EXPECT_TRUE(labels_before_edit(json{{"from", {"a", "b"}}, {"to", {"b"}}}, {"b", "c"}, visible).empty());
    EXPECT_TRUE(labels_before_edit(json("x"), {"b"}, visible).empty());
    const guidance::content::Examples examples = {
        {"", "", std::string("fyi"), std::nullopt, "n0", std::nullopt},
        {"acme.example", "", std::string("other"), std::nullopt, "n1", std::nullopt},
        {"other.example", "", std::string("noise"), std::nullopt, "n2", std::nullopt},
        {"acme.example", "", std::string("reply_required"), std::nullopt, "n3", std::nullopt},
    };
    // A subdomain matches its parent's examples. n0 has no domain and applies too, n1 matches but
    // "other" yields no rule, and n2 belongs to another domain.
    const auto rules = rules_of(examples, "mail.acme.example");
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].handling, "skip");
    // The number is the position in the full examples list, counted from 0, not in the filtered
    // result.
    EXPECT_EQ(rules[1].number, 3u);
    EXPECT_EQ(rules[1].handling, "handle");
    // Without a sender domain only the domainless n0 remains.
    EXPECT_EQ(rules_of(examples, "").size(), 1u);
}

}  // namespace
}  // namespace tidepost::feedback
