// The cleaning of an AI-drafted workflow and its texts, the quick replies,
// the priority of the new workflow, the channels open to a member, the
// counter and the plain refusal.
#include "workflows/suggest/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::workflows::suggest {
namespace {

using nlohmann::json;

// Bob may be reached by Feishu, Ann only by "auto", and Carol is absent and so no candidate. The
// keys k0 to k59 are there for the test of the label limit.
CheckContext checks() {
    CheckContext c;
    c.label_key = "orders";
    c.label_name = "订单";
    c.valid_label_keys = {"orders", "a", "b"};
    for (int i = 0; i < 60; ++i) c.valid_label_keys.insert("k" + std::to_string(i));
    c.channel_options = {{"bob", {"auto", "feishu"}}, {"ann", {"auto"}}};
    return c;
}

// The candidates are the keys of channel_options. Without a valid assignee there is no suggestion
// at all, whereas a bad label, name or channel falls back to a default.
TEST(CleanSuggestion, AssigneeMustBeACandidate) {
    const auto c = checks();
    EXPECT_FALSE(clean_suggestion({{"assignee_profile_id", "carol"}, {"label_keys", {"a"}}, {"name", "x"}}, c));
    // A value that is not an object gives nothing, even when it is an array holding an otherwise
    // valid suggestion.
    EXPECT_FALSE(clean_suggestion(json::array({{{"assignee_profile_id", "bob"}}}), c));
    EXPECT_FALSE(clean_suggestion("bob", c));
    auto empty = c;
    empty.channel_options.clear();
    EXPECT_FALSE(clean_suggestion({{"assignee_profile_id", "bob"}}, empty));
    // trimmed, and the camel-case name read when the snake-case one is null
    auto s = clean_suggestion({{"assignee_profile_id", nullptr}, {"assigneeProfileId", " \n bob\t"}}, c);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->assignee_profile_id, "bob");
    // the snake-case name wins when it is set
    EXPECT_FALSE(clean_suggestion({{"assignee_profile_id", "carol"}, {"assigneeProfileId", "bob"}}, c));
}

TEST(CleanSuggestion, LabelKeys) {
    const auto c = checks();
    // The result is dereferenced unchecked, which holds because Bob is a candidate in each call;
    // only the label keys vary.
    auto keys = [&](json value) {
        return clean_suggestion({{"assignee_profile_id", "bob"}, {"labelKeys", std::move(value)}}, c)->label_keys;
    };
    using V = std::vector<std::string>;
    // The order of first appearance is kept. The second "b" is a duplicate, "off" is not a valid
    // key, 5 is not a text, and " a " is trimmed to an "a" that is already there.
    EXPECT_EQ(keys({"b", "a", "b", "off", 5, " a "}), (V{"b", "a"}));
    EXPECT_EQ(keys({" b\n"}), V{"b"});
    // When no key is left, the label the suggestion was asked for is used. A bare text counts as
    // no list, even if it is a valid key.
    EXPECT_EQ(keys({"off"}), V{"orders"});
    EXPECT_EQ(keys("a"), V{"orders"});
    // All sixty keys are valid, so only the limit of 50 can shorten the list, and it keeps the
    // first ones, k0 to k49.
    json sixty = json::array();
    for (int i = 0; i < 60; ++i) sixty.push_back("k" + std::to_string(i));
    auto fifty = keys(sixty);
    ASSERT_EQ(fifty.size(), 50u);
    EXPECT_EQ(fifty.back(), "k49");
}

TEST(CleanSuggestion, ChannelNamePositionAndTexts) {
    const auto c = checks();
    // The extra fields are merged over the default, so a case can replace Ann by Bob. Each case
    // must name a candidate, since the optional is dereferenced without a check.
    auto clean = [&](json extra) {
        json v = {{"assignee_profile_id", "ann"}};
        v.update(extra);
        return *clean_suggestion(v, c);
    };
    EXPECT_EQ(clean({{"notify_via", "feishu"}}).notify_via, "auto");  // ann has no Feishu account
    EXPECT_EQ(clean({{"assignee_profile_id", "bob"}, {"notify_via", "feishu"}}).notify_via, "feishu");
    // A channel missing from the member's own options becomes "auto". The comparison is exact, so
    // "Feishu" with a capital does not match "feishu".
    EXPECT_EQ(clean({{"assignee_profile_id", "bob"}, {"notifyVia", "email"}}).notify_via, "auto");
    EXPECT_EQ(clean({{"assignee_profile_id", "bob"}, {"notifyVia", "Feishu"}}).notify_via, "auto");

    EXPECT_EQ(clean({{"position", "first"}}).position, "first");
    // Only the exact text "first" is taken; case and blanks are not forgiven, and everything else
    // here means "last".
    for (const json& p : {json("First"), json(" first"), json(nullptr), json(1)}) EXPECT_EQ(clean({{"position", p}}).position, "last");

    // A blank name is replaced by the label's name, which then has to obey the same limit of 80
    // units.
    EXPECT_EQ(clean({{"name", "  "}}).name, "订单");
    auto long_label = c;
    // The emoji takes two UTF-16 units, so 79 + 2 = 81 is over the limit. It is dropped whole
    // instead of being split, which leaves 79.
    long_label.label_name = std::string(79, 'x') + "😀";  // the emoji would cross 80 units
    EXPECT_EQ(clean_suggestion({{"assignee_profile_id", "ann"}}, long_label)->name, std::string(79, 'x'));
    EXPECT_EQ(clean({{"name", std::string(100, 'n')}}).name.size(), 80u);

    auto s = clean({{"reason", std::string(400, 'r')}, {"assigneeReason", " busy\n\nperson "}});
    EXPECT_EQ(s.reason.size(), 300u);
    EXPECT_EQ(s.assignee_reason, "busy person");
    // draft() writes snake-case names and present() camel-case ones, with the same seven fields.
    // Neither holds a priority, only the position it is later worked out from.
    EXPECT_EQ(s.draft(), json({{"name", "订单"}, {"label_keys", {"orders"}}, {"assignee_profile_id", "ann"}, {"notify_via", "auto"},
                               {"position", "last"}, {"reason", s.reason}, {"assignee_reason", "busy person"}}));
    EXPECT_EQ(s.present(), json({{"name", "订单"}, {"labelKeys", {"orders"}}, {"assigneeProfileId", "ann"}, {"notifyVia", "auto"},
                                 {"position", "last"}, {"reason", s.reason}, {"assigneeReason", "busy person"}}));
}

TEST(CleanText, OneLineWithinTheLimit) {
    // The limit counts UTF-16 units and not bytes or characters: "abc😀" is 3 + 2 = 5 units, so it
    // fits a limit of 5 and loses the emoji at 4.
    struct Case { json value; std::size_t limit; std::string out; };
    // Runs of whitespace become one space and the ends are trimmed. The no-break space, the
    // ideographic space, the byte order mark and the Unicode line separators count as whitespace
    // too. A value that is not a text gives an empty one.
    for (const auto& c : {Case{" two \n\t words ", 100, "two words"},
                          Case{"a\u00a0\u3000\ufeffb", 100, "a b"},
                          Case{"\u2028x\u2029", 100, "x"},
                          Case{"abc😀", 4, "abc"},
                          Case{"abc😀", 5, "abc😀"},
                          Case{5, 100, ""},
                          Case{nullptr, 100, ""}})
        EXPECT_EQ(clean_text(c.value, c.limit), c.out) << c.value.dump();
}

TEST(CleanReplies, FourTrimmedTextsOfThirtyUnits) {
    using V = std::vector<std::string>;
    // The empty text and the number are dropped before counting and take none of the four places,
    // so "c" still gets in and "d" is the first one too many.
    EXPECT_EQ(clean_replies({"  hi  ", "", 5, "a", "b", "c", "d"}), (V{"hi", "a", "b", "c"}));
    EXPECT_EQ(clean_replies({std::string(40, 'z'), " \n "}), V{std::string(30, 'z')});
    EXPECT_EQ(clean_replies("hi"), V{});
    EXPECT_EQ(clean_replies(nullptr), V{});
}

TEST(PriorityFor, FirstLastAndTheCap) {
    // The expected value is JSON and not a double, because whether the result is an integer is
    // checked as well.
    struct Case { std::string position; std::vector<double> priorities; json out; };
    // "first" takes the smallest priority minus 10 but not below 0, so 5 gives 0. "last", or an
    // unknown position, takes the largest plus 10. With no priorities both give 10. The cap of
    // 100000 holds for "first" too: 200000 - 10 is still above it.
    for (const auto& c : {Case{"first", {5}, 0}, Case{"first", {30, 20}, 10}, Case{"last", {10, 20.5}, 30.5},
                          Case{"last", {}, 10}, Case{"first", {}, 10}, Case{"Last", {10, 40}, 50},
                          Case{"last", {100000}, 100000}, Case{"last", {99995}, 100000}, Case{"last", {99990}, 100000},
                          Case{"first", {200000, 300000}, 100000}, Case{"last", {1e16}, 100000}}) {
        auto p = priority_for(c.position, c.priorities);
        EXPECT_EQ(p, c.out) << c.position << " " << c.priorities.size();
        // JSON numbers compare equal across kinds, so 50.0 would pass for 50 above. This line
        // makes sure that whole priorities are integers and 30.5 stays a fraction.
        EXPECT_EQ(p.is_number_integer(), c.out.is_number_integer()) << p.dump();
    }
}

TEST(NotifyOptions, InTheirOrder) {
    // DingTalk is configured but not enabled, and a platform needs both to be offered.
    const json platforms = {{"feishu", {{"configured", true}, {"enabled", true}}},
                            {"dingtalk", {{"configured", true}, {"enabled", false}}},
                            {"wecom", {{"configured", true}, {"enabled", true}}}};
    const json member = {{"cairnBound", true},
                         {"accounts", {{"wecom", {{"matchedBy", "email"}}}, {"feishu", {{"matchedBy", "mobile"}}}, {"dingtalk", {}}}}};
    using V = std::vector<std::string>;
    // The last argument switches "cairn" on or off for everyone: with false it is missing although
    // the member is bound to it.
    EXPECT_EQ(notify_options(member, platforms, true), (V{"auto", "cairn", "feishu", "wecom"}));
    EXPECT_EQ(notify_options(member, platforms, false), (V{"auto", "feishu", "wecom"}));
    // The bound flag must be a real boolean, so the text "true" does not count, and a null account
    // is no account. "auto" remains when nothing else does.
    EXPECT_EQ(notify_options({{"cairnBound", "true"}, {"accounts", {{"feishu", nullptr}}}}, platforms, true), V{"auto"});
    EXPECT_EQ(notify_options(json::object(), json::object(), true), V{"auto"});
}

TEST(CountBy, NonEmptyTextsOnly) {
    // "a" is counted twice and "b" once. Rows with an empty text, a number or no such field are
    // skipped, as is an element that is not an object.
    auto counts = count_by({{{"p", "a"}}, {{"p", "a"}}, {{"p", "b"}}, {{"p", ""}}, {{"p", 1}}, {{"q", "a"}}, json(5)}, "p");
    EXPECT_EQ(counts, (std::map<std::string, std::size_t>{{"a", 2}, {"b", 1}}));
}

TEST(Reject, APlainErrorAnswer) {
    // The refusal is a normal JSON answer with its own status, and the language picks one of the
    // two texts.
    auto zh = reject("zh", 404, "不存在", "missing");
    EXPECT_EQ(zh.as_json()->status, 404);
    EXPECT_EQ(zh.as_json()->value, json({{"error", "不存在"}}));
    EXPECT_EQ(reject("en", 409, "不存在", "missing").as_json()->value, json({{"error", "missing"}}));
}

}  // namespace
}  // namespace tidepost::workflows::suggest
