// The filter set of a query, its variants (label children, the viewer's
// label visibility, triage reasons), the feed view rule, the query and JSON
// forms of a set, and the team's flows.
#include "inbox/filters.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

namespace tidepost::inbox::filters {
namespace {

using query::InboxQuery;
using testing::label;
using testing::team_scope;
using testing::World;

// The scope is the fixture's team scope throughout, so the expected values org-1, team-1 and p-ann
// come from there. The optional label is handed on as it is.
FilterSet of(const std::string& search, std::optional<std::string_view> l = std::nullopt) {
    return filters_for(InboxQuery::from_search(search), team_scope(), l);
}

// A set is an ordered list of pairs, so this walks it and returns the first match. No result means
// that the key is absent, which differs from a key with an empty value.
std::optional<std::string> value(const FilterSet& f, std::string_view key) {
    for (const auto& [k, v] : f)
        if (k == key) return v;
    return std::nullopt;
}

// The comparison covers the order of the pairs as well as their values, so moving a filter within
// the set breaks this case.
TEST(FilterSet, TodoTabInOrder) {
    EXPECT_EQ(of("tab=todo"), (FilterSet{{"organization_id.eq", "org-1"},
                                         {"team_id.eq", "team-1"},
                                         {"is_merged_email.eq", "false"},
                                         {"mail_workflow_is_merged.eq", "false"},
                                         {"conversation_hidden.eq", "false"},
                                         {"effective_display_state.in", "todo,unassigned,in_progress,overdue"}}));
}

TEST(FilterSet, PairsOfTheKeys) {
    // A search text drops the state filter of the tab, so the search also reaches items in other
    // states. The text is lowercased and wrapped in wildcards.
    auto searched = of("tab=done&q=Invoice");
    EXPECT_FALSE(value(searched, "effective_display_state.in"));
    EXPECT_EQ(value(searched, "thread_search_text.like"), "%invoice%");
    EXPECT_FALSE(value(of("tab=all"), "effective_display_state.in"));
    EXPECT_EQ(value(of("tab=triaging"), "effective_display_state.eq"), "triaging");

    struct Level { const char* search; const char* importance; };
    // The two settings narrow each other. The important flag alone allows urgent and high; P0
    // leaves urgent of these, and P2 leaves nothing. An empty overlap and the unknown P7 both give
    // "none" instead of dropping the filter, which would have listed everything.
    for (const auto& c : std::vector<Level>{{"level=P2&important=1", "none"}, {"level=P0&important=1", "urgent"},
                                            {"important=1", "urgent,high"}, {"level=P7", "none"}, {"level=P3", "low"}})
        EXPECT_EQ(value(of(c.search), "importance.in"), c.importance) << c.search;
    EXPECT_FALSE(value(of(""), "importance.in"));

    // Both settings write the key mail_workflow_run_id.is. Setting a key again must replace the
    // earlier pair, so that it is sent once.
    auto owner = of("flow=none&owner=unassigned");
    EXPECT_EQ(std::count_if(owner.begin(), owner.end(), [](const Pair& p) { return p.first == "mail_workflow_run_id.is"; }), 1);
    EXPECT_EQ(owner[owner.size() - 2].first, "mail_workflow_run_id.is");  // moved to the end by the second setting
    EXPECT_EQ(owner.back(), (Pair{"mail_workflow_status.eq", "pending"}));
    auto mine = of("tab=mine");
    // The assignee is the caller's own profile id from the scope, not a value from the search.
    EXPECT_EQ(value(mine, "mail_workflow_assignee_profile_id.eq"), "p-ann");
    EXPECT_EQ(mine.back(), (Pair{"mail_workflow_run_type.eq", "assignment"}));

    // The percent sign and the comma are taken out of the label before it goes into the pattern.
    // Left in, the first would match any text and the second would end the label early. The commas
    // around it make the match cover a whole label, not a part of one.
    EXPECT_EQ(value(of("", "a%b,c"), "labels_text.like"), "%,abc,%");
    // Nothing is left of this label once those signs are gone, so no filter is set.
    EXPECT_FALSE(value(of("", "%,%"), "labels_text.like"));
    // The special label __none__ is matched by equality with ",,", not by a pattern.
    EXPECT_EQ(value(of("", "__none__"), "labels_text.eq"), ",,");

    auto q = InboxQuery::from_search("from=2024-03-10&to=2024-03-10&ids=0000000a-0000-4000-8000-00000000000a");
    // The zone has to be set before filters_for runs, since the day limits are computed from it.
    q.time_zone = "Europe/Berlin";
    auto dated = filters_for(q, team_scope(), std::nullopt);
    // The same day as start and end covers that whole local day. Berlin is one hour ahead of UTC
    // on this date, so the day starts at 23:00 UTC on the 9th. The upper limit is the next local
    // midnight and is exclusive.
    EXPECT_EQ(value(dated, "received_at.gte"), "2024-03-09T23:00:00.000Z");
    EXPECT_EQ(value(dated, "received_at.lt"), "2024-03-10T23:00:00.000Z");
    EXPECT_EQ(value(dated, "email_id.in"), "0000000a-0000-4000-8000-00000000000a");
}

TEST(Variants, LabelChildrenViewerAndReason) {
    // Bills has the children tax and rent. Misc has no parent and must not show up when bills is
    // asked for.
    const std::vector<labels::catalog::Label> family = {label("bills"), label("tax", "bills"), label("rent", "bills"), label("misc")};
    auto q = InboxQuery::from_search("label=bills");
    // The first flag decides whether the label is applied: true gives one set for the label itself
    // and one per child, false gives a single set with no label filter.
    auto three = variants_for(q, team_scope(), family, true, true);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(value(three[0], "labels_text.like"), "%,bills,%");
    EXPECT_EQ(value(three[1], "labels_text.like"), "%,tax,%");
    EXPECT_EQ(value(three[2], "labels_text.like"), "%,rent,%");
    auto plain = variants_for(q, team_scope(), family, false, true);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(value(plain[0], "labels_text.like"));

    auto restricted = family;
    // One label with a member list in the catalog is enough to split each set by viewer, even
    // though the query does not ask for that label.
    restricted.push_back(label("secret", std::nullopt, {"p_x%", "p-ann"}));
    auto six = variants_for(q, team_scope(), restricted, true, true);
    // Three label keys times two viewer forms: rows with no viewer list, and rows whose list names
    // the caller. The viewer form changes fastest, so the sets at 0 and 1 are both for bills.
    ASSERT_EQ(six.size(), 6u);
    EXPECT_EQ(six[0].back(), (Pair{"label_viewers_text.is", "null"}));
    EXPECT_EQ(six[1].back(), (Pair{"label_viewers_text.like", "%,p-ann,%"}));
    EXPECT_EQ(value(six[1], "labels_text.like"), "%,bills,%");
    // The view follows from the set itself: a filter on label_viewers_text selects the label feed,
    // and a set without it stays on the plain feed.
    EXPECT_EQ(feed_view(six[0]), kLabelFeed);
    EXPECT_EQ(feed_view(three[0]), kFeed);

    auto triage = InboxQuery::from_search("label=bills&tab=triaging&reason=needs_human");
    auto split = variants_for(triage, team_scope(), restricted, true, true);
    ASSERT_EQ(split.size(), 24u);  // 3 keys, x2 viewers, x4 reason sets
    // The reason changes fastest, then the viewer, then the label. Sets 0 to 3 are the four reason
    // sets for bills without viewers, and set 4 starts them again for the caller's viewer form.
    EXPECT_EQ(value(split[0], "action_type.is"), "null");
    EXPECT_EQ(value(split[3], "processing_status.eq"), "ignored");
    EXPECT_EQ(value(split[4], "label_viewers_text.like"), "%,p-ann,%");
    // Outside the triaging tab the reason is ignored, and so it is beside a search text in the
    // next line. Both leave only the two viewer forms.
    EXPECT_EQ(variants_for(InboxQuery::from_search("tab=todo&reason=needs_human"), team_scope(), restricted, true, true).size(), 2u);
    EXPECT_EQ(variants_for(InboxQuery::from_search("tab=triaging&reason=needs_human&q=x"), team_scope(), restricted, true, true).size(), 2u);

    // A pair of the variant removes the base pair with the same key and goes to the end, while
    // other base pairs stay.
    auto reason_wins = with_variants({{"processing_status.eq", "completed"}, {"x.eq", "1"}}, {{{"processing_status.eq", "failed"}}});
    EXPECT_EQ(reason_wins[0], (FilterSet{{"x.eq", "1"}, {"processing_status.eq", "failed"}}));
}

TEST(Variants, QueryAndJsonForms) {
    // A key without a dot has no operator and is left out of the query. The dot inside the value
    // "%,a.b,%" does not matter, since only the key is split.
    auto q = feed_query({{"effective_display_state.in", "done,cancelled"}, {"label_viewers_text.like", "%,a.b,%"}, {"nodot", "x"}});
    EXPECT_EQ(q.params(), (std::vector<std::pair<std::string, std::string>>{{"effective_display_state.in", "done,cancelled"},
                                                                            {"label_viewers_text.like", "%,a.b,%"}}));
    // In the JSON form a repeated key keeps its last value, here 3, and the keys come out sorted
    // because nlohmann::json stores objects that way.
    EXPECT_EQ(as_variant({{"b.eq", "1"}, {"a.eq", "2"}, {"b.eq", "3"}}).dump(), R"({"a.eq":"2","b.eq":"3"})");
}

TEST(Flows, TheTeamsRulesOrNothing) {
    World w;
    // The rules are seeded out of order, and r3 has the lowest priority number but belongs to
    // another team. The expected list therefore shows both the sort by priority and the limit to
    // the caller's team.
    w.gw.seed("team_work_assign_rules",
              {{{"id", "r2"}, {"team_id", "team-1"}, {"name", "B"}, {"enabled", false}, {"priority", 20}, {"label_keys", {"tax"}}},
               {{"id", "r1"}, {"team_id", "team-1"}, {"name", "A"}, {"enabled", true}, {"priority", 10}},
               {{"id", "r3"}, {"team_id", "team-2"}, {"name", "C"}, {"priority", 1}}});
    EXPECT_EQ(team_flows(w.remote).dump(),
              R"([{"enabled":true,"id":"r1","labelKeys":null,"name":"A"},{"enabled":false,"id":"r2","labelKeys":["tax"],"name":"B"}])");

    w.gw.clear_log();
    // The scope is changed on a copy, because the last check still needs the team scope of
    // w.remote.
    auto personal = w.remote;
    personal.scope.personal = true;
    EXPECT_EQ(team_flows(personal), nlohmann::json::array());
    EXPECT_EQ(w.gw.request_count(), 0u);

    // A failed read gives the same empty list as a team without rules, so the caller cannot tell
    // the two apart from the result.
    w.gw.inject(testsupport::Fault::status(w.gw.table_path("team_work_assign_rules"), 500, {{"message", "x"}}));
    EXPECT_EQ(team_flows(w.remote), nlohmann::json::array());
}

}  // namespace
}  // namespace tidepost::inbox::filters
