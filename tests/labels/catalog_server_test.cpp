// The catalogue read from the stand-in (plain and through the read memo),
// the facet counts over the derived feed views, and what the views show.
#include "labels/catalog/catalog.hpp"
#include "labels/remote_fixture.hpp"

namespace tidepost::labels::catalog {
namespace {

using nlohmann::json;

class CatalogServer : public LabelServer {};

TEST_F(CatalogServer, TheReadAndItsQuery) {
    label("b", {{"sort_order", 2}});
    label("a", {{"sort_order", 1}});
    // Same organisation, different team: with a filter on the organisation alone this row would
    // make the catalogue three labels long.
    gw.seed("email_labels", {{{"id", "x"}, {"key", "x"}, {"organization_id", kOrg}, {"team_id", "other-team"}}});
    auto c = load_catalog(remote);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_EQ(c->size(), 2u);
    EXPECT_EQ((*c)[0].key, "a");
    // Seeding leaves no entry in the log, so the first request on this table is the catalogue read
    // itself.
    const auto read = gw.log_for(gw.table_path("email_labels")).at(0);
    EXPECT_EQ(read.param("select"),
              "id,key,name,description,examples,color,enabled,allow_overlap,visibility,visible_profile_ids,sort_order,parent_id");
    EXPECT_EQ(read.param("order"), "sort_order.asc");
    EXPECT_EQ(read.param("limit"), "500");
    EXPECT_EQ(read.param("organization_id.eq"), kOrg);
    EXPECT_EQ(read.param("team_id.eq"), kTeam);
}

TEST_F(CatalogServer, TheMemoIsPerMemberAndDroppedByLabelWrites) {
    label("a");
    ASSERT_TRUE(load_catalog_cached(remote));
    ASSERT_TRUE(load_catalog_cached(remote));
    EXPECT_EQ(reads_of("email_labels"), 1u);

    // The copy differs from `remote` in nothing but the profile, so a second request can only come
    // from the memo key.
    auto other = remote;
    other.scope.profile_id = "other";
    ASSERT_TRUE(load_catalog_cached(other));
    EXPECT_EQ(reads_of("email_labels"), 2u) << "the key holds the profile";

    // a write elsewhere keeps it; a label write or a label function drops it
    ASSERT_TRUE(remote.insert("email_messages", {{"id", "e"}}));
    ASSERT_TRUE(load_catalog_cached(remote));
    EXPECT_EQ(reads_of("email_labels"), 2u);
    ASSERT_TRUE(remote.insert("email_labels", {{"key", "b"}, {"name", "b"}, {"organization_id", kOrg}, {"team_id", kTeam}}));
    auto fresh = load_catalog_cached(remote);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 2u);
    // Called for its effect on the memo: the function changes no label here, yet the next cached
    // read has to go to the server again.
    ASSERT_TRUE(facet_counts(remote, json::array(), json::array()));
    ASSERT_TRUE(load_catalog_cached(remote));
    // The total runs: first read 1, the other profile 2, the insert 3, the read after it 4, the
    // read after the label function 5.
    EXPECT_EQ(reads_of("email_labels"), 5u);  // four reads and the insert
}

TEST_F(CatalogServer, AFailedReadIsAnsweredAndNotRemembered) {
    // The fault hits the first read; the second call gets through with the same client and
    // profile, so a remembered failure would show up as a second error.
    gw.inject(testsupport::Fault::html_502(gw.table_path("email_labels")));
    auto failed = load_catalog_cached(remote);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "tidepost 服务出错了，请稍后再试");
    label("a");
    auto c = load_catalog_cached(remote);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), 1u);
}

TEST_F(CatalogServer, FacetCountsOverTheFeed) {
    label("p");
    label("kid", {{"parent_id", "id-p"}});
    label("q");
    email("e1", {"p"});
    email("e2", {"kid", "q"});
    email("e3", json::array());
    email("e4", nullptr, {{"handling_state", "done"}});
    email("e5", {"q"}, {{"deleted_at", "2024-01-01T00:00:00Z"}});
    // An e-mail counts when at least one variant matches it, and once even if several do: e4 gets
    // in through the second alone, while e2 fits both the first and the third.
    const json variants = json::array({{{"team_id.eq", kTeam}, {"handling_state.eq", "triaging"}},
                                        {{"team_id.eq", kTeam}, {"handling_state.eq", "done"}},
                                        {{"team_id.eq", kTeam}, {"labels_text.like", "%,q,%"}}});
    const json groups = json::array({{{"label", "p"}, {"matchKeys", {"p", "kid"}}}, {{"label", "q"}, {"matchKeys", {"q"}}}});
    auto r = facet_counts(remote, variants, groups);
    ASSERT_TRUE(r) << r.error().message;
    // p is 2 from e1 and from e2, whose label kid is among p's match keys. q is 1 because e5 is
    // deleted. Untagged are e3 with an empty list and e4 with null.
    EXPECT_EQ(*r, json({{"counts", {{"p", 2}, {"q", 1}}}, {"untagged", 2}}));
    // the reply comes back unwrapped whatever its shape
    gw.on_rpc("count_inbox_label_facet_counts", [](const json&) {
        return json::array({{{"count_inbox_label_facet_counts", {{"counts", {{"p", 7}}}}}}});
    });
    EXPECT_EQ(facet_counts(remote, variants, groups).value(), json({{"counts", {{"p", 7}}}}));
    // The last entry is the call just made; the one before it belongs to the first count.
    const auto call = gw.log_for(gw.table_path("rpc/count_inbox_label_facet_counts")).back();
    EXPECT_EQ(json::parse(call.body), json({{"p_variants", variants}, {"p_label_groups", groups}}));
}

TEST_F(CatalogServer, TheFeedViewsFollowTheTables) {
    members_only("mine", {"me", "you"});
    members_only("ours", {"you", "me", "them"});
    label("open");
    email("e1", {"mine", "ours", "open"});
    email("e2", {"open"});
    email("e3", nullptr);
    auto rows = gw.select("inbox_mail_workflow_feed", {{"team_id.eq", kTeam}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["email_id"], "e1");
    EXPECT_EQ(rows[0]["labels_text"], ",mine,ours,open,");
    // Only profiles that may see every restricted label of the e-mail are listed: mine allows me
    // and you, ours also allows them, so them drops out. The label open restricts nobody.
    EXPECT_EQ(rows[0]["label_viewers_text"], ",me,you,");
    EXPECT_EQ(rows[0]["effective_display_state"], "triaging");
    // Null means that no label restricts the e-mail, which differs from a list of viewers that is
    // empty.
    EXPECT_TRUE(rows[1]["label_viewers_text"].is_null());
    // Null labels still give the two outer commas, so a pattern such as `%,q,%` can be applied to
    // the text without a special case.
    EXPECT_EQ(rows[2]["labels_text"], ",,");
    EXPECT_EQ(rows[2]["conversation_hidden"], false);

    // a write through the table API shows in the next read
    ASSERT_TRUE(remote.update("email_messages", server::serverdb::Query().filter("id", "eq", "e2"), {{"handling_state", "done"}}));
    auto done = remote.rows("inbox_mail_workflow_feed", server::serverdb::Query().filter("effective_display_state", "eq", "done"));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ((*done)[0]["email_id"], "e2");
    // Them may see ours but not mine, so e1 must not match a search for that viewer.
    auto viewers = remote.rows("inbox_mail_workflow_label_feed",
                               server::serverdb::Query().filter("label_viewers_text", "like", "%,them,%"));
    ASSERT_TRUE(viewers);
    EXPECT_TRUE(viewers->empty());
    EXPECT_FALSE(remote.update("inbox_mail_workflow_feed", server::serverdb::Query(), {{"x", 1}})) << "views are read-only";
}

TEST_F(CatalogServer, LabelTableKeys) {
    ASSERT_TRUE(remote.insert("email_messages", {{"id", "new"}}));
    EXPECT_EQ(gw.select("email_messages", {{"id.eq", "new"}})[0]["handling_state"], "triaging");
    // The name ends in a final sigma, while its capital form lowercases letter by letter to an
    // ordinary one. The clash below therefore needs a comparison that treats both sigmas as equal.
    label("a", {{"name", "Σίσυφος"}});
    auto clash = remote.insert("email_labels", {{"key", "b"}, {"name", "ΣΊΣΥΦΟΣ"}, {"organization_id", kOrg}, {"team_id", kTeam}});
    ASSERT_FALSE(clash);
    EXPECT_TRUE(clash.error().is_conflict());
    // The same name and key pass in another team, so uniqueness holds within a team.
    EXPECT_TRUE(remote.insert("email_labels", {{"key", "b"}, {"name", "ΣΊΣΥΦΟΣ"}, {"organization_id", kOrg}, {"team_id", "t2"}}));
    // Here the name is new and the key alone collides.
    EXPECT_FALSE(remote.insert("email_labels", {{"key", "a"}, {"name", "other"}, {"organization_id", kOrg}, {"team_id", kTeam}}));
}

}  // namespace
}  // namespace tidepost::labels::catalog
