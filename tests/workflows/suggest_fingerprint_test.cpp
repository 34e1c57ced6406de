// The fingerprint of a workflow suggestion's inputs, checked against the
// text the page's own writer and sort make of the same fixture (a node
// script), its indifference to order and its sensitivity to every input;
// and the freshness of a stored suggestion.
#include "workflows/suggest/cache.hpp"
#include "workflows/suggest/fingerprint.hpp"
#include "workflows/suggest/record.hpp"

#include "core/util.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace tidepost::workflows::suggest {
namespace {

using nlohmann::json;
using labels::catalog::Label;

// Builds a World of labels, rules and candidates, turns it into canonical text and compares that
// text or its SHA-256 with what is expected. The reference comes from a node script fed the same
// World as JSON; other tests alter a copy of the World and look at whether the print changes.
// Separate tests cover the rules the text rests on, number formatting and UTF-16 order, and the
// age limit of a stored suggestion.
Label label(std::string key, std::string name, std::optional<std::string> parent = std::nullopt, bool enabled = true) {
    Label l;
    l.key = std::move(key);
    l.name = std::move(name);
    l.parent_key = std::move(parent);
    l.enabled = enabled;
    return l;
}

// One set of inputs that exercises the writer: escapes, characters
// outside the BMP, whole floats, a rule without "id", a disabled child.
struct World {
    // The parent, not the key's prefix, makes a child: orders-cn has none and is no child of
    // orders, whereas orders-old, orders-x and orders-y are. Tests address the labels by index, so
    // a new one belongs at the end.
    labels::catalog::Catalog catalog = {
        label("orders", "订单"),
        label("orders-cn", "国内\"订单\""),
        label("orders-old", "旧订单", "orders", false),
        label("orders-x", "～跨境", "orders"),
        label("orders-y", "😀表情", "orders"),
        label("zeta", "Zeta\\\n\t\u0001", std::nullopt),
        label("Alpha", "alpha"),
    };
    // The odd values are deliberate input: the empty string and the 5 among r2's label keys are
    // dropped, a null list becomes an empty one, and "yes" or an object as priority is written as
    // it stands.
    std::vector<json> rules = {
        {{"id", "r2"}, {"name", "Two"}, {"labelKeys", {"zeta", "", "orders-cn", 5}}, {"assigneeProfileId", "p2"},
         {"enabled", true}, {"priority", 10.0}},
        {{"name", "no id"}, {"labelKeys", {"b", "a"}}, {"enabled", false}, {"priority", 1e21}},
        {{"id", "r1"}, {"name", "One"}, {"labelKeys", nullptr}, {"assigneeProfileId", nullptr}, {"enabled", "yes"},
         {"priority", 0.000001}},
        {{"id", "r3"}, {"name", "Three"}, {"labelKeys", {"x"}}, {"priority", {{"b", 1}, {"a", 1e-7}}}},
        {{"id", "r4"}, {"name", "Four"}, {"labelKeys", json::array()}, {"priority", 123456789012345680000.0}},
    };
    std::vector<Candidate> candidates = {{"p2", {"wecom", "auto", "feishu"}}, {"p1", {"auto"}}, {"p10", {"cairn", "auto"}}};
    std::optional<std::string> parent_name;
    std::string language = "zh";
    // An index into catalog, so reordering the catalog means moving it too.
    std::size_t focus = 0;

    FingerprintInputs inputs() const { return {catalog[focus], parent_name, catalog, rules, candidates, language}; }
    std::string print() const { return fingerprint(inputs()); }
};

// Stores the World as fixture.json in dir, replacing that of an earlier call, runs the node script
// on it and returns all it prints.
std::string reference_text(const World& w, const std::filesystem::path& dir) {
    const auto& f = w.catalog[w.focus];
    json catalog = json::array(), candidates = json::array();
    // An absent parent has to become an explicit null in the fixture.
    for (const auto& l : w.catalog)
        catalog.push_back({{"key", l.key}, {"name", l.name}, {"parentKey", l.parent_key ? json(*l.parent_key) : json()},
                           {"enabled", l.enabled}});
    // Each candidate becomes a two-element array, the id and then its channels.
    for (const auto& [id, channels] : w.candidates) candidates.push_back({id, channels});
    json fixture = {{"focus", {{"key", f.key}, {"name", f.name}, {"description", f.description}, {"examples", f.examples}}},
                    {"parentName", w.parent_name ? json(*w.parent_name) : json()},
                    {"catalog", catalog},
                    {"rules", w.rules},
                    {"candidates", candidates},
                    {"language", w.language}};
    const auto file = dir / "fixture.json";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before node opens it.
    std::ofstream(file) << fixture.dump();
    const std::string cmd = "node " TIDEPOST_SOURCE_DIR "/tests/tools/suggest-fingerprint.mjs " + file.string();
    // pclose as the deleter waits for the child on each way out. Its exit status is not looked at,
    // so a script that fails without printing shows up as an empty text.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("node could not be started");
    std::string out;
    char buf[4096];
    while (auto n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
    return out;
}

TEST(Fingerprint, TheTextThePageWritesOfTheSameFixture) {
    testsupport::TempDir dir{"fingerprint"};
    World w;
    // Line breaks, U+2028 and a control character are places where two JSON writers may differ in
    // what they escape.
    w.catalog[0].description = "说明\r\n";
    w.catalog[0].examples = "例：\u2028 \"quoted\" \x1f";
    auto expected = reference_text(w, dir.path());
    ASSERT_FALSE(expected.empty()) << "node printed nothing";
    EXPECT_EQ(fingerprint_text(w.inputs()), expected);
    // The fingerprint is the hash of exactly this text, so any difference in the writing changes
    // it.
    EXPECT_EQ(w.print(), core::util::sha256_hex(expected));

    // a child label as the focus, with its parent's name
    w.focus = 3;
    // Index 3 is orders-x, whose parent is orders. Nothing here derives the parent's name from the
    // focus, so it is set by hand to match.
    w.parent_name = "订单";
    w.language = "en";
    EXPECT_EQ(fingerprint_text(w.inputs()), reference_text(w, dir.path()));
}

TEST(Fingerprint, ThePiecesAsTheyAreWritten) {
    World w;
    const auto text = fingerprint_text(w.inputs());
    // the sorts go by UTF-16 units: an emoji (a surrogate pair) before U+FF5E, unlike byte order
    EXPECT_NE(text.find(R"("childNames":["旧订单","😀表情","～跨境"])"), std::string::npos) << text;
    // a rule without an id is written with null and sorts first; a whole float has no ".0"
    EXPECT_NE(text.find(R"("workflows":[[null,"no id",["a","b"],null,false,1e+21],["r1","One",[],null,"yes",0.000001],)"), std::string::npos) << text;
    // The keys were zeta, "", orders-cn and 5: the two usable ones remain, sorted, and 10.0 is
    // written as 10.
    EXPECT_NE(text.find(R"(["r2","Two",["orders-cn","zeta"],"p2",true,10])"), std::string::npos) << text;
    // Object keys are sorted too; the fixture lists b first.
    EXPECT_NE(text.find(R"({"a":1e-7,"b":1})"), std::string::npos) << text;
    // The closing bracket is part of the search, so a trailing ".0" would make it fail.
    EXPECT_NE(text.find("123456789012345680000]"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Zeta\\\n\t\u0001")"), std::string::npos) << text;
    // the disabled child is no label of its own
    EXPECT_EQ(text.find(R"(["orders-old")"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with(R"({"focus":{"key":"orders","name":"订单","description":"","examples":"","parentName":null,)"));
    EXPECT_TRUE(text.ends_with(R"(,"language":"zh"})"));
    // SHA-256 gives 32 bytes, two hex digits each.
    EXPECT_EQ(w.print().size(), 64u);
}

TEST(Fingerprint, OrderDoesNotMatter) {
    World w;
    const auto print = w.print();
    World shuffled = w;
    std::reverse(shuffled.catalog.begin(), shuffled.catalog.end());
    // The focus label was first, so after the reversal it is last.
    shuffled.focus = shuffled.catalog.size() - 1;
    std::reverse(shuffled.rules.begin(), shuffled.rules.end());
    // Reversing put r2 at the end. Its keys now lack the empty string and the 5 and stand in
    // another order, which must make no difference.
    shuffled.rules[shuffled.rules.size() - 1]["labelKeys"] = {"orders-cn", "zeta"};
    std::reverse(shuffled.candidates.begin(), shuffled.candidates.end());
    // p10 is now first; its channels are swapped as well, so their order does not count either.
    shuffled.candidates[0].second = {"auto", "cairn"};
    EXPECT_EQ(shuffled.catalog[shuffled.focus].key, "orders");
    EXPECT_EQ(shuffled.print(), print);
}

TEST(Fingerprint, EveryInputCounts) {
    const json platforms = {{"feishu", {{"enabled", true}}}, {"dingtalk", {{"enabled", false}}}, {"wecom", {{"enabled", false}}}};
    json member = {{"id", "p1"}, {"accounts", json::object()}};
    World base;
    // Goes through notify_options, so that a change to the member's accounts reaches the
    // fingerprint by way of the channels offered.
    base.candidates = {{"p1", notify_options(member, platforms, false)}};
    const auto print = base.print();
    struct Change { const char* what; std::function<void(World&)> apply; };
    const std::vector<Change> changes = {
        {"a child renamed", [](World& w) { w.catalog[3].name = "跨境2"; }},
        {"a disabled child renamed", [](World& w) { w.catalog[2].name = "旧"; }},
        {"the focus description", [](World& w) { w.catalog[0].description = "新的说明"; }},
        {"the focus examples", [](World& w) { w.catalog[0].examples = "例"; }},
        {"a label switched off", [](World& w) { w.catalog[6].enabled = false; }},
        {"a rule's priority", [](World& w) { w.rules[0]["priority"] = 11; }},
        {"a rule's enabled flag", [](World& w) { w.rules[0]["enabled"] = false; }},
        {"a rule's assignee", [](World& w) { w.rules[0]["assigneeProfileId"] = "p9"; }},
        {"a member gains Feishu",
         [&](World& w) {
             json gained = member;
             gained["accounts"]["feishu"] = {{"matchedBy", "email"}};
             w.candidates = {{"p1", notify_options(gained, platforms, false)}};
         }},
        {"the language", [](World& w) { w.language = "en"; }},
        {"the parent name", [](World& w) { w.parent_name = "上级"; }},
    };
    for (const auto& c : changes) {
        // Starts from a fresh copy, so each change is measured alone and two cannot cancel out.
        World w = base;
        c.apply(w);
        EXPECT_NE(w.print(), print) << c.what;
    }
    // a Feishu account does not count while the platform is off
    World off = base;
    json gained = member;
    // The added account is a wecom one and wecom is disabled in platforms, so the options, and
    // with them the print, stay as they were without it.
    gained["accounts"]["wecom"] = {{"matchedBy", "email"}};
    off.candidates = {{"p1", notify_options(gained, platforms, false)}};
    EXPECT_EQ(off.print(), print);
}

// Doubles follow JavaScript: plain digits below 1e21 and down to 0.000001, an exponent beyond, and
// no sign on zero. Integers keep all their digits: 9007199254740993 is 2^53 + 1, which a double
// cannot hold.
TEST(CompactJson, NumbersAsThePageWritesThem) {
    struct Case { json value; std::string text; };
    for (const auto& c : {Case{10.0, "10"}, Case{-0.0, "0"}, Case{0.5, "0.5"}, Case{-2.25, "-2.25"}, Case{1e21, "1e+21"},
                          Case{1e20, "100000000000000000000"}, Case{1.5e-7, "1.5e-7"}, Case{0.000001, "0.000001"},
                          Case{0.1 + 0.2, "0.30000000000000004"}, Case{123.456, "123.456"},
                          Case{json(9007199254740993LL), "9007199254740993"}, Case{json(18446744073709551615ULL), "18446744073709551615"},
                          Case{json::array({1, "x", nullptr, true}), R"([1,"x",null,true])"}})
        EXPECT_EQ(compact_json(c.value), c.text) << c.value.dump();
}

TEST(Utf16Order, SurrogatesSortBeforeTheUpperBmp) {
    EXPECT_TRUE(utf16_before("😀", "～"));  // 0xD83D 0xDE00, then U+FF5E
    EXPECT_FALSE(utf16_before("～", "😀"));
    EXPECT_TRUE(utf16_before("a", "ab"));
    // Plain code unit order without case folding: B is 0x42, a is 0x61.
    EXPECT_TRUE(utf16_before("B", "a"));
    // Equal strings must give false, as a sort's comparison requires.
    EXPECT_FALSE(utf16_before("a", "a"));
}

TEST(CacheFresh, SevenDaysInclusive) {
    using namespace std::chrono;
    const auto now = system_clock::time_point(sys_days(2026y / 12 / 15)) + hours(10);
    // Takes an age, so a negative number gives a time after now.
    auto at = [&](seconds ago) { return json(core::util::iso_millis(now - ago)); };
    // Seven days are 7 * 86400 = 604800 seconds; that age is still fresh, one second more is not.
    EXPECT_TRUE(cache_fresh(at(seconds(604800)), now));
    EXPECT_FALSE(cache_fresh(at(seconds(604801)), now));
    EXPECT_TRUE(cache_fresh(at(seconds(0)), now));
    EXPECT_TRUE(cache_fresh(at(seconds(-86400)), now));  // a time in the future
    // 18:00 at +08:00 is 10:00 UTC on the 8th, seven days before now to the second.
    EXPECT_TRUE(cache_fresh("2026-12-08T18:00:00+08:00", now));   // exactly seven days, another offset
    EXPECT_FALSE(cache_fresh("2026-12-08T17:59:59+08:00", now));
    // A value that gives no exact instant counts as stale, not as an error: a date without a time,
    // a time without an offset, null, or a bare number.
    for (const json& bad : {json("2026-12-14"), json("yesterday"), json("2026-12-14T10:00:00"), json(nullptr), json(1765792800)})
        EXPECT_FALSE(cache_fresh(bad, now)) << bad.dump();
}

}  // namespace
}  // namespace tidepost::workflows::suggest
