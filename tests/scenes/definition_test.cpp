// The plug-in definition rules against the shared case table
// (definition_cases.json, also read by the script kit's and the page's
// tests), and what a table cannot say: bounds on hostile input, the
// public-domain list matching its data file, the meta check.
#include "scenes/definition/match.hpp"
#include "scenes/definition/rules.hpp"
#include "scenes/definition/validate.hpp"

#include "core/util.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tidepost::scenes::definition {
namespace {

using nlohmann::json;

// The table is read and parsed on the first call and kept in a function-local static, so later
// calls return the same object by const reference. If the initialiser throws, nothing is kept and
// the next call tries again.
const json& cases() {
    static const json all = [] {
        auto text = core::util::read_file(TIDEPOST_SOURCE_DIR "/tests/scenes/definition_cases.json");
        if (!text) throw std::runtime_error("definition_cases.json missing");
        return json::parse(*text);
    }();
    return all;
}

// The n-th generated element of a list member.
json generated(const std::string& member, int i) {
    // Generated values carry their index, so a list made here has no repeats; a case that wants a
    // duplicate asks for it with `repeatFirst`.
    if (member == "domains") return fmt::format("d{}.example", i);
    if (member == "keywords") return fmt::format("kw{}", i);
    if (member == "senderAddresses") return fmt::format("s{}@acme.example", i);
    if (member == "senders") return json{{"address", fmt::format("s{}@acme.example", i)}};
    // The index is padded to twelve digits to keep the shape of a UUID: 7 gives
    // 00000000-0000-4000-8000-000000000007.
    if (member == "sampleEmailIds") return fmt::format("00000000-0000-4000-8000-{:012}", i);
    if (member == "fields") return json{{"name", fmt::format("f{}", i)}, {"type", "text"}, {"hint", "h"}};
    // Throwing makes a misspelt member name in the table fail the test instead of putting a
    // meaningless value in the list.
    throw std::runtime_error("cannot generate " + member);
}

// Builds the input of one case: either the literal `input`, or the shared base with `patch`,
// `generate` and `repeatFirst` applied in that order. A case without `input` must have a `patch`,
// even an empty one, because [] on a const json requires the key to exist.
json input_of(const json& c) {
    if (c.contains("input")) return c["input"];
    json in = cases()["base"];
    // Whole top-level members are replaced. A null in the patch is stored as null and does not
    // remove the member.
    for (const auto& [k, v] : c["patch"].items()) in[k] = v;
    if (c.contains("generate"))
        for (const auto& [member, n] : c["generate"].items()) {
            // Starting from an empty array makes the length exactly n, whatever the base or the
            // patch had put there.
            in[member] = json::array();
            for (int i = 0; i < n.get<int>(); ++i) in[member].push_back(generated(member, i));
        }
    if (c.contains("repeatFirst")) {
        // Comes last so that it repeats an element of the finished list: two generated domains
        // become d0, d1, d0. The list must not be empty, since front() has no element to return
        // then.
        auto& list = in[c["repeatFirst"].get<std::string>()];
        list.push_back(list.front());
    }
    return in;
}

// A case names either the exact error text or properties of the normalised result. `expect`
// compares just the members it lists, so a further member in the result does not fail the case.
TEST(DefinitionCases, Validate) {
    for (const auto& c : cases()["validate"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto r = validate_definition(input_of(c), c.value("require", false));
        if (c.contains("error")) {
            // An ASSERT returns from the whole test, so the cases after a failing one do not run.
            // It is needed here because the next line reads the error, which exists only when
            // validation failed.
            ASSERT_FALSE(r) << r->dump();
            EXPECT_EQ(r.error(), c["error"].get<std::string>());
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        const json expect = c.value("expect", json::object()), lengths = c.value("expectLength", json::object());
        // The result is not const, so [] on a missing member adds it as null. An expected null
        // therefore accepts a missing member too; a case that needs the member to be gone lists it
        // under `absent`.
        for (const auto& [k, v] : expect.items()) EXPECT_EQ((*r)[k], v) << k;
        for (const auto& [k, n] : lengths.items()) EXPECT_EQ((*r)[k].size(), n) << k;
        for (const auto& k : c.value("absent", json::array())) EXPECT_FALSE(r->contains(k.get<std::string>())) << k;
        // a normalised definition is a fixed point
        auto again = validate_definition(*r, false);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *r);
    }
}

// The reader returns a definition directly and has no error to check. Cases marked `fallback` must
// give exactly the fallback definition; the others compare the members they list.
TEST(DefinitionCases, LenientReader) {
    for (const auto& c : cases()["asDefinition"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        auto d = as_definition(c["input"]);
        if (c.value("fallback", false)) {
            EXPECT_EQ(d, fallback_definition());
            continue;
        }
        for (const auto& [k, v] : c["expect"].items()) EXPECT_EQ(d[k], v) << k;
    }
    // a stored definition nested far too deep is read as the fallback, without recursion
    std::string deep(200000, '[');
    // The value is a JSON string holding 200000 opening brackets, not a nested array, so turning
    // the text into a definition is left to the reader.
    EXPECT_EQ(as_definition(json(deep)), fallback_definition());
    json row = {{"id", "x"}, {"definition_json", "{nope"}};
    // Text that does not parse and a missing column both end as the fallback, and an array of rows
    // is handled row by row with its other columns kept.
    EXPECT_EQ(with_definition(row)["definition_json"], fallback_definition());
    EXPECT_EQ(with_definition(json{{"id", "x"}})["definition_json"], fallback_definition());
    EXPECT_EQ(with_definition(json::array({row}))[0]["id"], "x");
}

// The table has two row shapes: positional arrays, with the expected value last, and objects with
// `input` and `expect`.
TEST(DefinitionCases, Rules) {
    for (const auto& c : cases()["containsMoney"])
        EXPECT_EQ(contains_money(c[0].get<std::string>()), c[1].get<bool>()) << c[0];
    for (const auto& c : cases()["reminderDays"])
        EXPECT_EQ(json(reminder_days(c["input"])), c["expect"]) << c["input"].dump();
    for (const auto& c : cases()["normalizeDomain"]) {
        auto d = normalize_domain(c[0].get<std::string>());
        // A refused domain is an empty optional, which the table writes as null.
        EXPECT_EQ(d ? json(*d) : json(nullptr), c[1]) << c[0];
    }
    for (const auto& c : cases()["isPublicDomain"])
        EXPECT_EQ(is_public_domain(c[0].get<std::string>()), c[1].get<bool>()) << c[0];
    for (const auto& c : cases()["sampleSenders"]) {
        std::vector<SenderPair> pairs;
        for (const auto& p : c["input"])
            pairs.push_back({p["address"], p.contains("name") ? std::optional<std::string>(p["name"]) : std::nullopt});
        EXPECT_EQ(sample_senders(pairs), c["expect"]) << c["input"].dump();
    }
    for (const auto& c : cases()["typedSenders"]) {
        // One typed entry must give exactly one pair. The size is asserted first because the lines
        // below index pairs[0].
        auto pairs = typed_senders({c["input"].get<std::string>()});
        ASSERT_EQ(pairs.size(), 1u);
        const auto& e = c["expect"];
        EXPECT_EQ(pairs[0].address, e["address"].get<std::string>()) << c["input"];
        EXPECT_EQ(pairs[0].name ? json(*pairs[0].name) : json(nullptr), e["name"]) << c["input"];
    }
    for (const auto& c : cases()["defaultHighlight"]) EXPECT_EQ(json(default_highlight(c["input"])), c["expect"]);
    for (const auto& c : cases()["sceneMatches"])
        EXPECT_EQ(scene_matches(c[0].get<std::string>(), json{{"domains", c[1]}}), c[2].get<bool>()) << c.dump();
    for (const auto& c : cases()["applyTemplate"])
        EXPECT_EQ(apply_template(c[0].get<std::string>(), c[1]), c[2].get<std::string>()) << c.dump();
}

TEST(DefinitionRules, PublicDomainsAreTheDataFile) {
    auto text = core::util::read_file(TIDEPOST_SOURCE_DIR "/web/src/apps/public_domains.json");
    ASSERT_TRUE(text);
    std::vector<std::string> file = json::parse(*text);
    // The count is pinned, so adding a domain means changing the data file, the compiled list and
    // this number together. The comparison below also fixes the order.
    EXPECT_EQ(file.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(public_domains().begin(), public_domains().end()), file);
}

TEST(DefinitionRules, CleaningCountsCharactersAndNeverCutsASequence) {
    // The ideographic space, the newline and the tab count as blanks like the ordinary space: a
    // run becomes one space and the ends are trimmed.
    EXPECT_EQ(clean_line(json("  一\u3000二\n\t三  "), 200), "一 二 三");
    // This letter takes four bytes in UTF-8, so the limit of 2 keeps eight bytes. A limit counted
    // in bytes would cut inside the first letter.
    EXPECT_EQ(clean_line(json("𝒜𝒜𝒜"), 2), "𝒜𝒜");
    EXPECT_EQ(clean_line(json("ab cd"), 3), "ab");  // no blank left at the end by the cut
    EXPECT_EQ(clean_line(json("ab cd"), 4), "ab c");
    EXPECT_EQ(clean_line(json(5), 10), "");
}

TEST(DefinitionRules, MetaIsCleaned) {
    auto m = validate_meta(json(" 水电  费 "), json(nullptr), json("tags"), json("每月 缴费"));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->name, "水电 费");
    EXPECT_EQ(m->description, "");
    EXPECT_EQ(m->icon, "Tags");
    EXPECT_EQ(validate_meta(json("Plane"), json("d"), json("Plane"), json("ok"))->icon, "Plane");
    // The lower bound counts characters after trimming: "水" is three bytes but one character, and
    // " 月 " is one character once its blanks are gone. The rest of each input is acceptable, so
    // the message shows which argument was refused.
    EXPECT_EQ(validate_meta(json("水"), json(""), json(""), json("每月")).error(), "名称要 2 到 40 个字");
    EXPECT_EQ(validate_meta(json("水费"), json(""), json(""), json(" 月 ")).error(), "说明要 2 到 200 个字");
}

}  // namespace
}  // namespace tidepost::scenes::definition
