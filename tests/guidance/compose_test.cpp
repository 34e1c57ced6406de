// The guidance text of one e-mail: what concerns its sender, in order,
// inside the reference block, within 3000 characters; and the reading of a
// team's active version from the stand-in.
#include "guidance/content/compose.hpp"

#include "core/util.hpp"
#include "support/gateway_guidance.hpp"
#include "support/remote_access.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::guidance::content {
namespace {

using nlohmann::json;
using core::util::char_length;

// Builds the whole text compose() should return, so a comparison also checks that nothing stands
// before or after the block.
std::string block(const std::string& sections) {
    return std::string(kBlockStart) + "\n" + std::string(kBlockNotice) + "\n" + sections + "\n" + std::string(kBlockEnd);
}

// Subject, action type and importance stay unset. An empty domain stands for any sender.
Example with_note(std::string domain, std::string note) { return Example{.sender_domain = domain, .note = note}; }

TEST(GuidanceCompose, NothingToSayIsEmpty) {
    EXPECT_EQ(compose(nullptr, "a@example.com", false), "");
    Content empty;
    EXPECT_EQ(compose(&empty, "a@example.com", false), "");
    // Without a section the markers and the notice are dropped too, so the result is an empty
    // string and not an empty block.
    Content other{.sender_notes = {{"other.com", "n"}}};
    EXPECT_EQ(compose(&other, "a@example.com", false), "") << "a note for another domain says nothing";
}

TEST(GuidanceCompose, BackgroundAloneIsNinetyCharacters) {
    Content c{.background = "x"};
    const auto text = compose(&c, "", false);
    EXPECT_EQ(text, block("业务背景：x"));
    // The section is 6 characters, 5 for its heading and 1 for x, so markers, notice and line
    // feeds take 84. char_length counts characters, not bytes.
    EXPECT_EQ(char_length(text), 90u);
}

TEST(GuidanceCompose, SectionsInOrderAndNotesLongestDomainFirst) {
    // The sender's domain is lower-cased to mail.example.com, and notes for it or a parent domain
    // match; a.example.com is neither, though it shares the ending. The two notes for example.com
    // tie on length and keep their stored order.
    Content c{.background = "bg",
              .sender_notes = {{"example.com", "short"}, {"mail.example.com", "long"}, {"other.com", "never"},
                               {"a.example.com", "x"}, {"example.com", "second"}},
              .strict_prefs = "strict",
              .examples = {with_note("", "any")}};
    EXPECT_EQ(compose(&c, "Zhang <zs@Mail.Example.com>", false),
              block("业务背景：bg\n关于发件域 mail.example.com：long\n关于发件域 example.com：short\n"
                    "关于发件域 example.com：second\n"
                    "只能往严里收的偏好（只能让判断更谨慎：更倾向需要处理、更重要；不能据此把邮件判为无需处理或降低重要性）：strict\n"
                    "过去判错的例子（同类邮件请参照）：\n1. 任意发件域：说明：any"));
    // no domain can be read from a single word: no notes, only examples for any sender
    EXPECT_EQ(compose(&c, "zhang", false).find("关于发件域"), std::string::npos);
    // ample.com ends the sender's domain letter by letter but does not begin after a dot, so it
    // must not match. A sender with no @ but with a dot is read as a domain.
    Content notes{.sender_notes = {{"ample.com", "a"}, {"example.com", "e"}}};
    EXPECT_EQ(compose(&notes, "x.example.com", false), block("关于发件域 example.com：e"));
}

TEST(GuidanceCompose, ExampleLines) {
    Content c{.examples = {Example{"example.com", "发票", "reply_required", "high", "要付款", std::nullopt}}};
    EXPECT_EQ(compose(&c, "a@example.com", false),
              block("过去判错的例子（同类邮件请参照）：\n1. 发件域 example.com，主题像“发票”：要不要处理应为 "
                    "reply_required（需回信）；重要性应为 high（重要）；说明：要付款"));
    // The third argument, true, asks for notes only. The first example has no note and makes no
    // line; numbering counts written lines, so the second example gets number 1.
    Content notes_only{.examples = {Example{.action_type = "fyi"}, with_note("", "只看说明")}};
    EXPECT_EQ(compose(&notes_only, "a@example.com", true),
              block("过去判错的例子（同类邮件请参照）：\n1. 任意发件域：说明：只看说明"));
    Content no_note{.examples = {Example{.action_type = "fyi"}}};
    EXPECT_EQ(compose(&no_note, "a@example.com", true), "");
}

TEST(GuidanceCompose, FiveExamplesSameDomainFirst) {
    Content c;
    c.examples.push_back(with_note("", "any1"));
    c.examples.push_back(with_note("other.com", "other"));
    // These match because mail.example.com lies under example.com. They fill all five places, so
    // any1 is left out although it stands first in the list; other.com is no candidate at all.
    for (int i = 1; i <= 6; ++i) c.examples.push_back(with_note("example.com", "own" + std::to_string(i)));
    const auto text = compose(&c, "a@mail.example.com", false);
    EXPECT_NE(text.find("5. 发件域 example.com：说明：own5"), std::string::npos);
    EXPECT_EQ(text.find("own6"), std::string::npos);
    EXPECT_EQ(text.find("any1"), std::string::npos);
    EXPECT_EQ(text.find("other"), std::string::npos);

    // With notes only, two of the first five candidates make no line and
    // later candidates take their places.
    Content gaps;
    // n2 and n4 have no note, so the five lines are n1, n3, n5, n6 and n7. Picking five first and
    // dropping the noteless ones afterwards would leave three lines.
    for (int i = 1; i <= 7; ++i) {
        auto e = with_note("example.com", "n" + std::to_string(i));
        if (i == 2 || i == 4) e = Example{.sender_domain = "example.com", .importance = "low"};
        gaps.examples.push_back(e);
    }
    const auto filled = compose(&gaps, "a@example.com", true);
    EXPECT_NE(filled.find("5. 发件域 example.com：说明：n7"), std::string::npos) << filled;
    EXPECT_EQ(filled.find("6. "), std::string::npos);
}

TEST(GuidanceCompose, FittingIntoThreeThousand) {
    // The background takes all but `left` characters of the 2916 the
    // sections may use; the strict preferences come next.
    auto fitted = [](std::size_t left) {
        // The heading is 5 characters, so the background section is 2916 - left long. With left =
        // 42 the next section gets 40 characters: 2874 + 1 + 40 + 1 is 2916, and the frame's 84
        // make 3000.
        Content c{.background = std::string(2916 - 5 - left, 'b'), .strict_prefs = std::string(500, 's')};
        return compose(&c, "", false);
    };
    const auto cut = fitted(41);  // room 41 less the line feed and "…": 39, left out
    EXPECT_EQ(cut.find("只能往严里收"), std::string::npos);
    EXPECT_LT(char_length(cut), 3000u);
    const auto kept = fitted(42);  // room 40: cut, with "…"
    EXPECT_EQ(char_length(kept), 3000u);
    EXPECT_TRUE(kept.ends_with("；不能据此把邮件判为…\n" + std::string(kBlockEnd))) << kept.substr(kept.size() - 120);

    Content exact{.background = std::string(2911, 'b')};  // 2916 with "业务背景："
    EXPECT_EQ(char_length(compose(&exact, "", false)), 3000u);
    // One character over: the section keeps 2915 characters and the "…" is the 2916th. The first
    // section has no line feed to pay for.
    Content over{.background = std::string(2912, 'b')};
    const auto first_cut = compose(&over, "", false);
    EXPECT_EQ(char_length(first_cut), 3000u);
    EXPECT_TRUE(first_cut.ends_with("b…\n" + std::string(kBlockEnd)));
}

// ---- reading the active version ----

const std::string kOrg = "org-1";
const std::string kTeam = "33333333-3333-4333-8333-333333333333";

// Gives each test its own gateway serving the guidance table, and a remote for kOrg and kTeam.
class GuidanceLoad : public ::testing::Test {
protected:
    testsupport::Gateway gw;
    account::remote::Remote remote;
    GuidanceLoad() {
        testsupport::serve_guidance(gw);
        remote = testsupport::remote_on(gw, {.organization_id = kOrg, .team_id = kTeam});
    }
    static json examples_content() {
        return {{"examples",
                 {{{"sender_domain", ""}, {"subject", "a"}, {"expected", {{"note", "first"}}}},
                  {{"sender_domain", ""}, {"subject", "b"}, {"expected", {{"note", "second"}}}}}}};
    }
};

TEST_F(GuidanceLoad, NoActiveVersionIsEmpty) {
    // Each seeded row fails one filter: the first is the team's own but a draft, the second active
    // but another team's. Finding no version is a success without an id, not an error.
    testsupport::seed_guidance_version(gw, kOrg, kTeam, {{"background", "draft"}}, "draft", 2);
    testsupport::seed_guidance_version(gw, kOrg, "other-team", {{"background", "other"}}, "active", 1);
    auto loaded = load_for_email(remote, kTeam, "a@example.com", false, std::nullopt);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->text, "");
    EXPECT_EQ(loaded->version_id, std::nullopt);
    const auto asked = gw.log_for(gw.table_path("ai_guidance_versions")).at(0);
    EXPECT_EQ(asked.param("select"), "id,version_no,content");
    EXPECT_EQ(asked.param("team_id.eq"), kTeam);
    EXPECT_EQ(asked.param("status.eq"), "active");
    EXPECT_EQ(asked.param("limit"), "1");
}

TEST_F(GuidanceLoad, ActiveVersionComposesWithItsId) {
    // An active version with empty content composes no text but still reports its id, unlike a
    // team with no active version.
    const auto empty_id = testsupport::seed_guidance_version(gw, kOrg, kTeam, json::object());
    auto empty = load_for_email(remote, kTeam, "a@example.com", false, std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "");
    EXPECT_EQ(empty->version_id, empty_id);

    gw.update("ai_guidance_versions", [](std::vector<json>& rows) { rows.clear(); });
    const auto id = testsupport::seed_guidance_version(gw, kOrg, kTeam, examples_content());
    auto all = load_for_email(remote, kTeam, "a@example.com", false, std::vector<std::string>{});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->version_id, id);
    EXPECT_NE(all->text.find("2. 任意发件域，主题像“b”：说明：second"), std::string::npos) << "an empty list restricts nothing";

    const auto content = read_content(examples_content());
    auto chosen = load_for_email(remote, kTeam, "a@example.com", false,
                                 std::vector<std::string>{example_key(content.examples[1])});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->text, block("过去判错的例子（同类邮件请参照）：\n1. 任意发件域，主题像“b”：说明：second"));

    // A list that matches nothing leaves no example, while an empty list keeps them. The version
    // id is still reported.
    auto none = load_for_email(remote, kTeam, "a@example.com", false, std::vector<std::string>{"no such key"});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->text, "");
    EXPECT_EQ(none->version_id, id);
}

TEST_F(GuidanceLoad, FailedReadIsTheServerError) {
    // The caller gets 502 and a general text; the server's own 500 and its message are not passed
    // on.
    gw.inject(testsupport::Fault::status(gw.table_path("ai_guidance_versions"), 500, {{"message", "boom"}}));
    auto failed = load_for_email(remote, kTeam, "a@example.com", false, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 502);
    EXPECT_EQ(failed.error().message, "tidepost 服务出错了，请稍后再试");
}

}  // namespace
}  // namespace tidepost::guidance::content
