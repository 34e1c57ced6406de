// The form checks of a workflow body, in both modes and both languages,
// and what they point to on the server.
#include "workflows/fields.hpp"

#include "workflows/fixture.hpp"

namespace tidepost::workflows {
namespace {

using nlohmann::json;

// Sends JSON bodies through parse_fields, and its output on through check_references. The
// ParseFields tests need no server: they compare refusal texts and stored values, mostly for
// bodies built on complete(), which passes as it stands, so a case can spoil one key at a time.
// The References tests seed members and labels in the fixture's gateway and watch which refusal
// comes first and which tables are read. A form refusal is a bare message, a reference refusal
// carries a status as well.
const std::string kId = "AAAAAAAA-0000-4000-8000-00000000000F";
// Well formed, and the id that channel(1) in the fixture would return, but no test here seeds that
// channel, so it passes the form check and fails the lookup.
const std::string kHook = "cccccccc-0000-4000-8000-000000000001";

// update() replaces top-level keys whole and cannot remove one, so the cases with a missing key
// write their body out by hand.
json complete(json extra = json::object()) {
    json b = {{"name", "Orders"}, {"labelKeys", {"a"}}, {"assigneeProfileId", kId}};
    b.update(extra);
    return b;
}

TEST(ParseFields, RefusalsInBothLanguages) {
    struct Case {
        const char* what;
        json body;
        bool partial;
        std::string zh, en;
    };
    // The limit is not counted in visible characters: 41 emoji are refused here, while 40 are
    // accepted below as exactly 80, two UTF-16 units apiece.
    const std::string name_zh = "名称须为 1～80 个字", name_en = "The name must be between 1 and 80 characters";
    const std::string count_zh = "至少选择 1 个分类，最多 50 个", count_en = "Select between 1 and 50 categories";
    const std::string hooks_zh = "只能选启用中的外部系统 Webhook，最多 10 个", hooks_en = "Select up to 10 active external system webhooks";
    // Rows marked partial still refuse a key that is present but bad. Counts are taken before
    // duplicates are dropped: 51 copies of "a" fail the limit of 50 although they would collapse
    // to one key. The last row breaks name and labels together to pin down the order of the
    // checks.
    const Case cases[] = {
        {"empty body, complete", json::object(), false, name_zh, name_en},
        {"name of blanks", complete({{"name", "   "}}), false, name_zh, name_en},
        {"name of 81 Chinese characters", complete({{"name", [] { std::string s; for (int i = 0; i < 81; ++i) s += "名"; return s; }()}}), false, name_zh, name_en},
        {"name of 41 emoji", complete({{"name", [] { std::string s; for (int i = 0; i < 41; ++i) s += "😀"; return s; }()}}), false, name_zh, name_en},
        {"name null", complete({{"name", nullptr}}), true, name_zh, name_en},
        {"enabled 1", complete({{"enabled", 1}}), false, "enabled 须为布尔值", "enabled must be a boolean"},
        {"enabled \"true\"", complete({{"enabled", "true"}}), true, "enabled 须为布尔值", "enabled must be a boolean"},
        {"priority 15.5", complete({{"priority", 15.5}}), false, "priority 无效", "priority is invalid"},
        {"priority -1", complete({{"priority", -1}}), false, "priority 无效", "priority is invalid"},
        {"priority 100001", complete({{"priority", 100001}}), false, "priority 无效", "priority is invalid"},
        {"priority Infinity", complete({{"priority", "Infinity"}}), false, "priority 无效", "priority is invalid"},
        {"labelKeys missing", json{{"name", "x"}, {"assigneeProfileId", kId}}, false, count_zh, count_en},
        {"labelKeys empty", complete({{"labelKeys", json::array()}}), true, count_zh, count_en},
        {"labelKeys 51 copies", complete({{"labelKeys", json(std::vector<std::string>(51, "a"))}}), false, count_zh, count_en},
        {"labelKeys with a number", complete({{"labelKeys", {"a", 3}}}), false, "分类无效", "The selected categories are invalid"},
        {"labelKeys with blanks", complete({{"labelKeys", {"a", "  "}}}), false, "分类无效", "The selected categories are invalid"},
        {"assignee without hyphens", complete({{"assigneeProfileId", "aaaaaaaa00004000800000000000000f"}}), false, "负责人无效", "The assignee is invalid"},
        {"assignee null", complete({{"assigneeProfileId", nullptr}}), true, "负责人无效", "The assignee is invalid"},
        {"assignee missing", json{{"name", "x"}, {"labelKeys", {"a"}}}, false, "负责人无效", "The assignee is invalid"},
        {"notifyVia Feishu", complete({{"notifyVia", "Feishu"}}), false, "通知方式无效", "The notification method is invalid"},
        {"notifyVia with blanks", complete({{"notifyVia", " auto"}}), true, "通知方式无效", "The notification method is invalid"},
        {"webhooks null", complete({{"webhookChannelIds", nullptr}}), false, hooks_zh, hooks_en},
        {"webhooks 11", complete({{"webhookChannelIds", json(std::vector<std::string>(11, kHook))}}), false, hooks_zh, hooks_en},
        {"webhook not hex", complete({{"webhookChannelIds", {"zzzzzzzz-0000-4000-8000-000000000001"}}}), false, hooks_zh, hooks_en},
        {"name checked before labels", json{{"name", ""}, {"labelKeys", json::array()}}, true, name_zh, name_en},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto zh = parse_fields(c.body, c.partial, "zh");
        ASSERT_FALSE(zh);
        EXPECT_EQ(zh.error(), c.zh);
        auto en = parse_fields(c.body, c.partial, "en");
        ASSERT_FALSE(en);
        EXPECT_EQ(en.error(), c.en);
    }
}

TEST(ParseFields, AcceptedValuesAsStored) {
    // Forty emoji fill the name limit exactly. The spaces and the U+3000 blank put around them are
    // trimmed before counting, or the name would be too long.
    std::string eighty;
    for (int i = 0; i < 40; ++i) eighty += "😀";
    // " 1e3 " is read as the number 1000, " a" and "a " trim to one key, and a null notifyVia
    // takes the default. A string of 36 hyphens passes as a webhook id, so the form check does not
    // look at where the hyphens stand.
    auto f = parse_fields(complete({{"name", "  " + eighty + "\u3000"},
                                    {"priority", " 1e3 "},
                                    {"labelKeys", {" a", "a ", "b"}},
                                    {"notifyVia", nullptr},
                                    {"webhookChannelIds", {std::string(36, '-'), std::string(36, '-')}}}),
                          false, "zh");
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(*f->name, eighty);
    EXPECT_EQ(*f->priority, 1000);
    EXPECT_EQ(*f->label_keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*f->assignee_profile_id, kId);  // case kept
    EXPECT_EQ(*f->notify_via, "auto");
    EXPECT_EQ(*f->webhook_channel_ids, std::vector<std::string>{std::string(36, '-')});
    EXPECT_FALSE(f->enabled);

    // Conversion follows JavaScript's Number(): null gives 0, true gives 1, ["7"] gives 7. The
    // result must be whole and within 0 to 100000, so 15.0 passes and 15.5 is refused above.
    struct Priority { json value; std::int64_t stored; };
    for (const auto& p : {Priority{"15", 15}, Priority{15.0, 15}, Priority{nullptr, 0}, Priority{true, 1},
                          Priority{json::array({"7"}), 7}, Priority{-0.0, 0}, Priority{100000, 100000}}) {
        auto r = parse_fields(complete({{"priority", p.value}}), false, "en");
        ASSERT_TRUE(r) << p.value.dump();
        EXPECT_EQ(*r->priority, p.stored) << p.value.dump();
    }
}

TEST(ParseFields, PartialModeLeavesMissingKeysAbsent) {
    auto none = parse_fields(json{{"colour", "red"}}, true, "zh");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->any());
    auto empty = parse_fields(json::object(), true, "zh");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->notify_via);  // no default in partial mode
    // An empty list was sent, unlike a missing key, so any() reports a change.
    auto hooks = parse_fields(json{{"webhookChannelIds", json::array()}}, true, "zh");
    ASSERT_TRUE(hooks);
    EXPECT_TRUE(hooks->any());
    auto created = parse_fields(complete(), false, "zh");
    ASSERT_TRUE(created);
    EXPECT_EQ(*created->notify_via, "auto");
}

class References : public WorkflowServer {};

TEST_F(References, AssigneeFirstThenLabelsThenWebhooks) {
    label("a");
    member(kCarol, "member", "left");
    // Dereferences without a check, so the bodies given here must pass the form rules.
    auto fields = [&](json extra) { return *parse_fields(complete(extra), false, "zh"); };

    auto r = check_references(remote, "en", fields({{"assigneeProfileId", kCarol}, {"labelKeys", {"gone"}}}), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "The assignee must be an active member");

    // The fixture seeds Bob as an active member, so the check gets as far as the labels, where one
    // missing key beside a found one is enough to refuse.
    r = check_references(remote, "zh", fields({{"assigneeProfileId", kBob}, {"labelKeys", {"a", "gone"}}}), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "所选分类不存在或已被删除");

    // A key holding a comma cannot be asked for as one value; it finds no label.
    r = check_references(remote, "zh", fields({{"assigneeProfileId", kBob}, {"labelKeys", {"a,a"}}}), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "所选分类不存在或已被删除");

    // An id that finds no channel gets the same text as a malformed one gets from parse_fields.
    r = check_references(remote, "zh", fields({{"assigneeProfileId", kBob}, {"webhookChannelIds", {kHook}}}), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "只能选启用中的外部系统 Webhook，最多 10 个");

    EXPECT_TRUE(check_references(remote, "zh", fields({{"assigneeProfileId", kBob}}), std::nullopt));
}

TEST_F(References, AChangeWithoutWebhooksReadsNoChannels) {
    label("a");
    auto f = *parse_fields(json{{"labelKeys", {"a"}}}, true, "zh");
    gw.clear_log();
    // With a stored workflow's id and no webhookChannelIds, the channels are left alone. With
    // std::nullopt they are read although none were named. The log is not cleared in between, so
    // the count of 1 belongs to the second call.
    EXPECT_TRUE(check_references(remote, "zh", f, workflow(1)));
    EXPECT_EQ(reads_of("mail_alert_group_channels"), 0u);
    EXPECT_TRUE(check_references(remote, "zh", f, std::nullopt));
    EXPECT_EQ(reads_of("mail_alert_group_channels"), 1u);
}

}  // namespace
}  // namespace tidepost::workflows
