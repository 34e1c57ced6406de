// Reading stored guidance content leniently and page examples strictly,
// writing the stored form, duplicate keys and the option tables.
#include "guidance/content/content.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::guidance::content {
namespace {

using nlohmann::json;

json note(const std::string& domain, const std::string& text) { return {{"domain", domain}, {"note", text}}; }
// `expected` is passed through as given, so a test can also store something there that is not an
// object.
json stored(json expected, std::string domain = "", std::string subject = "") {
    return {{"sender_domain", domain}, {"subject", subject}, {"expected", std::move(expected)}};
}

TEST(GuidanceContent, NonObjectsAndMissingListsReadEmpty) {
    for (const json& v : {json(), json("text"), json::array({1})}) EXPECT_TRUE(read_content(v).empty()) << v.dump();
    // A field of the wrong type reads as empty without spoiling its neighbours, and the background
    // is trimmed.
    const auto c = read_content({{"background", " 背景 "}, {"examples", json::object()}, {"strict_prefs", 5},
                                 {"sender_notes", "x"}});
    EXPECT_EQ(c.background, "背景");
    EXPECT_TRUE(c.examples.empty());
    EXPECT_TRUE(c.sender_notes.empty());
    EXPECT_EQ(c.strict_prefs, "");
}

TEST(GuidanceContent, SenderNotesStopAtFiftyReadable) {
    json notes = json::array();
    for (int i = 0; i < 60; ++i) notes.push_back(note("d" + std::to_string(i) + ".com", "n" + std::to_string(i)));
    EXPECT_EQ(read_content({{"sender_notes", notes}}).sender_notes.size(), 50u);

    // Three of the first 53 notes can't be read: a domain with no dot, a note blank after
    // trimming, and a text in place of an object. The limit counts readable notes, so reading goes
    // on to d52, and d4 moves up to place 3.
    notes[3] = note("nodot", "n");
    notes[7] = note("ok.com", " \n ");
    notes[9] = "not an object";
    const auto c = read_content({{"sender_notes", notes}});
    ASSERT_EQ(c.sender_notes.size(), 50u);
    EXPECT_EQ(c.sender_notes[3].domain, "d4.com");
    EXPECT_EQ(c.sender_notes.back().domain, "d52.com") << "the 50 readable among the first 53";
    EXPECT_EQ(read_content({{"sender_notes", {note("Mail.Example.COM.", "x")}}}).sender_notes[0].domain,
              "mail.example.com");
}

TEST(GuidanceContent, StoredExamplesAreReadLeniently) {
    // The third, sixth and seventh inputs are dropped, so results 0 to 5 come from inputs 0, 1, 3,
    // 4, 7 and 8. A domain without a dot becomes empty, which means any sender. Over-long texts
    // are cut, the subject to 200 characters and the suggestion id to 64.
    json examples = {
        stored({{"note", "n"}}, "Mail.Example.COM."),
        stored({{"note", "n"}}, "single"),
        stored({{"action_type", "Reply_required"}}),               // skipped: nothing usable is left
        stored({{"action_type", "Reply_required"}, {"note", "x"}}),  // kept without the action type
        stored({{"importance", "high"}}, "", std::string(250, 's')),
        stored("not an object"),
        {{"subject", "no expected"}},
        {{"expected", {{"note", "s"}}}, {"source_suggestion_id", ""}},
        {{"expected", {{"note", "s"}}}, {"source_suggestion_id", std::string(70, 'i')}},
    };
    const auto c = read_content({{"examples", examples}});
    ASSERT_EQ(c.examples.size(), 6u);
    EXPECT_EQ(c.examples[0].sender_domain, "mail.example.com");
    EXPECT_EQ(c.examples[1].sender_domain, "");
    EXPECT_EQ(c.examples[1].note, "n");
    EXPECT_EQ(c.examples[2].action_type, std::nullopt);
    EXPECT_EQ(c.examples[2].note, "x");
    EXPECT_EQ(c.examples[3].subject, std::string(200, 's'));
    EXPECT_EQ(c.examples[3].importance, "high");
    EXPECT_EQ(c.examples[4].source_suggestion_id, std::nullopt);
    EXPECT_EQ(c.examples[5].source_suggestion_id, std::string(64, 'i'));

    json many = json::array();
    for (int i = 0; i < 25; ++i) many.push_back(stored({{"note", std::to_string(i)}}));
    // Entry 0 has nothing usable and takes none of the 20 places, so the kept notes run from 1 to
    // 20.
    many[0] = stored(json::object());
    const auto twenty = read_content({{"examples", many}}).examples;
    ASSERT_EQ(twenty.size(), 20u);
    EXPECT_EQ(twenty.back().note, "20");
}

TEST(GuidanceContent, PageExamplesAreRefusedNotCut) {
    // Page input is flat, without the nested "expected" of the stored form, and one bad field
    // refuses the whole example. An empty action type or a blank domain counts as not given. Texts
    // pass at their limit, 200 for the subject and 300 for the note, and fail one character over.
    const struct {
        json input;
        bool accepted;
    } cases[] = {
        {{{"action_type", ""}, {"importance", "high"}}, true},
        {{{"action_type", 3}, {"importance", "high"}}, false},
        {{{"action_type", " fyi"}}, false},
        {{{"action_type", "FYI"}}, false},
        {{{"importance", "urgent"}, {"sender_domain", "  "}}, true},
        {{{"importance", "urgent"}, {"sender_domain", "nodot"}}, false},
        {{{"importance", "urgent"}, {"sender_domain", 7}}, true},  // not a text: any sender
        {{{"subject", "only a subject"}}, false},
        {{{"note", "n"}, {"subject", std::string(200, 's')}}, true},
        {{{"note", "n"}, {"subject", std::string(201, 's')}}, false},
        {{{"note", "n"}, {"subject", 1}}, false},
        {{{"note", std::string(300, 'n')}}, true},
        {{{"note", std::string(301, 'n')}}, false},
        {{{"note", json::array()}}, false},
        {{{"note", "n"}, {"source_suggestion_id", "s1"}}, true},
        {json(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_one_example(c.input).has_value(), c.accepted) << c.input.dump();
    // An address is reduced to its lower-case domain. A suggestion id sent by the page is accepted
    // but not taken over.
    auto e = read_one_example({{"sender_domain", "a@Example.com"}, {"note", "n"}, {"source_suggestion_id", "s1"}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sender_domain, "example.com");
    EXPECT_EQ(e->source_suggestion_id, std::nullopt);
}

TEST(GuidanceContent, StoredFormRoundTrips) {
    Example bare{.note = "n"};
    // Unset optional fields are left out, while an empty domain and subject are written. The extra
    // parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(bare.to_json(), (json{{"sender_domain", ""}, {"subject", ""}, {"expected", {{"note", "n"}}}}));
    Content c{.background = "b",
              .sender_notes = {{"example.com", "sn"}},
              .strict_prefs = "s",
              .examples = {bare, Example{"example.com", "发票", "reply_required", "high", "要付款", "sug-1"}}};
    const auto j = c.to_json();
    EXPECT_EQ(j["examples"][1]["expected"],
              (json{{"action_type", "reply_required"}, {"importance", "high"}, {"note", "要付款"}}));
    EXPECT_EQ(j["examples"][1]["source_suggestion_id"], "sug-1");
    EXPECT_EQ(read_content(j), c);
    EXPECT_EQ(c.with_examples({}).examples.size(), 0u);
    EXPECT_EQ(c.with_examples({}).background, "b");
}

TEST(GuidanceContent, DuplicateKeys) {
    // The key ignores case in the domain but not in the subject.
    Example a{"Example.com", "Subject", "fyi", std::nullopt, "note"};
    Example b = a;
    b.sender_domain = "example.com";
    EXPECT_EQ(example_key(a), example_key(b));
    // The unset importance leaves two separators side by side. The literal is split before fyi
    // because \x takes as many hex digits as follow, and the f would be read as one.
    EXPECT_EQ(example_key(a), "example.com\x01Subject\x01" "fyi\x01\x01note");
    Example other_case = a;
    other_case.subject = "subject";
    Example other_note = a;
    other_note.note = "note2";
    EXPECT_NE(example_key(a), example_key(other_case));
    EXPECT_NE(example_key(a), example_key(other_note));
    EXPECT_EQ(example_keys({a, other_note}, other_case),
              (std::vector<std::string>{example_key(a), example_key(other_note), example_key(other_case)}));
    // Duplicates are kept: a and b have the same key and both stay, here and in first_examples
    // below.
    EXPECT_EQ(joined({{a}, {other_note, b}}).size(), 3u);
    EXPECT_EQ(first_examples({a, b, other_note}, 2), (Examples{a, b}));
    EXPECT_EQ(first_examples({a}, 5), (Examples{a}));
}

TEST(GuidanceContent, OptionTablesAndLimits) {
    EXPECT_EQ(name_of(kImportances, "high"), "重要");
    EXPECT_EQ(name_of(kActionTypes, "noise"), "营销与自动通知");
    // fyi is an action type, so looking it up among the importances finds no name.
    EXPECT_EQ(name_of(kImportances, "fyi"), "");
    EXPECT_EQ(known(kActionTypes, "fyi"), "fyi");
    EXPECT_EQ(known(kActionTypes, 1), std::nullopt);
    EXPECT_EQ(action_type_options()[3], (json{{"value", "noise"}, {"label", "营销与自动通知"}}));
    EXPECT_EQ(importance_options().size(), 4u);
    const auto l = limits();
    // A limit added to or taken from the table changes this count, so the number has to be updated
    // along with it.
    EXPECT_EQ(l.size(), 10u);
    EXPECT_EQ(l["legacyBackground"], 2000);
    EXPECT_EQ(l["injectionTotal"], 3000);
}

}  // namespace
}  // namespace tidepost::guidance::content
