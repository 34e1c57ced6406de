// The label record read from server rows, catalogue order, new keys, and
// the small readers and lookups every label operation shares.
#include "labels/catalog/catalog.hpp"

#include "server/serverdb.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace tidepost::labels::catalog {
namespace {

using nlohmann::json;

// Feeds hand-written rows to the label parser, the catalogue builder and the small readers, with
// no server behind them, and pins the exact output. Rows from this helper get the key `c_` plus
// their id, which keeps the parent ids of the input apart from the parent keys of the output.
// `catalog_from_rows` resolves those ids and sorts, and the lookups then run on the catalogue it
// returns, so their expected order depends on its sorting.
json row(std::string id, std::string name, json sort, json parent = nullptr) {
    return {{"id", id}, {"key", "c_" + id}, {"name", name}, {"sort_order", sort}, {"parent_id", parent}};
}

std::vector<std::string> names_of(const Catalog& c) {
    std::vector<std::string> out;
    for (const auto& l : c) out.push_back(l.name);
    return out;
}

TEST(LabelRecord, ColumnsMissingOrMistypedTakeTheirDefaults) {
    struct Case {
        json columns;
        std::string field, want;
    };
    // Turns one field into text so that a single table can cover fields of different types. A
    // field name not listed here, such as `texts`, gives name, key and description joined by bars.
    auto of = [](const Label& l, const std::string& field) -> std::string {
        if (field == "color") return l.color;
        if (field == "enabled") return l.enabled ? "true" : "false";
        if (field == "allow_overlap") return l.allow_overlap ? "true" : "false";
        if (field == "visibility") return l.visibility;
        if (field == "ids") return json(l.visible_profile_ids).dump();
        if (field == "sort") return std::to_string(l.sort_order);
        return l.name + "|" + l.key + "|" + l.description;
    };
    // Values are taken strictly. `SKY` is no known colour because case counts, the text "false" is
    // no boolean, and 4.0 is no integer although it is whole. An unsigned number above the signed
    // 64-bit maximum falls back to 0, while the maximum itself is kept. Visibility `members` needs
    // at least one id left after trimming, or the label becomes visible to everyone; an id list is
    // kept even when visibility is `everyone`. Names are not trimmed.
    const Case cases[] = {
        {{{"color", "emerald"}}, "color", "emerald"},
        {{{"color", "SKY"}}, "color", "slate"},
        {{{"color", ""}}, "color", "slate"},
        {{{"color", nullptr}}, "color", "slate"},
        {{{"enabled", "false"}}, "enabled", "true"},
        {{{"enabled", false}}, "enabled", "false"},
        {{{"allow_overlap", nullptr}}, "allow_overlap", "true"},
        {{{"allow_overlap", "false"}}, "allow_overlap", "true"},
        {{{"allow_overlap", false}}, "allow_overlap", "false"},
        {{{"visibility", "members"}, {"visible_profile_ids", json::array()}}, "visibility", "everyone"},
        {{{"visibility", "members"}, {"visible_profile_ids", {"", "  "}}}, "visibility", "everyone"},
        {{{"visibility", "members"}, {"visible_profile_ids", {"p1", " p1 "}}}, "visibility", "members"},
        {{{"visibility", "members"}, {"visible_profile_ids", {"p1", " p1 "}}}, "ids", R"(["p1"])"},
        {{{"visibility", "Members"}, {"visible_profile_ids", {"p1"}}}, "visibility", "everyone"},
        {{{"visibility", "everyone"}, {"visible_profile_ids", {"p1"}}}, "ids", R"(["p1"])"},
        {{{"sort_order", -3}}, "sort", "-3"},
        {{{"sort_order", 2.5}}, "sort", "0"},
        {{{"sort_order", 4.0}}, "sort", "0"},
        {{{"sort_order", "2"}}, "sort", "0"},
        {{{"sort_order", 18446744073709551615ULL}}, "sort", "0"},
        {{{"sort_order", 9223372036854775807LL}}, "sort", "9223372036854775807"},
        {{{"name", " A "}, {"key", 5}, {"description", nullptr}}, "texts", " A ||"},
    };
    for (const auto& c : cases) EXPECT_EQ(of(Label::from_row(c.columns, std::nullopt), c.field), c.want) << c.columns.dump();
}

TEST(LabelRecord, Shapes) {
    // The parent's key is handed in separately, since a row holds just the parent's id and one row
    // cannot resolve it.
    auto l = Label::from_row({{"id", "r1"}, {"key", "c_a"}, {"name", "A"}, {"visibility", "members"},
                              {"visible_profile_ids", {"p1"}}, {"sort_order", 7}, {"color", "rose"}},
                             "c_parent");
    // Objects of this JSON type keep their keys sorted, so comparing the dumped text is stable and
    // also catches a field that was added or lost.
    EXPECT_EQ(l.def().dump(),
              R"({"allowOverlap":true,"color":"rose","description":"","enabled":true,"examples":"","key":"c_a","name":"A",)"
              R"("parentKey":"c_parent","sortOrder":7,"visibility":"members","visibleProfileIds":["p1"]})");
    // The answer depends on the profile that asks: p1 is in the visible list, p2 is not.
    EXPECT_EQ(l.managed("p2")["selfVisible"], false);
    EXPECT_EQ(l.managed("p1")["selfVisible"], true);
    // The option carries a `restricted` flag in place of the visibility and the list of profile
    // ids.
    EXPECT_EQ(l.option().dump(), R"({"color":"rose","key":"c_a","name":"A","parentKey":"c_parent","restricted":true})");
    EXPECT_EQ(l.for_workflow().dump(),
              R"({"allowOverlap":true,"description":"","enabled":true,"examples":"","key":"c_a","name":"A","parentKey":"c_parent"})");
    // Without a parent the field is present and null, not left out.
    EXPECT_TRUE(Label::from_row(json::object(), std::nullopt).def()["parentKey"].is_null());
    EXPECT_EQ(def_list({l, l}).size(), 2u);
    EXPECT_EQ(for_workflow_list({l})[0], l.for_workflow());
}

TEST(CatalogOrder, ParentsThenChildrenThenOrphans) {
    auto c = catalog_from_rows({row("work", "Work", 2), row("home", "Home", 1), row("bills", "Bills", 1, "work"),
                                row("tax", "Tax", 0, "bills"), row("misc", "Misc", 5, "gone")});
    // Top-level labels go by sort order: Home 1, Work 2, Misc 5. Bills follows its parent Work.
    // Tax hangs under Bills, which is itself a child, so it is placed after all the others.
    EXPECT_EQ(names_of(c), (std::vector<std::string>{"Home", "Work", "Bills", "Misc", "Tax"}));
    EXPECT_EQ(c[2].parent_key, "c_work");
    EXPECT_FALSE(c[3].parent_key) << "a parent that is not in the read makes a top-level label";
    EXPECT_EQ(c[4].parent_key, "c_bills");

    // With equal sort orders the name decides, compared by character code, so the capital B comes
    // before both small letters.
    EXPECT_EQ(names_of(catalog_from_rows({row("1", "b", 0), row("2", "B", 0), row("3", "a", 0)})),
              (std::vector<std::string>{"B", "a", "b"}));
    // two top-level labels sharing a key: every child follows the first
    auto twins = catalog_from_rows({{{"id", "x"}, {"key", "k"}, {"name", "X"}}, {{"id", "y"}, {"key", "k"}, {"name", "Y"}},
                                    {{"id", "c"}, {"key", "kc"}, {"name", "C"}, {"parent_id", "y"}}});
    // C names y as its parent, but children are grouped by the parent's key, and k is first met at
    // X.
    EXPECT_EQ(names_of(twins), (std::vector<std::string>{"X", "C", "Y"}));
    // a later row with the same id names the parent key
    auto later = catalog_from_rows({{{"id", "d"}, {"key", "first"}, {"name", "A"}}, {{"id", "d"}, {"key", "second"}, {"name", "B"}},
                                    {{"id", "e"}, {"key", "e"}, {"name", "C"}, {"parent_id", "d"}}});
    // Both rows have the id d, and the last one read sets the key that the id stands for.
    EXPECT_EQ(later.back().parent_key, "second");
    EXPECT_TRUE(catalog_from_rows({}).empty());
}

TEST(CatalogKeys, NewKeysHaveTheirForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        auto key = new_key();
        // Two characters of prefix and eight that vary.
        ASSERT_EQ(key.size(), 10u) << key;
        ASSERT_EQ(key.substr(0, 2), "c_");
        for (char ch : key.substr(2)) ASSERT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) << key;
        // Index 8 is the seventh character after the prefix. It takes one of 16 values, 2 to 9 or
        // a to h, where its neighbours may be any small letter or digit.
        const char seventh = key[8];
        ASSERT_TRUE((seventh >= '2' && seventh <= '9') || (seventh >= 'a' && seventh <= 'h')) << key;
        seen.insert(key);
    }
    // Keys are drawn without knowledge of earlier ones, so a repeat is possible; up to nine in
    // 10000 are tolerated.
    EXPECT_GT(seen.size(), 9990u);
}

TEST(CatalogLookups, ChildrenMatchKeysAndNames) {
    auto c = catalog_from_rows({row("p", "Parent", 1), row("c1", "One", 2, "p"), row("c2", "Two", 1, "p"),
                                {{"id", "h"}, {"key", "c_h"}, {"name", "Hidden"}, {"visibility", "members"}, {"visible_profile_ids", {"other"}}}});
    EXPECT_TRUE(has_children(c, "c_p"));
    EXPECT_FALSE(has_children(c, "c_c1"));
    // The label's own key comes first, then its children in catalogue order: c2 has sort order 1
    // and c1 has 2.
    EXPECT_EQ(match_keys(c, "c_p"), (std::vector<std::string>{"c_p", "c_c2", "c_c1"}));
    // An unknown key still matches itself, so the result is not empty.
    EXPECT_EQ(match_keys(c, "nope"), (std::vector<std::string>{"nope"}));
    EXPECT_EQ(names(c, json::array(), "me"), "无");
    EXPECT_EQ(names(c, nullptr, "me"), "无");
    // A label the viewer may not see is replaced by a placeholder and its name stays hidden, while
    // a key the catalogue does not hold is shown as it is.
    EXPECT_EQ(names(c, {"c_h", "c_unknown"}, "me"), "（你看不到的分类）、c_unknown");
    // Keys are trimmed before duplicates are dropped, so the first and third are one label. The
    // order is that of the input, not of the catalogue.
    EXPECT_EQ(names(c, {" c_p ", "c_c1", "c_p"}, "me"), "Parent、One");
    EXPECT_EQ(names(c, {"c_h"}, "other"), "Hidden");
}

TEST(JsonReaders, StringListCountAndFunctionReplies) {
    // Entries are trimmed, then blanks, repeats and non-strings are left out; one bad entry does
    // not spoil the list.
    EXPECT_EQ(string_list(json::array({" word ", "word", "", 3, "other"})), (std::vector<std::string>{"word", "other"}));
    // A lone string is not taken for a list of one.
    for (const json& v : {json("word"), json::object({{"a", "b"}}), json(3), json(nullptr), json(true)}) EXPECT_TRUE(string_list(v).empty());

    // Whatever is not an integer within the signed 64-bit range reads as 0, even 1.0, and so does
    // a value that is not an object. Negative counts pass unchanged.
    const std::pair<json, std::int64_t> counts[] = {
        {{{"n", -2}}, -2}, {{{"n", "3"}}, 0}, {{{"n", 1.5}}, 0}, {{{"n", 1.0}}, 0}, {{{"n", nullptr}}, 0}, {json::object(), 0},
        {{{"n", 18446744073709551615ULL}}, 0}, {{{"n", 9223372036854775807LL}}, 9223372036854775807LL}, {json::array({1}), 0},
    };
    for (const auto& [v, n] : counts) EXPECT_EQ(count(v, "n"), n) << v.dump();

    using server::serverdb::rpc_result;
    // Arrays of one element and the member named after the function are peeled off, however deeply
    // they nest. Peeling ends once that member is taken, so `{"f": [1]}` gives `[1]` and not 1. An
    // array of two elements or an object with another key is returned whole.
    const std::pair<json, json> replies[] = {
        {json::array({json::array({{{"f", 5}}})}), 5},
        {{{"f", json::array({1})}}, json::array({1})},
        {json::array({1, 2}), json::array({1, 2})},
        {{{"g", 1}}, {{"g", 1}}},
        {json::array({json::array({json::array({{{"ok", true}}})})}), {{"ok", true}}},
        {7, 7},
    };
    for (const auto& [reply, out] : replies) EXPECT_EQ(rpc_result(reply, "f"), out) << reply.dump();
}

}  // namespace
}  // namespace tidepost::labels::catalog
