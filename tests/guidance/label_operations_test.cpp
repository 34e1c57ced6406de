// The catalogue operations of label design: the chat's lenient cleaning,
// the apply's strict check and order, the catalogue guard, the candidate
// catalogue from an unsaved proposal, the quick replies and the first
// proposal's reader.
#include "guidance/labels/apply.hpp"
#include "guidance/labels/chat.hpp"
#include "guidance/labels/operations.hpp"
#include "guidance/labels/proposal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tidepost::guidance::label_design {
namespace {

using nlohmann::json;

// Feeds literal JSON to the readers of label changes and proposals and compares what comes out.
// Create, update and merge operations meet two readers: the chat's drops a bad operation and keeps
// the rest, while the apply's gives nothing at all if one item is bad. The fixtures match that
// split: chat tests pass entries with parents, so the tree can be checked, and apply tests pass a
// bare set of keys. The shared fixtures are constants, so the tests can run in any order. Many
// lists sit just past a limit, to fix both the limit and when the cut is made.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// A catalogue as the AI sees it: A and B top-level, A1 under A.
const std::vector<json> kReference = {{{"key", "A"}, {"parentKey", nullptr}},
                                      {{"key", "B"}, {"parentKey", ""}},
                                      {{"key", "A1"}, {"parentKey", "A"}}};

// json::array makes sure of a list with one element; plain braces around a single json may be
// taken as a copy of it. A dropped operation leaves an empty list, which becomes null here so that
// a table row can give it as its expected value.
json clean_one(const json& op) {
    auto out = clean_adjust_operations(json::array({op}), kReference);
    return out.empty() ? json(nullptr) : out[0];
}

TEST(ChatCleaning, NamesAndTempIds) {
    // Trimming comes before commas turn into blanks. The outer blanks go first, then the comma
    // becomes a second blank beside the one already there, so two stand between the words.
    EXPECT_EQ(clean_adjust_name("  Sales, Leads  "), "Sales  Leads");
    EXPECT_EQ(clean_adjust_name("订单，"), "订单 ");  // the trailing blank stays
    // The limit counts characters, not bytes: 名 takes three bytes in UTF-8, so a cut at 40 bytes
    // would split the fourteenth one.
    EXPECT_EQ(clean_adjust_name(repeat("名", 45)), repeat("名", 40));
    // Characters that a tempId may not hold are taken out one by one, inner blanks included, and
    // the hyphen stays. An id of Chinese characters alone ends up empty, and a create with such an
    // id is dropped further down.
    EXPECT_EQ(clean_temp_id(" new-1 ✓"), "new-1");
    EXPECT_EQ(clean_temp_id(" ab cd! "), "abcd");
    EXPECT_EQ(clean_temp_id("新分组"), "");
    EXPECT_EQ(clean_temp_id(repeat("x", 50)).size(), 40u);
}

TEST(ChatCleaning, ListShape) {
    EXPECT_EQ(clean_adjust_operations(json::object(), kReference), json::array());
    EXPECT_EQ(clean_adjust_operations(json::array(), kReference), json::array());
    json many = json::array();
    for (int i = 0; i < 35; ++i) many.push_back({{"type", "create"}, {"tempId", "t" + std::to_string(i)}, {"name", "n"}});
    EXPECT_EQ(clean_adjust_operations(many, kReference).size(), 30u);
    // A number goes in before every third create: 11 numbers among 32 creates, 43 elements in all.
    // The cap of 30 counts the operations that are kept; cutting the raw list to 30 elements first
    // would leave only 22 creates.
    json mixed = json::array();
    for (int i = 0; i < 32; ++i) {
        if (i % 3 == 0) mixed.push_back(i);
        mixed.push_back({{"type", "create"}, {"tempId", "t" + std::to_string(i)}, {"name", "n"}});
    }
    EXPECT_EQ(clean_adjust_operations(mixed, kReference).size(), 30u);
}

TEST(ChatCleaning, OneOperationAtATime) {
    const json dropped = nullptr;
    struct Case {
        const char* what;
        json op;
        json expected;
    };
    // The tree rules follow from kReference, where A has the child A1 and B has none. The tree has
    // two levels, so nothing is created under A1, and A can be neither moved under B nor merged
    // while A1 hangs from it; B and A1 are free to go. An update needs a real change: a parent
    // equal to its own key is taken out, and a reason alone does not count. A null parent is a
    // change to top level, yet an empty one on a create drops it.
    const Case cases[] = {
        {"type with a capital", {{"type", "Create"}, {"tempId", "x"}, {"name", "n"}}, dropped},
        {"type with a blank", {{"type", " create"}, {"tempId", "x"}, {"name", "n"}}, dropped},
        {"create, commas and defaults",
         {{"type", "create"}, {"tempId", " new-1 ✓"}, {"name", "  Sales, Leads  "}, {"color", "Violet"}},
         {{"id", "create:new-1"}, {"type", "create"}, {"tempId", "new-1"}, {"name", "Sales  Leads"}, {"description", ""},
          {"color", "violet"}, {"parentKey", nullptr}, {"reason", ""}}},
        {"create with a palette colour", {{"type", "create"}, {"tempId", "x"}, {"name", "n"}, {"color", "teal"}, {"parentKey", "B"}},
         {{"id", "create:x"}, {"type", "create"}, {"tempId", "x"}, {"name", "n"}, {"description", ""}, {"color", "teal"},
          {"parentKey", "B"}, {"reason", ""}}},
        {"create with a blank name", {{"type", "create"}, {"tempId", "x"}, {"name", "   "}}, dropped},
        {"create with a Chinese tempId", {{"type", "create"}, {"tempId", "新的"}, {"name", "n"}}, dropped},
        {"create with an empty parent", {{"type", "create"}, {"tempId", "x"}, {"name", "n"}, {"parentKey", ""}}, dropped},
        {"create under a child", {{"type", "create"}, {"tempId", "x"}, {"name", "n"}, {"parentKey", "A1"}}, dropped},
        {"update of a label onto itself only", {{"type", "update"}, {"key", "B"}, {"parentKey", "B"}}, dropped},
        {"update onto itself with a name", {{"type", "update"}, {"key", "B"}, {"parentKey", "B"}, {"name", "Bee"}},
         {{"id", "update:B"}, {"type", "update"}, {"key", "B"}, {"name", "Bee"}, {"reason", ""}}},
        {"a child made top-level", {{"type", "update"}, {"key", "A1"}, {"parentKey", nullptr}},
         {{"id", "update:A1"}, {"type", "update"}, {"key", "A1"}, {"parentKey", nullptr}, {"reason", ""}}},
        {"a parent moved under another", {{"type", "update"}, {"key", "A"}, {"parentKey", "B"}}, dropped},
        {"a leaf moved", {{"type", "update"}, {"key", "B"}, {"parentKey", "A"}},
         {{"id", "update:B"}, {"type", "update"}, {"key", "B"}, {"parentKey", "A"}, {"reason", ""}}},
        {"a description of blanks", {{"type", "update"}, {"key", "B"}, {"description", "   "}},
         {{"id", "update:B"}, {"type", "update"}, {"key", "B"}, {"description", ""}, {"reason", ""}}},
        {"an update of only a reason", {{"type", "update"}, {"key", "B"}, {"reason", "x"}}, dropped},
        {"an unknown key", {{"type", "update"}, {"key", "Z"}, {"name", "z"}}, dropped},
        {"merge of a parent", {{"type", "merge"}, {"sourceKey", "A"}, {"targetKey", "B"}}, dropped},
        {"merge into itself", {{"type", "merge"}, {"sourceKey", "B"}, {"targetKey", "B"}}, dropped},
        {"merge of two leaves", {{"type", "merge"}, {"sourceKey", "A1"}, {"targetKey", "B"}, {"reason", repeat("理", 250)}},
         {{"id", "merge:A1:B"}, {"type", "merge"}, {"sourceKey", "A1"}, {"targetKey", "B"}, {"reason", repeat("理", 200)}}},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_one(c.op), c.expected) << c.what;
}

TEST(ChatCleaning, SetsAreBuiltFromEveryOperationFirst) {
    // the group's own name is empty, so it is dropped, yet the child still
    // names a top-level create; and a create later in the list counts too
    const json ops = {{{"type", "create"}, {"tempId", "kid"}, {"name", "Kid"}, {"parentKey", "grp"}},
                      {{"type", "create"}, {"tempId", "grp"}, {"name", "  "}},
                      {{"type", "create"}, {"tempId", "kid2"}, {"name", "Kid2"}, {"parentKey", " grp"}}};
    const auto out = clean_adjust_operations(ops, kReference);
    // kid2 differs from kid in the blank before its parent key, and it is dropped: the chat
    // compares a parent as written, whereas the apply trims it first.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["id"], "create:kid");

    // B is named as a parent by another operation: it may not be merged
    const json merge = {{{"type", "merge"}, {"sourceKey", "B"}, {"targetKey", "A1"}},
                        {{"type", "create"}, {"tempId", "x"}, {"name", "X"}, {"parentKey", "B"}}};
    // The one left is the create. B has no child in kReference, but x would become its first, and
    // that is enough to drop the merge.
    EXPECT_EQ(clean_adjust_operations(merge, kReference).size(), 1u);

    // moving A under B stays although the list also creates under A
    const json move = {{{"type", "update"}, {"key", "B"}, {"parentKey", "A"}},
                       {{"type", "create"}, {"tempId", "y"}, {"name", "Y"}, {"parentKey", "B"}}};
    // In this list B is the label that moves, under A, while y is created under B. Both stay, so a
    // child that exists only in the list does not stop a move, though it does stop a merge.
    EXPECT_EQ(clean_adjust_operations(move, kReference).size(), 2u);
}

// The apply's check gets keys without their parents, so it can tell whether a label exists but not
// where it stands in the tree.
const std::set<std::string> kKeys = {"A", "B", "C"};

TEST(ApplyCheck, RefusesTheWholeList) {
    auto ok = [](json ops) { return clean_apply_operations(ops, kKeys).has_value(); };
    const json good = {{"type", "update"}, {"key", "A"}, {"name", "Aa"}};
    json thirty = json::array();
    // The same update thirty times over is accepted, so repeating an update is no reason to
    // refuse. The 31st copy therefore fails on the length alone.
    for (int i = 0; i < 30; ++i) thirty.push_back(good);
    EXPECT_TRUE(ok(thirty));
    thirty.push_back(good);
    EXPECT_FALSE(ok(thirty)) << "31 operations";
    EXPECT_FALSE(ok(json::array())) << "none";
    EXPECT_FALSE(ok(json{good, 1})) << "an item that is not an object";
    EXPECT_FALSE(ok(json::object())) << "not an array";

    struct Case {
        const char* what;
        json op;
        bool accepted;
    };
    // Limits refuse here where the chat cuts or replaces: a name may have 20 characters against
    // the chat's 40, and a comma of either width is an error. An empty parent means top level for
    // a create but is refused for an update, which must say null. Keys of existing labels are
    // compared untrimmed, so " A" is unknown, and a merge takes only keys from kKeys.
    const Case cases[] = {
        {"20 characters", {{"type", "create"}, {"tempId", "t"}, {"name", repeat("名", 20)}}, true},
        {"21 characters", {{"type", "create"}, {"tempId", "t"}, {"name", repeat("名", 21)}}, false},
        {"a comma", {{"type", "create"}, {"tempId", "t"}, {"name", "a,b"}}, false},
        {"a full-width comma", {{"type", "update"}, {"key", "A"}, {"name", "a，b"}}, false},
        {"a description of 501", {{"type", "create"}, {"tempId", "t"}, {"name", "n"}, {"description", repeat("d", 501)}}, false},
        {"a Chinese tempId", {{"type", "create"}, {"tempId", "新的"}, {"name", "n"}}, false},
        {"an update of only a reason", {{"type", "update"}, {"key", "A"}, {"reason", "r"}}, false},
        {"an update to top level", {{"type", "update"}, {"key", "A"}, {"parentKey", nullptr}}, true},
        {"an update with an empty parent", {{"type", "update"}, {"key", "A"}, {"parentKey", ""}}, false},
        {"a create with an empty parent", {{"type", "create"}, {"tempId", "t"}, {"name", "n"}, {"parentKey", ""}}, true},
        {"an unknown parent", {{"type", "create"}, {"tempId", "t"}, {"name", "n"}, {"parentKey", "Z"}}, false},
        {"a merge into itself", {{"type", "merge"}, {"sourceKey", "A"}, {"targetKey", "A"}}, false},
        {"a merge of a tempId", {{"type", "merge"}, {"sourceKey", "t"}, {"targetKey", "A"}}, false},
        {"an unknown type", {{"type", "delete"}, {"key", "A"}}, false},
        {"an update with a trimmed key", {{"type", "update"}, {"key", " A"}, {"name", "n"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(json::array({c.op})), c.accepted) << c.what;

    // The check for repeats runs on the cleaned ids: "a b" loses its blank and becomes "ab", so
    // both creates would carry the id create:ab.
    const json twice = {{{"type", "create"}, {"tempId", "a b"}, {"name", "x"}}, {{"type", "create"}, {"tempId", "ab"}, {"name", "y"}}};
    EXPECT_FALSE(ok(twice)) << "two tempIds that clean alike";
}

TEST(ApplyCheck, CleansWhatItKeeps) {
    // The update names its parent as " g1 " and the create calls itself " g 1"; both clean to g1,
    // which is how the update finds a group that is not yet in kKeys. The create's blank parent is
    // trimmed to an empty string, not null, and Sky, which is not matched, becomes violet. The
    // update gets no name entry, since none was given.
    const json ops = {{{"type", "create"}, {"tempId", " g 1"}, {"name", " 组 "}, {"color", "Sky"}, {"parentKey", " "}},
                      {{"type", "update"}, {"key", "A"}, {"parentKey", " g1 "}, {"description", " d "}, {"reason", " r "}}};
    auto out = clean_apply_operations(ops, kKeys);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (json{{{"id", "create:g1"}, {"type", "create"}, {"tempId", "g1"}, {"name", "组"}, {"description", ""},
                           {"color", "violet"}, {"parentKey", ""}, {"reason", ""}},
                          {{"id", "update:A"}, {"type", "update"}, {"key", "A"}, {"description", "d"}, {"parentKey", "g1"},
                           {"reason", "r"}}}));
}

TEST(ApplyOrder, CreatesThenUpdatesThenMergesInDependencyOrder) {
    auto merge = [](const char* s, const char* t) {
        return json{{"id", std::string("merge:") + s + ":" + t}, {"type", "merge"}, {"sourceKey", s}, {"targetKey", t}};
    };
    auto ids = [](const json& ops) {
        std::vector<std::string> out;
        for (const auto& op : ops) out.push_back(op["id"]);
        return out;
    };
    using V = std::vector<std::string>;
    // The merge into B must run before the one that merges B away, or its target would be gone.
    // The input has them the wrong way round to show that they are swapped.
    EXPECT_EQ(ids(order_operations({merge("B", "C"), merge("A", "B")})), (V{"merge:A:B", "merge:B:C"}));
    // Each of these merges waits for the other, so no order satisfies both; the sort still ends
    // and keeps both in the order given.
    EXPECT_EQ(ids(order_operations({merge("A", "B"), merge("B", "A")})), (V{"merge:A:B", "merge:B:A"}));
    // The input runs backwards on purpose. Types come first, creates then updates then merges, and
    // within the creates grp moves ahead of kid, because kid needs its parent's key to exist.
    const json mixed = {merge("A", "B"),
                        {{"id", "update:C"}, {"type", "update"}},
                        {{"id", "create:kid"}, {"type", "create"}, {"parentKey", "grp"}},
                        {{"id", "create:grp"}, {"type", "create"}, {"parentKey", ""}}};
    EXPECT_EQ(ids(order_operations(mixed)), (V{"create:grp", "create:kid", "update:C", "merge:A:B"}));
}

TEST(CatalogueGuard, BaselineAgainstTheCatalogue) {
    ::tidepost::labels::catalog::Catalog catalog(2);
    // The child a is stored second but comes first in the snapshot. Both sides are put in the same
    // order, so other_order, which starts with b, still matches below; its extra color is left out
    // of the comparison.
    catalog[0].key = "b";
    catalog[0].name = "B";
    catalog[1].key = "a";
    catalog[1].name = "A";
    catalog[1].description = "d";
    catalog[1].parent_key = "b";
    const auto snapshot = compact_catalog(catalog);
    EXPECT_EQ(snapshot[0]["key"], "a");

    const json other_order = {{{"key", "b"}, {"name", "B"}, {"description", ""}, {"parentKey", nullptr}},
                              {{"key", "a"}, {"name", "A"}, {"description", "d"}, {"parentKey", "b"}, {"color", "x"}}};
    EXPECT_EQ(compact_baseline(other_order), snapshot);
    json blank = other_order;
    // Descriptions are compared exactly. One trailing blank makes the baseline differ, as nothing
    // is trimmed here.
    blank[1]["description"] = "d ";
    EXPECT_NE(compact_baseline(blank), snapshot);
    json empty_parent = other_order;
    // A missing parent counts as null and matches a top-level label, but an empty string stays an
    // empty string and does not match.
    empty_parent[0]["parentKey"] = "";
    EXPECT_NE(compact_baseline(empty_parent), snapshot);
    json missing_parent = other_order;
    missing_parent[0].erase("parentKey");
    EXPECT_EQ(compact_baseline(missing_parent), snapshot);
    json no_description = other_order;
    no_description[0].erase("description");  // skipped, so one entry short
    EXPECT_NE(compact_baseline(no_description), snapshot);
    EXPECT_FALSE(compact_baseline(json::object()));
    // An empty list is a valid baseline and equals an empty catalogue; only input that is not an
    // array gives no value.
    EXPECT_EQ(compact_baseline(json::array()), compact_catalog({}));
}

TEST(ApplyScope, WhatIsSortedAgain) {
    // The scope holds labels that live on and whose content may change: x for its new name and t
    // as the target of both merges, listed once. The sources s and u go away, y changes nothing
    // but its reason, and g has only a tempId.
    const json ops = {{{"type", "create"}, {"tempId", "g"}},
                      {{"type", "update"}, {"key", "x"}, {"name", "n"}},
                      {{"type", "update"}, {"key", "y"}, {"reason", "only"}},
                      {{"type", "merge"}, {"sourceKey", "s"}, {"targetKey", "t"}},
                      {{"type", "merge"}, {"sourceKey", "u"}, {"targetKey", "t"}}};
    const auto scope = adjust_scope(ops);
    EXPECT_EQ(scope.label_keys, (std::vector<std::string>{"t", "x"}));
    EXPECT_TRUE(scope.subjects.empty());
    EXPECT_TRUE(scope.include_untagged);
    EXPECT_TRUE(adjust_scope(json{{{"type", "update"}, {"key", "y"}}}).empty());
}

TEST(CandidateCatalogue, FromAnUnsavedProposal) {
    // Two of the eleven elements survive, top and kid. Keys and parent keys are trimmed before
    // use, so " top " takes the key first and the later "top" is the repeat. An entry whose parent
    // is missing or is itself a child is dropped, not raised to top level. A description that is
    // not a string becomes empty.
    const json suggestions = {
        {{"key", " top "}, {"name", " 业务, 往来 "}, {"description", 5}, {"enabled", false}},
        {{"key", "top"}, {"name", "second"}},                          // the key again
        {{"key", "has blank"}, {"name", "x"}},                         // a blank in the key
        {{"key", "订单"}, {"name", "x"}},                              // not ASCII
        {{"key", repeat("k", 61)}, {"name", "x"}},                     // too long
        {{"key", "dot.key"}, {"name", "x"}},
        {{"key", "nameless"}, {"name", " ，, "}},
        {{"key", "kid"}, {"name", "Kid"}, {"parentKey", " top "}},
        {{"key", "grandkid"}, {"name", "Grand"}, {"parentKey", "kid"}},  // a child of a child
        {{"key", "orphan"}, {"name", "Orphan"}, {"parentKey", "gone"}},
        7,
    };
    const auto out = read_suggestion_catalog(suggestions);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (json{{"key", "top"}, {"name", "业务  往来"}, {"description", ""}, {"examples", ""}, {"enabled", false},
                            {"allowOverlap", true}, {"parentKey", nullptr}}));
    EXPECT_EQ(out[1]["parentKey"], "top");
    EXPECT_TRUE(out[1]["enabled"].get<bool>());
    EXPECT_TRUE(read_suggestion_catalog(json::array()).empty());

    json many = json::array();
    // Elements that are not objects use up places here, unlike in the chat's operation list: after
    // 79 nulls k80 is element 80 and is read, while k81 is past the end.
    for (int i = 0; i < 79; ++i) many.push_back(nullptr);
    many.push_back({{"key", "k80"}, {"name", "n"}});
    many.push_back({{"key", "k81"}, {"name", "n"}});
    EXPECT_EQ(read_suggestion_catalog(many).size(), 1u) << "only the first 80 elements are looked at";
}

TEST(QuickReplies, AtMostFourShortTexts) {
    EXPECT_EQ(replies(json{" ", "ok", 3, repeat("长", 45)}), (json{"ok", repeat("长", 30)}));
    // Blank texts go before the four are counted. Taking the first four elements as they stand
    // would leave only 1, 2 and 3.
    EXPECT_EQ(replies(json{"1", "", "2", "3", "4", "5"}), (json{"1", "2", "3", "4"}));
    EXPECT_EQ(replies("not a list"), json::array());
}

TEST(ChatRequest, Messages) {
    auto msg = [](const char* role, std::string content) { return json{{"role", role}, {"content", content}}; };
    json eighteen = json::array();
    // Two limits are met exactly: 18 messages in all and 8 from the user. The user's stand at the
    // end because the last message must be theirs.
    for (int i = 0; i < 10; ++i) eighteen.push_back(msg("assistant", "a"));
    for (int i = 0; i < 8; ++i) eighteen.push_back(msg("user", "u"));
    EXPECT_TRUE(read_messages(eighteen));
    json nineteen = eighteen;
    // The extra message is the assistant's and goes in front, so the user count and the last role
    // stay as they were and only the total is too high.
    nineteen.insert(nineteen.begin(), msg("assistant", "a"));
    EXPECT_FALSE(read_messages(nineteen));
    json ninth_user = eighteen;
    // Replacing the first message keeps the total at 18 and raises the user's to 9, so this fails
    // on the user limit alone.
    ninth_user[0] = msg("user", "u");
    EXPECT_FALSE(read_messages(ninth_user));
    EXPECT_FALSE(read_messages(json{msg("user", "u"), msg("assistant", "a")})) << "the assistant last";
    EXPECT_FALSE(read_messages(json{msg("User", "u")}));
    EXPECT_FALSE(read_messages(json{msg("user", "  ")}));
    EXPECT_FALSE(read_messages(json::array()));
    EXPECT_FALSE(read_messages(nullptr));
    // The leading blank is trimmed before the cut, so all 500 places go to real characters.
    EXPECT_EQ((*read_messages(json{msg("user", " " + repeat("字", 600))}))[0]["content"], repeat("字", 500));

    // The result has three outcomes: an id, no id, and an error. A blank text or a value that is
    // not a string means no email was chosen, which is not an error; a text that is there but
    // malformed is one.
    EXPECT_EQ(read_email_id(" ").value(), std::nullopt);
    EXPECT_EQ(read_email_id(7).value(), std::nullopt);
    EXPECT_EQ(read_email_id(" 0b0e5a2c-1d3f-4a5b-8c7d-9e0f1a2b3c4d ").value(), "0b0e5a2c-1d3f-4a5b-8c7d-9e0f1a2b3c4d");
    auto hyphenless = read_email_id("0b0e5a2c1d3f4a5b8c7d9e0f1a2b3c4d");
    ASSERT_FALSE(hyphenless);
    EXPECT_EQ(hyphenless.error().message, kBadEmailId);
}

TEST(ApplyAnswer, DefaultsAndRefusals) {
    // The second argument is the number of operations sent, used as the applied count when the
    // answer names none. The other missing fields become empty or zero, so the reply has the same
    // shape each time.
    EXPECT_EQ(applied_answer(json{{"ok", true}}, 3), (json{{"success", true}, {"applied", 3}, {"createdKeys", json::object()},
                                                           {"labels", json::array()}, {"emailChanged", false},
                                                           {"evidenceCount", 0}}));
    EXPECT_EQ(applied_answer(json{{"ok", true}, {"applied", 2}, {"created_keys", {{"g", "c_1"}}}, {"email_changed", true}}, 3)["createdKeys"],
              (json{{"g", "c_1"}}));
    struct Case {
        json error;
        int status;
        const char* text;
    };
    // A name that is not in the table gets the general text for a failed publication. An error
    // that is not a string at all, such as null or 5, is treated like invalid_operations instead.
    const Case cases[] = {
        {"catalog_conflict", 409, "分类目录在发布前发生了变化，请重新生成方案"},
        {"label_limit", 400, "新增后将超过分类上限，请减少新增分类"},
        {"invalid_operations", 400, "结构调整方案无效，请重新生成"},
        {"invalid_targets", 400, "当前邮件的目标分类无效"},
        {"permission_denied", 403, "分类或邮件的可见范围已经变化，请重新打开后再操作"},
        {"something_else", 400, "结构调整方案发布失败"},
        {nullptr, 400, "结构调整方案无效，请重新生成"},
        {5, 400, "结构调整方案无效，请重新生成"},
    };
    for (const auto& c : cases) {
        auto e = refusal(json{{"ok", false}, {"error", c.error}});
        EXPECT_EQ(e.status, c.status) << c.error;
        EXPECT_EQ(e.message, c.text) << c.error;
        EXPECT_FALSE(e.code);
    }
}

TEST(Proposal, ReadingSuggestions) {
    std::set<std::string> used;
    // read_suggestion records the names it has taken in this set. It is cleared for each call, or
    // the second suggestion called x would be dropped as a repeat.
    auto one = [&](json raw, std::size_t index = 0) {
        used.clear();
        return read_suggestion(raw, used, index, false);
    };
    EXPECT_EQ(one({{"name", repeat("名", 30)}})->at("name"), repeat("名", 20));
    EXPECT_FALSE(one({{"name", " ,， , "}}));
    EXPECT_EQ(one({{"name", "x"}}, 9)->at("color"), "amber") << "the palette cycles";
    // A colour must match the palette exactly: Teal with a capital is ignored, and the suggestion
    // gets the colour for its index, here 1.
    EXPECT_EQ(one({{"name", "x"}, {"color", "Teal"}}, 1)->at("color"), "emerald");
    EXPECT_EQ(one({{"name", "x"}, {"color", "teal"}}, 1)->at("color"), "teal");
    struct Count {
        json raw;
        std::uint64_t expected;
    };
    // Numeric text is trimmed, read and cut to a whole number, so "12.9" gives 12. Negative
    // numbers, words and booleans give 0. 1e30 is held at the maximum, since converting a double
    // beyond the range of uint64_t is undefined in C++.
    for (const auto& c : {Count{"12.9", 12}, Count{-3, 0}, Count{"many", 0}, Count{12.9, 12}, Count{1e30, UINT64_MAX},
                          Count{true, 0}, Count{" 7 ", 7}})
        EXPECT_EQ(one({{"name", "x"}, {"count", c.raw}})->at("count"), c.expected) << c.raw;
    EXPECT_EQ(one({{"name", "x"}, {"examples", {"a", " ", "a", "b", 4, "c"}}})->at("examples"), (json{"a", "b", "c"}));
    EXPECT_EQ(one({{"name", "x"}, {"examples", {"a", " ", "a", "b"}}})->at("examples"), (json{"a", "b"}));
    // Only a real boolean false switches the recommendation off; the text "false" is not a
    // boolean, so the default of true stands.
    EXPECT_TRUE(one({{"name", "x"}, {"recommended", "false"}})->at("recommended").get<bool>());
    EXPECT_FALSE(one({{"name", "x"}, {"recommended", false}})->at("recommended").get<bool>());

    json children = json::array();
    // Each child brings a child of its own to show that the depth stops at two: the inner list
    // comes back empty while the child itself is kept. Child colours carry on from the group's
    // index, so the first child of group 2 takes index 3.
    for (int i = 0; i < 12; ++i) children.push_back({{"name", "c" + std::to_string(i)}, {"children", {{{"name", "deep"}}}}});
    const auto group = one({{"name", "g"}, {"children", children}}, 2);
    ASSERT_EQ(group->at("children").size(), 10u);
    EXPECT_EQ(group->at("children")[0]["color"], "rose") << "index 3";
    EXPECT_EQ(group->at("children")[0]["children"], json::array());
}

TEST(Proposal, WholeAnswer) {
    json groups = json::array();
    // Counts rise with the position, so the first place shows the order of the steps. The list is
    // cut to g0 to g9 before it is sorted; sorting first would put g11 on top.
    for (int i = 0; i < 12; ++i) groups.push_back({{"name", "g" + std::to_string(i)}, {"count", i}});
    auto read = read_suggestions({{"groups", groups}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 10u);
    EXPECT_EQ((*read)[0]["name"], "g9") << "the larger count first";

    // A groups value that is not an array is passed over and suggestions is read in its place.
    // With neither to read, the answer is an error.
    auto fallback = read_suggestions({{"groups", json::object()}, {"suggestions", {{{"name", "s"}}}}});
    ASSERT_TRUE(fallback);
    EXPECT_EQ((*fallback)[0]["name"], "s");
    auto none = read_suggestions({{"other", 1}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 502);
    EXPECT_EQ(none.error().message, "AI 没有给出分类建议，请再试一次");

    // Names are compared without regard to case, and across groups and children together. SALES
    // repeats Sales and goes, taking its child Other along, and the sales under B goes too,
    // leaving B with Ok alone.
    auto repeated = read_suggestions({{"groups",
                                       {{{"name", "Sales"}, {"children", {{{"name", "Leads"}}}}},
                                        {{"name", "SALES"}, {"children", {{{"name", "Other"}}}}},
                                        {{"name", "B"}, {"children", {{{"name", "sales"}}, {{"name", "Ok"}}}}}}}});
    ASSERT_TRUE(repeated);
    ASSERT_EQ(repeated->size(), 2u);
    EXPECT_EQ((*repeated)[1]["children"], (json{{{"name", "Ok"}, {"description", ""}, {"color", "indigo"}, {"count", 0},
                                                  {"examples", json::array()}, {"recommended", true}, {"note", ""},
                                                  {"children", json::array()}}}));

    // The recommendation outranks the count: big has 100 but is not recommended, so it comes last.
    // one and two tie on both and keep the order they came in.
    auto sorted = read_suggestions({{"groups",
                                     {{{"name", "big"}, {"count", 100}, {"recommended", false}},
                                      {{"name", "one"}, {"count", 1}},
                                      {{"name", "two"}, {"count", 1}}}}});
    ASSERT_TRUE(sorted);
    EXPECT_EQ((*sorted)[0]["name"], "one");
    EXPECT_EQ((*sorted)[1]["name"], "two");
    EXPECT_EQ((*sorted)[2]["name"], "big");
}

}  // namespace
}  // namespace tidepost::guidance::label_design
