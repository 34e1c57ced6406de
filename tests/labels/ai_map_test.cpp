// Mapping the AI's label texts onto catalogue keys, and creating the label
// screening proposes (limit, existing names, the race on the unique name).
#include "labels/ai_map.hpp"
#include "labels/remote_fixture.hpp"

#include <thread>

namespace tidepost::labels::ai_map {
namespace {

using nlohmann::json;
using Keys = std::vector<std::string>;

// Checks how free label texts become catalogue keys, first with pure functions over a small
// in-memory catalogue, then with ensure_proposed writing to the gateway. Texts are resolved to
// keys, and the keys are then thinned by the rules on disabled, exclusive and parent labels. The
// rows made here take "id-" plus the key as their id, so a child can name its parent without a
// look-up, and extra fields override the basic ones. The later tests share the email_labels table
// between the seeded labels and the code's own inserts.
json lrow(std::string key, std::string name, json extra = json::object()) {
    json r = {{"id", "id-" + key}, {"key", key}, {"name", name}};
    r.update(extra);
    return r;
}

// Built once and kept for the whole run, so pointers into it stay valid. It holds the awkward
// cases: c_name has another label's key as its name, c_kid is a child of c_bills, c_off is
// disabled, and c_solo and c_solo2 allow no overlap.
const catalog::Catalog& sample() {
    static const auto c = catalog::catalog_from_rows({
        lrow("c_bills", "Bills", {{"sort_order", 1}}),
        lrow("c_kid", "Kid", {{"parent_id", "id-c_bills"}}),
        lrow("c_off", "Off", {{"enabled", false}, {"sort_order", 2}}),
        lrow("c_name", "c_other", {{"sort_order", 3}}),
        lrow("c_other", "Other", {{"sort_order", 4}}),
        lrow("c_a", "A", {{"sort_order", 5}}),
        lrow("c_b", "B", {{"sort_order", 6}}),
        lrow("c_solo", "Solo", {{"sort_order", 7}, {"allow_overlap", false}}),
        lrow("c_solo2", "Solo2", {{"sort_order", 8}, {"allow_overlap", false}}),
        lrow("c_sigma", "ΟΔΟΣ", {{"sort_order", 9}}),
    });
    return c;
}

TEST(AiLabels, ResolvingOneText) {
    const auto& c = sample();
    // Texts are trimmed, keys match with exact case and names match in any case. So " bills "
    // finds c_bills by its name, while "C_BILLS" is neither a key nor a name. The Greek text ends
    // in the final form of sigma, so lowering ASCII letters alone would not match it.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  ", std::nullopt},       {"c_bills", "c_bills"}, {" bills ", "c_bills"}, {"C_BILLS", std::nullopt},
        {"c_other", "c_other"},     // a key wins over another label's name
        {"c_off", "c_off"},         // disabled labels take part here
        {"οδος", "c_sigma"},        {"Nothing", std::nullopt},
    };
    const KeyIndex index(c);  // the look-up made once answers as the walk does
    for (const auto& [text, key] : cases) {
        EXPECT_EQ(resolve_key(c, text), key) << text;
        EXPECT_EQ(index.resolve(text), key) << text;
    }
    // No label has the key c_bills here, but k1 has it as a name, so "C_BILLS" now resolves to k1
    // although it found nothing above.
    const auto twins = catalog::catalog_from_rows({lrow("k1", "c_bills", {{"sort_order", 1}}), lrow("k2", "Twin", {{"sort_order", 2}}),
                                                  lrow("k3", "TWIN", {{"sort_order", 3}}), lrow("k2", "x", {{"sort_order", 4}})});
    for (const auto& [text, key] : std::vector<std::pair<std::string, std::string>>{{"C_BILLS", "k1"}, {"twin", "k2"}, {"k2", "k2"}}) {
        EXPECT_EQ(resolve_key(twins, text), key) << text << ": the first label of a key or name wins";
        EXPECT_EQ(KeyIndex(twins).resolve(text), key) << text << ": the first label of a key or name wins";
    }
    // A look-up over a subset of labels must not find those left out, even if the full catalogue
    // has them.
    std::vector<const catalog::Label*> only{&c[0]};
    EXPECT_EQ(resolve_key(only, "c_other"), std::nullopt);
    EXPECT_EQ(KeyIndex(only).resolve("bills"), "c_bills");
    EXPECT_EQ(KeyIndex(only).resolve("c_other"), std::nullopt);
}

TEST(AiLabels, NormalisingAnAnswer) {
    const auto& c = sample();
    // The order of the rules shows in the longer cases. Bills, A, B, Kid, Other first loses Bills,
    // as its child Kid is present, and is then cut to three: c_a, c_b, c_kid. Cutting first would
    // have lost Kid and kept Bills. An exclusive label wins even from fifth place, and of two the
    // one named first in the answer stays. Disabled labels resolve but are dropped.
    const std::pair<Keys, Keys> cases[] = {
        {{}, {}},
        {{" ", ""}, {}},
        {{"Bills ", "BILLS", "c_bills"}, {"c_bills"}},
        {{"c_off", "Off"}, {}},
        {{"Bills", "Kid", "A"}, {"c_kid", "c_a"}},
        {{"Bills", "A", "B", "Kid", "Other"}, {"c_a", "c_b", "c_kid"}},
        {{"A", "B", "Other", "c_name"}, {"c_a", "c_b", "c_other"}},
        {{"A", "B", "Other", "c_name", "Solo"}, {"c_solo"}},
        {{"A", "Solo2", "Solo"}, {"c_solo2"}},
    };
    for (const auto& [texts, keys] : cases) EXPECT_EQ(normalize_ai_labels(texts, c), keys) << ::testing::PrintToString(texts);
}

TEST(AiLabels, ExclusiveAndCoveredParents) {
    const auto& c = sample();
    EXPECT_EQ(keep_exclusive({"c_a", "c_solo", "c_solo2"}, c), Keys{"c_solo"});
    // Without an exclusive label the list passes through untouched, with its order, its repeats
    // and keys the catalogue does not know.
    EXPECT_EQ(keep_exclusive({"c_b", "c_a", "c_b", "unknown"}, c), (Keys{"c_b", "c_a", "c_b", "unknown"}));
    EXPECT_EQ(drop_covered_parents({"c_bills", "c_a", "c_kid", "c_a", "x"}, c), (Keys{"c_a", "c_kid", "c_a", "x"}));
    // A parent is dropped only when one of its children is in the list; its own repeat does not
    // count.
    EXPECT_EQ(drop_covered_parents({"c_bills", "c_bills"}, c), (Keys{"c_bills", "c_bills"}));
    EXPECT_EQ(drop_covered_parents({"c_bills", "c_kid"}, {}), (Keys{"c_bills", "c_kid"}));
}

class Proposed : public LabelServer {
protected:
    // The result has two layers: an error means the call failed, an empty optional means that no
    // label was made. An error fails the test here, so a nullopt seen by the callers cannot hide
    // one.
    std::optional<std::string> propose(const std::string& name) {
        auto r = ensure_proposed(remote, kTeam, name, "why");
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : std::nullopt;
    }
    // Counts insert requests in the gateway's log, not rows, so labels seeded by the tests do not
    // add to it.
    std::size_t writes() const {
        std::size_t n = 0;
        for (const auto& r : gw.log_for(gw.table_path("email_labels"))) n += r.method == "POST";
        return n;
    }
};

TEST_F(Proposed, AnExistingNameIsTakenAndANewOneCreated) {
    label("c_exist", {{"name", "Travel"}, {"sort_order", 30}});
    EXPECT_EQ(propose("TRAVEL"), "c_exist");
    EXPECT_EQ(writes(), 0u);

    auto key = propose("Receipts");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 10u);
    const auto rows = gw.select("email_labels", {{"key.eq", *key}});
    ASSERT_EQ(rows.size(), 1u);
    // Ten above the highest existing order: 30 + 10.
    EXPECT_EQ(rows[0]["sort_order"], 40);
    EXPECT_EQ(rows[0]["color"], "violet");
    EXPECT_EQ(rows[0]["team_id"], kTeam);
    EXPECT_TRUE(rows[0]["parent_id"].is_null());
    EXPECT_EQ(rows[0]["examples"], "");
    EXPECT_EQ(rows[0]["visible_profile_ids"], json::array());
}

TEST_F(Proposed, SortOrderStartsAtTenOverNegativeOnes) {
    EXPECT_TRUE(propose("First"));
    EXPECT_EQ(gw.select("email_labels", {{"name.eq", "First"}})[0]["sort_order"], 10);
    gw.update("email_labels", [](std::vector<json>& rows) { rows[0]["sort_order"] = -5; });
    EXPECT_TRUE(propose("Second"));
    // The highest order is now -5, but counting starts from 0, so the result is 10 and not 5.
    EXPECT_EQ(gw.select("email_labels", {{"name.eq", "Second"}})[0]["sort_order"], 10);
}

TEST_F(Proposed, TheLimitIsAHundredLabels) {
    for (int i = 0; i < 99; ++i) label("c_" + std::to_string(i));
    EXPECT_TRUE(propose("Ninety-nine"));
    EXPECT_EQ(propose("Hundred"), std::nullopt);
    // The 99 seeded labels and the first proposal make 100. The second proposal is turned down
    // before any insert is sent, so one write is all there is.
    EXPECT_EQ(writes(), 1u);
}

TEST_F(Proposed, LosingTheRaceForTheNameGivesTheWinnersKey) {
    gw.inject(testsupport::Fault::held(gw.table_path("email_labels")));  // held: the first request, the catalogue read
    // Limited to POST, so it catches the insert. The fault injected before it has no such limit
    // and takes the read that comes first.
    gw.inject([&] {
        testsupport::Fault f = testsupport::Fault::held(gw.table_path("email_labels"));
        f.method = "POST";
        return f;
    }());
    std::optional<std::string> got;
    std::thread worker([&] { got = propose("shared"); });
    ASSERT_TRUE(gw.wait_held(1));
    // The read finishes while the table is still empty, so the worker goes on to insert. Adding
    // the winner before this point would test the existing-name path instead.
    gw.release(1);
    ASSERT_TRUE(gw.wait_held(1));  // the insert waits while another worker wins
    // The names differ in case only, and that still counts as a clash.
    label("c_winner", {{"name", "Shared"}});
    gw.release(1);
    worker.join();
    EXPECT_EQ(got, "c_winner");
    EXPECT_EQ(gw.select("email_labels", {}).size(), 1u);
}

TEST_F(Proposed, OtherWriteFailuresAreAnswered) {
    gw.inject([&] {
        auto f = testsupport::Fault::status(gw.table_path("email_labels"), 500, {{"message", "boom"}});
        f.method = "POST";
        return f;
    }());
    // Called directly because propose would report the expected error as a failure. Only a lost
    // name is turned into a key; a gateway 500 comes back as a 502.
    auto r = ensure_proposed(remote, kTeam, "X", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 502);
}

}  // namespace
}  // namespace tidepost::labels::ai_map
