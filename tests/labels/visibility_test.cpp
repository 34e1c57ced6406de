// Who sees a label and its e-mails: the member check, the router's guard
// with the server reads it makes, the feed filter, the offered labels and
// the visibility a member sets.
#include "labels/catalog/catalog.hpp"
#include "labels/remote_fixture.hpp"

namespace tidepost::labels::catalog {
namespace {

using nlohmann::json;

// Four labels cover the cases: one open to everyone, one limited to "me", one limited to "other",
// and a child of that last one with no limit of its own. The rows name a parent by row id, so the
// catalogue has to turn parent_id 3 into the key "theirs".
Catalog sample() {
    return catalog_from_rows({{{"id", "1"}, {"key", "open"}, {"name", "Open"}},
                              {{"id", "2"}, {"key", "mine"}, {"name", "Mine"}, {"visibility", "members"}, {"visible_profile_ids", {"me"}}},
                              {{"id", "3"}, {"key", "theirs"}, {"name", "Theirs"}, {"visibility", "members"}, {"visible_profile_ids", {"other"}}},
                              {{"id", "4"}, {"key", "kid"}, {"name", "Kid"}, {"parent_id", "3"}}});
}

TEST(Visibility, AnEmailIsHiddenByAnyLabelTheMemberMayNotSee) {
    const auto c = sample();
    // Each pair holds the stored label value and whether "me" may see the e-mail. One hidden label
    // is enough to hide it, so open plus theirs gives false. A key the catalogue does not hold
    // hides nothing, blanks around a key are ignored, and a parent's limit is not passed down, so
    // kid stays visible.
    const std::pair<json, bool> cases[] = {
        {nullptr, true},
        {"theirs", true},  // not an array: no keys
        {json::array(), true},
        {{"unknown"}, true},
        {{"open", "mine"}, true},
        {{"theirs"}, false},
        {{"open", "theirs"}, false},
        {{" theirs "}, false},
        {{"kid"}, true},
    };
    for (const auto& [labels, visible] : cases) EXPECT_EQ(email_visible_to(c, labels, "me"), visible) << labels.dump();
    EXPECT_TRUE(email_visible_to(c, {"theirs"}, "other"));
}

TEST(Visibility, FeedFiltersAndOptions) {
    // Without a members-only label there is nothing to filter, so no filter pairs come back at
    // all.
    EXPECT_FALSE(viewer_filters(catalog_from_rows({{{"key", "a"}}}), "me"));
    // The id ends up in a LIKE pattern, so characters with a meaning there or in the
    // comma-separated list are dropped: p_1%,\x becomes p1x.
    auto f = viewer_filters(sample(), "p_1%,\\x");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0], (FilterPair{"label_viewers_text.is", "null"}));
    // The commas on both sides make this a match on a whole entry; p1x does not match an entry
    // such as p1x2.
    EXPECT_EQ((*f)[1], (FilterPair{"label_viewers_text.like", "%,p1x,%"}));

    // a visible child of a hidden parent is offered, pointing at that parent
    auto options = visible_options(sample(), "me");
    ASSERT_EQ(options.size(), 3u) << options.dump();
    EXPECT_EQ(options[2]["key"], "kid");
    EXPECT_EQ(options[2]["parentKey"], "theirs");
    EXPECT_EQ(options[0]["key"], "mine");
    EXPECT_EQ(options[0]["restricted"], true);
    EXPECT_EQ(options[1]["restricted"], false);
}

TEST(Visibility, ResolvingWhatALabelBodySets) {
    using Ids = std::optional<std::vector<std::string>>;
    struct Case {
        std::optional<std::string> requested;
        Ids ids;
        std::string current;
        std::vector<std::string> current_ids;
        std::string want;  // "visibility:ids" or the error
    };
    // A value the body leaves out falls back to the current one, while an empty list is a choice
    // of nobody and is refused. "everyone" drops the ids before they are checked, so x passes
    // there but is refused under "members". Ids already stored are checked again too, duplicates
    // are kept, and an unknown visibility goes through unchanged.
    const Case cases[] = {
        {"everyone", Ids{{"me", "x"}}, "members", {"me"}, "everyone:"},
        {std::nullopt, std::nullopt, "everyone", {"x"}, "everyone:"},
        {"members", std::nullopt, "everyone", {}, "指定成员可见时，至少要选一个人"},
        {"members", Ids(std::vector<std::string>{}), "members", {"me"}, "指定成员可见时，至少要选一个人"},
        {"members", Ids{{"me", "x"}}, "everyone", {}, "可见成员里有人已经不在本团队，请刷新后重选"},
        {"members", Ids{{"me", "me"}}, "everyone", {}, "members:me,me,"},
        {std::nullopt, std::nullopt, "members", {"other"}, "可见成员里有人已经不在本团队，请刷新后重选"},
        {std::nullopt, std::nullopt, "members", {"me"}, "members:me,"},
        {"anything", Ids{{"me"}}, "everyone", {}, "anything:me,"},
    };
    for (const auto& c : cases) {
        auto r = resolve_visibility(c.requested, c.ids, c.current, c.current_ids, "me");
        std::string got;
        if (!r) {
            EXPECT_EQ(r.error().status, 400);
            EXPECT_FALSE(r.error().code);
            got = r.error().message;
        } else {
            // Visibility and ids are joined into one string, so an empty list shows as a bare
            // colon, as in "everyone:".
            got = r->visibility + ":";
            for (const auto& id : r->profile_ids) got += id + ",";
        }
        EXPECT_EQ(got, c.want) << c.requested.value_or("-") << " / " << c.current;
    }
}

class Guard : public LabelServer {};

TEST_F(Guard, ReadsNothingForOtherSegmentsAndOnlyWhatItNeeds) {
    // A route name, 32 hex digits without dashes and an empty segment are not taken for an e-mail
    // id; the guard passes them before it reads the catalogue.
    for (std::string id : {"batch-state", "4c5d6e7f0000400080000123456789ab", ""}) EXPECT_TRUE(require_visible(remote, id)) << id;
    EXPECT_EQ(gw.request_count(), 0u);

    label("open");
    email(kEmail, {"open"});
    EXPECT_TRUE(require_visible(remote, kEmail));
    EXPECT_TRUE(require_visible(remote, kEmail));
    EXPECT_EQ(reads_of("email_labels"), 1u) << "the catalogue is memoised";
    EXPECT_EQ(reads_of("email_messages"), 0u) << "no members-only label: the catalogue alone";
}

TEST_F(Guard, AMembersOnlyLabelReadsTheEmailsLabelsEachTime) {
    label("open");
    // One members-only label anywhere in the catalogue makes the guard read the e-mail, even
    // though this e-mail does not carry it.
    members_only("theirs", {"other"});
    email(kEmail, {"open"});
    EXPECT_TRUE(require_visible(remote, kEmail));
    EXPECT_TRUE(require_visible(remote, kEmail));
    EXPECT_EQ(reads_of("email_labels"), 1u);
    ASSERT_EQ(reads_of("email_messages"), 2u) << "the e-mail's labels are never memoised";
    const auto read = gw.log_for(gw.table_path("email_messages")).front();
    EXPECT_EQ(read.param("select"), "ai_labels");
    EXPECT_EQ(read.param("id.eq"), kEmail);
    EXPECT_EQ(read.param("team_id.eq"), kTeam);
    EXPECT_EQ(read.param("organization_id.eq"), kOrg);
}

TEST_F(Guard, HiddenEmailsAreAnsweredAsMissing) {
    members_only("theirs", {"other"});
    label("open");
    // An id in upper case must count as an e-mail id as well; otherwise the guard would pass it as
    // some other segment.
    const std::string upper = "4C5D6E7F-0000-4000-8000-0123456789AB";
    email(upper, {"open", "theirs"});
    auto r = require_visible(remote, upper);
    ASSERT_FALSE(r);
    // The status is 404 and not 403, so the answer does not reveal that the hidden e-mail exists.
    EXPECT_EQ(r.error().status, 404);
    EXPECT_EQ(r.error().message, "未找到该邮件");
    EXPECT_FALSE(r.error().code);

    EXPECT_TRUE(require_visible(remote, "99999999-0000-4000-8000-0123456789ab")) << "not in the space: the handler answers";
    remote.scope.profile_id = "other";
    EXPECT_TRUE(require_visible(remote, upper));
}

TEST_F(Guard, AServerFailureIsTheAnswer) {
    // The catalogue is read first, so its failure ends the check. The e-mail is not let through on
    // a failed read, and the gateway's 401 reaches the caller as a 403.
    gw.inject(testsupport::Fault::status(gw.table_path("email_labels"), 401, {{"message", "no"}}));
    auto r = require_visible(remote, kEmail);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "没有权限访问这些数据，请重新登录后再试");
}

}  // namespace
}  // namespace tidepost::labels::catalog
