// Similar-mail sampling, the example list of a new rule and the rule change
// of a confirmation: pure functions, on records built by hand.
#include "feedback/confirm.hpp"
#include "feedback/sampling.hpp"
#include "feedback/trial.hpp"

#include <gtest/gtest.h>

namespace tidepost::feedback {
namespace {

using nlohmann::json;
namespace content = guidance::content;

// Builds the record through from_row, as from a stored row. The state's actor is fixed to "ai", so
// a test that needs a person behind the state has to overwrite state_actor_type afterwards.
SameKind record(std::string id, std::string subject, std::string address, std::string received,
                std::string state = "open", std::optional<WorkInfo> work = std::nullopt) {
    return SameKind::from_row({{"id", id},
                               {"subject", subject},
                               {"sender_address", address},
                               {"received_at", received},
                               {"handling_state", state},
                               {"state_actor_type", "ai"}},
                              std::move(work));
}

content::Example ex(std::string domain, std::string note, std::string action = "fyi") {
    content::Example e;
    e.sender_domain = std::move(domain);
    e.note = std::move(note);
    e.action_type = std::move(action);
    return e;
}

TEST(FeedbackSampling, SubjectsNormaliseAndCompare) {
    // Case is folded, white space goes and each run of digits becomes one "#", so the numbers of a
    // recurring mail don't count as a difference: both invoice subjects end as the same string and
    // score 1.0.
    EXPECT_EQ(normalize_subject("Invoice 2024-06 No. 17"), "invoice#-#no.#");
    EXPECT_EQ(normalize_subject("invoice 2025-01 no.3"), "invoice#-#no.#");
    EXPECT_DOUBLE_EQ(subject_similarity("Invoice 2024-06 No. 17", "invoice 2025-01 no.3"), 1.0);
    // Digit runs are replaced before the space is dropped. The other way round, "2024 06" would
    // join into one run and give a single "#".
    EXPECT_EQ(normalize_subject("2024 06"), "##");
    EXPECT_EQ(bigrams("##"), (std::unordered_set<std::string>{"##"}));
    // A text of one character stands for itself, as it has no pair. The character here takes
    // several bytes in UTF-8, so the splitting has to go by characters, not bytes.
    EXPECT_EQ(bigrams("账"), (std::unordered_set<std::string>{"账"}));
    EXPECT_TRUE(bigrams("").empty());
    EXPECT_DOUBLE_EQ(subject_similarity("", "anything"), 0.0);
    EXPECT_DOUBLE_EQ(subject_similarity("a", "a"), 1.0);
    // The sets are {"a"} and {"ab"}: a lone character is compared as a whole and shares nothing
    // with a pair that contains it.
    EXPECT_DOUBLE_EQ(subject_similarity("a", "ab"), 0.0);
}

TEST(FeedbackSampling, CoverCountsInWholeNumbers) {
    // P has 10 pairs; S shares 6 (0.6 passes) or 59 of 100 (0.59 fails)
    std::unordered_set<std::string> p, s;
    for (int i = 0; i < 10; ++i) p.insert("p" + std::to_string(i));
    for (int i = 0; i < 6; ++i) s.insert("p" + std::to_string(i));
    EXPECT_TRUE(covers(p, s));
    std::unordered_set<std::string> big, some;
    for (int i = 0; i < 100; ++i) big.insert("q" + std::to_string(i));
    for (int i = 0; i < 59; ++i) some.insert("q" + std::to_string(i));
    EXPECT_FALSE(covers(big, some));
    // Nothing to cover counts as not covered. A bare comparison of whole numbers would let this
    // pass, since 0 shared of 0 satisfies "at least 0.6 of the size".
    EXPECT_FALSE(covers({}, s));
}

TEST(FeedbackSampling, SameKindOfAHandlingProposal) {
    // Each of the first three differs from "fine" in one field, so a record that drops out below
    // shows which field ruled it out.
    WorkInfo touched{"todo", std::nullopt, 1, true}, app{"todo", "bills", 1, false}, two{"todo", std::nullopt, 2, false},
        fine{"todo", std::nullopt, 1, false};
    std::vector<SameKind> records = {
        record("self", "周报", "a@acme.example", "2025-01-01T00:00:00Z"),
        record("sub", "随便", "a@mail.acme.example", "2025-01-01T00:00:00Z"),
        record("other", "周报", "a@other.example", "2025-01-01T00:00:00Z"),
        record("touched", "周报", "a@acme.example", "2025-01-01T00:00:00Z", "open", touched),
        record("app", "周报", "a@acme.example", "2025-01-01T00:00:00Z", "open", app),
        record("two", "周报", "a@acme.example", "2025-01-01T00:00:00Z", "open", two),
        record("fine", "周报", "a@acme.example", "2025-01-01T00:00:00Z", "open", fine),
        record("triaging", "周报", "a@acme.example", "2025-01-01T00:00:00Z", "triaging"),
    };
    // The copy differs from "triaging" in its id and actor alone, so when the two are treated
    // differently further down, the actor is the cause.
    records.push_back(records.back());
    records.back().id = "by-user";
    records.back().state_actor_type = "user";
    HandlingProposal skip{"skip", "r", "domain", "acme.example", "", {}, std::nullopt};
    std::vector<std::string> ids;
    for (const auto& r : handling_same_kind(records, "self", skip, "周报")) ids.push_back(r.id);
    // "sub" passes with an unrelated subject because the domain scope takes in subdomains, and
    // having no work doesn't exclude it. "self" goes by its id, "other" by its domain, and the
    // triaging records by their state.
    EXPECT_EQ(ids, (std::vector<std::string>{"sub", "fine"}));

    HandlingProposal handle{"handle", "r", "any", "", "", {}, std::nullopt};
    ids.clear();
    for (const auto& r : handling_same_kind(records, "self", handle, "周报")) ids.push_back(r.id);
    // With "handle" the choice of state turns round: the open records drop out, even those with
    // the same subject, and a triaging one put there by "ai" stays.
    EXPECT_EQ(ids, (std::vector<std::string>{"triaging"}));  // "by-user" was put there by a person
}

// The three keys apply strictly in turn: a lower key matters where the ones above it are level.
// The subjects with 月度账单 all normalise to "月度账单#", so they tie on likeness and the time decides
// among them.
TEST(FeedbackSampling, PicksSameDomainThenLikenessThenNewest) {
    std::vector<SameKind> records = {
        record("far-like", "月度账单 2024", "a@other.example", "2025-01-03T00:00:00Z"),
        record("near-unlike", "完全不同", "a@acme.example", "2025-01-01T00:00:00Z"),
        record("bad-time", "月度账单 3", "a@other.example", "not a time"),
        record("old", "月度账单 5", "a@other.example", "1971-01-01T00:00:00Z"),
        record("tie-a", "月度账单 9", "a@other.example", "2025-01-02T00:00:00Z"),
        record("tie-b", "月度账单 8", "a@other.example", "2025-01-02T00:00:00Z"),
    };
    std::vector<std::string> ids;
    for (const auto& r : pick_samples(records, std::string("acme.example"), "月度账单 1", kNoLimit)) ids.push_back(r.id);
    // "near-unlike" leads on its domain although its subject shares nothing. "bad-time" comes
    // last, even behind 1971 and although it stands before "old" in the input, so an unreadable
    // time ranks below a real one. The two ties stay in input order.
    EXPECT_EQ(ids, (std::vector<std::string>{"near-unlike", "far-like", "tie-a", "tie-b", "old", "bad-time"}));
    // Likeness ranks but doesn't filter: no subject here resembles "x", and the limit is still
    // filled. Without a domain, the first key has nothing to match.
    EXPECT_EQ(pick_samples(records, std::nullopt, "x", 2).size(), 2u);
}

TEST(FeedbackSampling, SummariesAndConclusions) {
    EXPECT_EQ(same_kind_summary("handling", 12, false, "zh")["sentence"], "确认后，最近 30 天同类的 12 封也会按新规则重新判断");
    // The flag marks the count as a lower bound, for instance when counting stopped early, and the
    // sentence then says "at least".
    EXPECT_EQ(same_kind_summary("handling", 2000, true, "zh")["sentence"], "确认后，最近 30 天同类的至少 2000 封也会按新规则重新判断");
    EXPECT_EQ(same_kind_summary("handling", 12, false, "en")["sentence"],
              "After you confirm, 12 similar emails from the last 30 days will be re-checked with the new rule");
    EXPECT_EQ(same_kind_summary("label", 3, true, "en")["sentence"],
              "After you confirm, at least 3 similar emails from the last 30 days will be re-categorized");
    EXPECT_EQ(same_kind_summary("label", 0, false, "zh")["sentence"], "最近 30 天没有别的同类邮件要改");

    // Each pair holds the outcome without the rule, then with it; a missing value means that run
    // failed. Here {true, false} is the one change, {true, true} stays as it was, and the third
    // pair counts as failed and not as tried, which gives 2, 1 and 1.
    const auto c = handling_conclusion({{true, false}, {true, true}, {std::nullopt, true}}, "skip", "zh");
    EXPECT_EQ(c, (json{{"tried", 2}, {"changed", 1}, {"failed", 1},
                       {"sentence", "加上这条后：这 2 封里 1 封不再成为工作，1 封仍会成为工作，1 封没试成"}}));
    // One missing side is enough to fail a pair, whichever side it is. With no complete pair left
    // there is nothing to compare, so the sentence reports the failed trial instead of "nothing
    // changed".
    const auto none = handling_conclusion({{std::nullopt, true}, {false, std::nullopt}}, "skip", "en");
    EXPECT_EQ(none["failed"], 2);
    EXPECT_EQ(none["sentence"], "The trial didn't go through. Please try again later.");
    EXPECT_EQ(handling_conclusion({{false, true}, {false, false}}, "handle", "en")["sentence"],
              "With this rule: of these 2 emails, 1 would become a task and 1 still needs no action");
    EXPECT_EQ(handling_conclusion({{false, false}}, "handle", "zh")["sentence"], "试了 1 封，结果都没变");
}

// The English sentences count by the page's plural rule: one e-mail, one task.
TEST(FeedbackSampling, EnglishCountsOfOneAreSingular) {
    using Pairs = std::vector<std::pair<std::optional<bool>, std::optional<bool>>>;
    // Every number in a sentence picks its own form, and zero takes the plural: one e-mail that
    // changes gives "this 1 email", "a task" and "0 still need". A pair counts as unchanged when
    // its sides agree, so {true, true} falls under "nothing changed" too.
    const std::vector<std::pair<json, std::string>> cases = {
        {handling_conclusion(Pairs{{false, false}}, "handle", "en")["sentence"], "Tried 1 email and nothing changed"},
        {handling_conclusion(Pairs{{false, false}, {true, true}}, "handle", "en")["sentence"], "Tried 2 emails and nothing changed"},
        {handling_conclusion(Pairs{{false, true}}, "handle", "en")["sentence"],
         "With this rule: of this 1 email, 1 would become a task and 0 still need no action"},
        {handling_conclusion(Pairs{{false, true}, {false, true}, {false, false}}, "handle", "en")["sentence"],
         "With this rule: of these 3 emails, 2 would become tasks and 1 still needs no action"},
        {handling_conclusion(Pairs{{true, false}, {true, true}}, "skip", "en")["sentence"],
         "With this rule: of these 2 emails, 1 would no longer become a task and 1 still would"},
        {same_kind_summary("label", 1, false, "en")["sentence"],
         "After you confirm, 1 similar email from the last 30 days will be re-categorized"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(FeedbackSampling, NewExampleKeepsAtMostTwenty) {
    const auto added = ex("acme.example", "new");
    content::Examples twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back(ex(i == 5 ? "acme.example" : "d" + std::to_string(i) + ".example", std::to_string(i)));
    auto [list, pushed] = with_new_example(twenty, added, {});
    ASSERT_EQ(list.size(), 20u);
    // The list is full, so one entry must make room, and the one with the new example's domain
    // goes before the oldest. The others keep their order, which is why "6" moves up to index 4.
    EXPECT_EQ(pushed->note, "5");
    EXPECT_EQ(list[3].note, "4");
    EXPECT_EQ(list[4].note, "6");
    EXPECT_EQ(list.back().note, "new");

    // Without an entry of the same domain, the front of the list gives way.
    twenty[4].sender_domain = "d5.example";
    std::tie(list, pushed) = with_new_example(twenty, added, {});
    EXPECT_EQ(pushed->note, "1");
    EXPECT_EQ(list.front().note, "2");

    content::Examples many = twenty;
    for (int i = 21; i <= 25; ++i) many.push_back(ex("d" + std::to_string(i) + ".example", std::to_string(i)));
    std::tie(list, pushed) = with_new_example(many, added, {});
    // Of 25 entries the first 20 are kept, then "1" makes room as before. That leaves "2" to "20"
    // plus the new one, so index 18 holds "20"; what is cut beyond the twentieth isn't reported in
    // pushed.
    EXPECT_EQ(pushed->note, "1");
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[18].note, "20");

    // dropped positions count before the limit; positions past the end match nothing
    std::tie(list, pushed) = with_new_example(twenty, added, {0, 99});
    // Taking out "1" leaves 19, so the new example brings the list to exactly 20 and nothing else
    // has to go.
    EXPECT_FALSE(pushed);
    EXPECT_EQ(list.size(), 20u);
    EXPECT_EQ(list.front().note, "2");
}

TEST(FeedbackSampling, RuleChangeForActiveAndDraft) {
    const auto added = ex("acme.example", "new");
    const content::Examples active = {ex("", "a", "action_required"), added};
    // already in use and nothing removed: nothing to publish
    EXPECT_TRUE(rule_change(active, std::nullopt, added, {}).unchanged);
    // removing the opposite rule publishes although the example exists
    auto c = rule_change(active, content::Examples{ex("", "a", "action_required"), ex("x.example", "d")}, added, {0});
    // The removal at position 0 of the active list is a change in itself, so the shortcut for an
    // example already in use doesn't apply.
    EXPECT_FALSE(c.unchanged);
    ASSERT_EQ(c.removed.size(), 1u);
    EXPECT_EQ(c.examples.size(), 2u);  // the existing duplicate stays, the new one is appended
    ASSERT_TRUE(c.draft);
    ASSERT_EQ(c.draft->size(), 2u);  // the removed rule left the draft, the new one joined it
    EXPECT_EQ((*c.draft)[0].note, "d");
    EXPECT_EQ((*c.draft)[1].note, "new");
    // a draft already holding the rule keeps its list
    auto d = rule_change({}, content::Examples{added}, added, {});
    EXPECT_EQ(d.draft->size(), 1u);
    // A rule change without a draft leaves it absent rather than starting one.
    EXPECT_FALSE(rule_change({}, std::nullopt, added, {}).draft);

    // Content that isn't an object is replaced by a new one holding just the examples. In an
    // object the other keys survive, and an empty list is written as [] instead of the key being
    // left out.
    EXPECT_EQ(with_examples(json("x"), {added}), (json{{"examples", {added.to_json()}}}));
    EXPECT_EQ(with_examples(json{{"background", "b"}, {"examples", {1}}}, {}),
              (json{{"background", "b"}, {"examples", json::array()}}));
}

}  // namespace
}  // namespace tidepost::feedback
