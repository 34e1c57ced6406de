// The account shell: the strict reading of the shell answer and of the
// files beside the database, the writing form, the space file's rule, the
// extras file, the active space of an account and the member scope built
// from it.
#include "account/shell.hpp"

#include "core/hooks.hpp"
#include "support/api_state.hpp"
#include "support/logs.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tidepost {
namespace {

using nlohmann::json;
namespace shell = account::shell;

// A complete account that the tests copy and change one member at a time. A brace list becomes an
// object only if every element is a pair starting with a text, so {"works"} is an array and the
// extra braces around the entry of "spaces" make an array of one object. The active space t1
// differs from the personal one, and "extra" is a member the reader has no field for.
const json kAccount = {
    {"profileId", "p1"},
    {"user", {{"name", "Ann"}, {"email", "ann@x.com"}}},
    {"accountEmails", {"ann@x.com"}},
    {"personalSpace", {{"id", "s-personal"}, {"organizationId", "o-personal"}, {"teamType", "general"}, {"role", "owner"}}},
    {"activeSpace",
     {{"id", "t1"}, {"organizationId", "o1"}, {"teamType", "sales"}, {"spaceKind", "team"}, {"chainRole", "member"},
      {"tenantRole", "admin"}}},
    {"spaces", {{{"id", "t1"}, {"name", "Sales"}, {"extra", {1, 2}}}}},
    {"enabledAppIds", {"works"}},
    {"aiPointsAvailable", true},
    {"minDesktopVersion", "0.1.0"},
    {"desktopScreening", true},
    {"analyticsEnabled", false},
    {"inboxPushDelaySeconds", 30},
};

// Works on a copy, so kAccount stays as it is and calls can be nested. A discarded value removes
// the member, while null is stored as a value: with "user" the first is refused by the reader and
// the second is accepted.
json with(json base, const std::string& member, json value) {
    if (value.is_discarded()) base.erase(member);
    else base[member] = std::move(value);
    return base;
}
// No JSON text can produce this kind of value, so it cannot be confused with a member value a test
// wants to set.
const json kDrop = json::value_t::discarded;

TEST(ShellAccount, ReadingRules) {
    struct Case {
        const char* name;
        json value;
        bool ok;
    };
    // Absent, null and {} are judged separately for each member. "user" may be null but not
    // absent, "desktopScreening" may be absent but not null, and {} counts as an empty list for
    // the three lists. The entries of "spaces" are not looked at, so [1,null] passes, while the
    // other two lists accept text only. A delay has to be a whole number from 0 up, or null. The
    // personal space needs its teamType, the active space does not, but a null one is refused
    // there too.
    const std::vector<Case> cases = {
        {"as given", kAccount, true},
        {"accountEmails {}", with(kAccount, "accountEmails", json::object()), true},
        {"accountEmails null", with(kAccount, "accountEmails", nullptr), true},
        {"accountEmails absent", with(kAccount, "accountEmails", kDrop), true},
        {"accountEmails {a:1}", with(kAccount, "accountEmails", {{"a", 1}}), false},
        {"accountEmails [x,1]", with(kAccount, "accountEmails", {"x", 1}), false},
        {"accountEmails text", with(kAccount, "accountEmails", "x"), false},
        {"spaces {}", with(kAccount, "spaces", json::object()), true},
        {"spaces [1,null]", with(kAccount, "spaces", {1, nullptr}), true},
        {"spaces 5", with(kAccount, "spaces", 5), false},
        {"enabledAppIds {}", with(kAccount, "enabledAppIds", json::object()), true},
        {"enabledAppIds [1]", with(kAccount, "enabledAppIds", {1}), false},
        {"desktopScreening absent", with(kAccount, "desktopScreening", kDrop), true},
        {"desktopScreening null", with(kAccount, "desktopScreening", nullptr), false},
        {"desktopScreening text", with(kAccount, "desktopScreening", "true"), false},
        {"inboxPushDelaySeconds -1", with(kAccount, "inboxPushDelaySeconds", -1), false},
        {"inboxPushDelaySeconds 2.5", with(kAccount, "inboxPushDelaySeconds", 2.5), false},
        {"inboxPushDelaySeconds null", with(kAccount, "inboxPushDelaySeconds", nullptr), true},
        {"profileId absent", with(kAccount, "profileId", kDrop), false},
        {"profileId number", with(kAccount, "profileId", 7), false},
        {"user absent", with(kAccount, "user", kDrop), false},
        {"user null", with(kAccount, "user", nullptr), true},
        {"aiPointsAvailable text", with(kAccount, "aiPointsAvailable", "yes"), false},
        {"minDesktopVersion number", with(kAccount, "minDesktopVersion", 1), false},
        {"activeSpace id and org only", with(kAccount, "activeSpace", {{"id", "t"}, {"organizationId", "o"}}), true},
        {"activeSpace without org", with(kAccount, "activeSpace", {{"id", "t"}}), false},
        {"activeSpace teamType null", with(kAccount, "activeSpace", {{"id", "t"}, {"organizationId", "o"}, {"teamType", nullptr}}), false},
        {"personalSpace without teamType", with(kAccount, "personalSpace", {{"id", "s"}, {"organizationId", "o"}}), false},
        {"personalSpace null", with(kAccount, "personalSpace", nullptr), true},
        {"unknown member", with(kAccount, "whatever", {{"x", 1}}), true},
        {"ProfileId in another case only", with(with(kAccount, "profileId", kDrop), "ProfileId", "p"), false},
    };
    for (const auto& c : cases) {
        // Takes JSON that is already parsed, as it comes from an answer. On failure the result
        // carries a text, which is added to the message when a case goes wrong.
        auto parsed = account::shell::read_account(c.value);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.name << (parsed ? "" : ": " + parsed.error());
        // A file holds the same record in its compact text.
        EXPECT_EQ(account::shell::parse_account(c.value.dump()).has_value(), c.ok) << c.name << " (file)";
    }
    // What an absent member turns into depends on its field: no value for the app list and the
    // chain role, an empty text for the team type and the space kind.
    auto a = *account::shell::read_account(with(with(kAccount, "enabledAppIds", kDrop), "activeSpace",
                                       {{"id", "t"}, {"organizationId", "o"}}));
    EXPECT_EQ(a.enabled_app_ids, std::nullopt);
    EXPECT_EQ(a.active_space->team_type, "");
    EXPECT_EQ(a.active_space->space_kind, "");
    EXPECT_EQ(a.active_space->chain_role, std::nullopt);
    // {} is a list that is there and empty, not a missing one. extras_of() depends on the
    // difference, as it looks into the extras file only when the account has no list of its own.
    EXPECT_EQ(account::shell::read_account(with(kAccount, "enabledAppIds", json::object()))->enabled_app_ids,
              std::vector<std::string>());
    EXPECT_FALSE(account::shell::read_account(with(kAccount, "desktopScreening", kDrop))->desktop_screening);
}

TEST(ShellAccount, FileTextIsStrictAboutRepeatsAndWhatSurroundsIt) {
    const std::string text = kAccount.dump();
    // White space around the record is allowed. One more letter behind it, or the closing brace
    // missing, makes the whole text unusable.
    EXPECT_TRUE(account::shell::parse_account(" \n\t" + text + "\r\n"));
    EXPECT_FALSE(account::shell::parse_account(""));
    EXPECT_FALSE(account::shell::parse_account("   "));
    EXPECT_FALSE(account::shell::parse_account(text + "x"));
    EXPECT_FALSE(account::shell::parse_account(text.substr(0, text.size() - 1)));
    // A member given twice: at the top, inside a space, inside the kept user.
    auto twice = [&](const std::string& needle, const std::string& extra) {
        std::string t = text;
        auto at = t.find(needle);
        EXPECT_NE(at, std::string::npos) << needle;
        t.insert(at, extra);
        return t;
    };
    EXPECT_FALSE(account::shell::parse_account(twice("\"profileId\"", "\"profileId\":\"p2\",")));
    EXPECT_FALSE(account::shell::parse_account(twice("\"chainRole\"", "\"chainRole\":\"team_admin\",")));
    EXPECT_FALSE(account::shell::parse_account(twice("\"name\":\"Ann\"", "\"name\":\"Bob\",")));
    // An answer parsed before keeps the last of a repeated member.
    auto parsed = json::parse(twice("\"profileId\"", "\"profileId\":\"p0\","));
    EXPECT_EQ(account::shell::read_account(parsed)->profile_id, "p1");
}

TEST(ShellAccount, WrittenCompactInTableOrderWithNulls) {
    account::shell::Account a;
    a.profile_id = "p";
    a.user = nullptr;
    // The members are given as b, then a, and come out as a, then b, because a JSON object sorts
    // its keys. The account's own members keep the fixed order of the writer instead.
    a.spaces = {json{{"b", 1}, {"a", {true}}}};
    // Members without a value are written as null and not left out. Lists that are not optional
    // are written as [], and the screening switch as false.
    EXPECT_EQ(account::shell::write_account(a),
              R"({"profileId":"p","user":null,"accountEmails":[],"personalSpace":null,"activeSpace":null,)"
              R"("spaces":[{"a":[true],"b":1}],"enabledAppIds":null,"aiPointsAvailable":null,)"
              R"("minDesktopVersion":null,"desktopScreening":false,"analyticsEnabled":null,"inboxPushDelaySeconds":null})");
    auto full = *account::shell::read_account(kAccount);
    // Writing and reading back must give an equal account, including the members of a space that
    // the program has no field for.
    auto again = account::shell::parse_account(account::shell::write_account(full));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, full);
    // Inside a space the order is fixed as well: sorted by name, "role" would come before
    // "teamType".
    EXPECT_NE(account::shell::write_account(full).find(R"("personalSpace":{"id":"s-personal","organizationId":"o-personal","teamType":"general","role":"owner"})"),
              std::string::npos);
    EXPECT_EQ(account::shell::write_extras({"o", {"a", "b"}, false}),
              R"({"organizationId":"o","enabledAppIds":["a","b"],"aiPointsAvailable":false})");
}

TEST(ShellAccount, TolerantListReaders) {
    // This reader has no way to say "not given", so null and {} both become an empty list. The
    // optional reader below keeps null as no value and turns only {} into an empty list.
    EXPECT_EQ(account::shell::list_or_empty_object(nullptr).value(), std::vector<std::string>());
    EXPECT_EQ(account::shell::list_or_empty_object(json::object()).value(), std::vector<std::string>());
    EXPECT_FALSE(account::shell::list_or_empty_object(json{{"a", 1}}));
    EXPECT_FALSE(account::shell::list_or_empty_object(true));
    using Opt = std::optional<std::vector<std::string>>;
    EXPECT_EQ(account::shell::optional_list_or_empty_object(nullptr).value(), Opt());
    EXPECT_EQ(account::shell::optional_list_or_empty_object(json::object()).value(), Opt(std::vector<std::string>()));
    // The braces make an array with one text, which is a list. The bare text two lines down is not
    // one and is refused.
    EXPECT_EQ(account::shell::optional_list_or_empty_object(json{"a"}).value(), Opt(std::vector<std::string>{"a"}));
    EXPECT_FALSE(account::shell::optional_list_or_empty_object("a"));
}

// Gives each test a directory and a state whose database lies in it. Members are initialised in
// the order they are declared, so dir has to stay in front of the state and the paths built from
// it. The file names are written out here instead of being asked from the code under test, which
// pins the names used on disk.
class ShellFiles : public ::testing::Test {
protected:
    testsupport::TempDir dir{"shell-files"};
    core::state::AppState state = testsupport::make_state(dir.path());
    std::filesystem::path cache = dir / "quillhub.shell.json";
    std::filesystem::path extras = dir / "quillhub.shell-extras.json";
    std::filesystem::path space = dir / "quillhub.space";
};

TEST_F(ShellFiles, CacheSavedWholeAndReadBackOrReadAsNone) {
    testsupport::log_text();
    std::vector<std::optional<bool>> switches;
    // The hook holds a reference to the local vector, so it has to be taken out again before the
    // test returns. Both saves are over by then.
    core::hooks::install(core::hooks::Table{.remember_switch = [&](std::optional<bool> v) { switches.push_back(v); }});
    auto a = *account::shell::read_account(kAccount);
    EXPECT_FALSE(account::shell::load_cache(state.db));
    account::shell::save_cache(state.db, a);
    EXPECT_EQ(testsupport::read_file(cache), account::shell::write_account(a));
    EXPECT_EQ(account::shell::load_cache(state.db), a);
    // Saving passes the analytics switch on even when the account has none, so the hook sees false
    // for the first save and no value for the second.
    a.analytics_enabled.reset();
    account::shell::save_cache(state.db, a);
    core::hooks::install({});
    EXPECT_EQ(switches, (std::vector<std::optional<bool>>{false, std::nullopt}));

    // The closing brace is missing, as after an interrupted write. Loading gives no account and
    // neither repairs nor deletes the file.
    testsupport::write_file(cache, "{\"profileId\":\"p\"");
    EXPECT_FALSE(account::shell::load_cache(state.db));
    EXPECT_TRUE(std::filesystem::exists(cache)) << "a damaged cache stays where it is";

    testsupport::write_file(extras, "{}");
    // With this all three files exist, so the checks after clear_cache() show that it removes each
    // of them and not just the cache.
    account::shell::save_active_space_id(state.db, "4C5D6E7F-0000-4000-8000-0123456789AB");
    // The day log is the whole test program's: only what follows counts here.
    const testsupport::LogSince log;
    account::shell::clear_cache(state);
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_FALSE(std::filesystem::exists(extras));
    EXPECT_FALSE(std::filesystem::exists(space));
    // The second call finds nothing left to delete, which must not count as a failure worth a log
    // line.
    account::shell::clear_cache(state);
    EXPECT_EQ(log.text().find("[SHELL]"), std::string::npos) << "missing files are not logged";
}

TEST_F(ShellFiles, SpaceFileHoldsOneUuid) {
    struct Case {
        std::string content;
        std::optional<std::string> id;
    };
    const std::string id = "4c5d6e7f-0000-4000-8000-0123456789ab";
    const std::string upper = "4C5D6E7F-0000-4000-8000-0123456789AB";
    // Only white space around the id is forgiven. 35 or 37 characters, braces, missing hyphens and
    // the letter g are refused, and so is the byte \xff in place of a hyphen, although the length
    // is then still 36. Its literal is split because the hex digits behind it would otherwise be
    // read as part of the escape. Capitals are returned as written, so callers have to compare
    // without regard to case.
    const std::vector<Case> cases = {
        {id, id},
        {id + "\n", id},
        {"  " + id + " \r\n", id},
        {"\u3000" + id, id},  // an ideographic space is white space too
        {upper, upper},
        {id.substr(0, 35), std::nullopt},
        {id + "0", std::nullopt},
        {"{" + id + "}", std::nullopt},
        {"4c5d6e7f000040008000" "0123456789ab", std::nullopt},
        {"4c5d6e7f-0000-4000-8000-0123456789ag", std::nullopt},
        {"4c5d6e7f-0000-4000-8000\xff" "0123456789ab", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        testsupport::write_file(space, c.content);
        EXPECT_EQ(account::shell::active_space_id(state.db), c.id) << c.content;
    }
    std::filesystem::remove(space);
    EXPECT_EQ(account::shell::active_space_id(state.db), std::nullopt);
    // Saving does not check the text, so a bad id is noticed only on reading, where it counts as
    // no remembered space.
    account::shell::save_active_space_id(state.db, std::string("anything at all"));
    EXPECT_EQ(testsupport::read_file(space), "anything at all") << "written as given, judged when read";
    // No value means the personal space and is stored by removing the file, not by emptying it.
    account::shell::save_active_space_id(state.db, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(space));
}

TEST_F(ShellFiles, ExtrasComeFromTheAccountElseTheFileOfTheSameOrganisation) {
    // This account has no app list of its own but does say that points are available, which
    // matters for telling the sources apart below.
    auto a = *account::shell::read_account(with(kAccount, "enabledAppIds", kDrop));
    EXPECT_EQ(account::shell::extras_of(state.db, a, "o1"), (account::shell::Extras{"o1", {}, true}));
    testsupport::write_file(extras, R"({"organizationId":"o1","enabledAppIds":["x"],"aiPointsAvailable":false})");
    // The account says true for the points and the result is false: when the file supplies the app
    // list, it supplies the points along with it.
    EXPECT_EQ(account::shell::extras_of(state.db, a, "o1"), (account::shell::Extras{"o1", {"x"}, false}));
    // The file was written for o1, so for o2 neither of its values is used and the result carries
    // the organisation asked for.
    EXPECT_EQ(account::shell::extras_of(state.db, a, "o2"), (account::shell::Extras{"o2", {}, true}));
    // A file without a list is passed over as a whole. Its false for the points is ignored too,
    // and the result is the same as with no file.
    testsupport::write_file(extras, R"({"organizationId":"o1","enabledAppIds":null,"aiPointsAvailable":false})");
    EXPECT_EQ(account::shell::extras_of(state.db, a, "o1"), (account::shell::Extras{"o1", {}, true}));
    // The account now has an empty list of its own and says nothing about the points. The file
    // stays unused, and the points come out as true although the file says false.
    auto own = *account::shell::read_account(with(with(kAccount, "enabledAppIds", json::object()), "aiPointsAvailable", kDrop));
    EXPECT_EQ(account::shell::extras_of(state.db, own, "o1"), (account::shell::Extras{"o1", {}, true})) << "{} is the account's own list";

    // Only the cached account counts for the enabled apps.
    testsupport::write_file(extras, R"({"organizationId":"o1","enabledAppIds":["x"],"aiPointsAvailable":true})");
    // The extras file alone is not enough: without a cached account there is no active
    // organisation to match it with. Once the account is saved, its active space belongs to o1 and
    // the file's "x" is found.
    EXPECT_TRUE(account::shell::enabled_app_ids(state).empty());
    account::shell::save_cache(state.db, a);
    EXPECT_EQ(account::shell::enabled_app_ids(state), std::vector<std::string>{"x"});
}

TEST_F(ShellFiles, RememberedNameKeepsTheRestOfTheUser) {
    // With no cached account there is nothing to put the name into, and no file is made up for it.
    account::shell::remember_name(state, "Zed");
    EXPECT_FALSE(std::filesystem::exists(cache));
    account::shell::save_cache(state.db, *account::shell::read_account(kAccount));
    account::shell::remember_name(state, "Zed");
    EXPECT_EQ(account::shell::load_cache(state.db)->user, (json{{"name", "Zed"}, {"email", "ann@x.com"}}));
    // A null user has no members to keep, so the name becomes the only one in a new object. Above,
    // the email survived the change.
    account::shell::save_cache(state.db, *account::shell::read_account(with(kAccount, "user", nullptr)));
    account::shell::remember_name(state, "Zed");
    EXPECT_EQ(account::shell::load_cache(state.db)->user, (json{{"name", "Zed"}}));
}

// An account fetched before a space switch must not replace the one the
// switch cached: a fetched account is cached only while its active space is
// the one remembered now (none remembered: the personal space).
TEST_F(ShellFiles, AFetchedAccountIsCachedOnlyForTheRememberedSpace) {
    const std::string team = "4c5d6e7f-0000-4000-8000-0123456789ab";
    const auto in_team =
        *shell::read_account(with(kAccount, "activeSpace", {{"id", team}, {"organizationId", "o1"}, {"spaceKind", "team"}}));
    const auto personal = *shell::read_account(
        with(kAccount, "activeSpace", {{"id", "s-personal"}, {"organizationId", "o-personal"}, {"spaceKind", "personal"}}));
    shell::save_active_space_id(state.db, team);  // the switch remembers the team
    shell::save_cache(state.db, in_team);         // and caches its account
    // The result tells whether the account was stored. On false the file is left as the switch
    // wrote it.
    EXPECT_FALSE(shell::save_fetched_cache(state.db, personal));  // fetched before the switch
    EXPECT_EQ(shell::load_cache(state.db), in_team);
    EXPECT_TRUE(shell::save_fetched_cache(state.db, in_team));

    shell::save_active_space_id(state.db, std::nullopt);  // back in the personal space
    // A refused account does not clear the cache either: the team's account stays until one for
    // the personal space has been fetched.
    EXPECT_FALSE(shell::save_fetched_cache(state.db, in_team));
    EXPECT_EQ(shell::load_cache(state.db), in_team);
    EXPECT_TRUE(shell::save_fetched_cache(state.db, personal));
    EXPECT_EQ(shell::load_cache(state.db), personal);

    // The space file gives the id back in the case it was written in, so the comparison with the
    // account's active space must ignore case. An exact one would refuse each fetched account from
    // here on.
    shell::save_active_space_id(state.db, "4C5D6E7F-0000-4000-8000-0123456789AB");  // as another writer cased it
    EXPECT_TRUE(shell::save_fetched_cache(state.db, in_team));
}

TEST(ShellActive, PickedFromTheServerElseThePersonalSpace) {
    auto a = *account::shell::read_account(kAccount);
    EXPECT_EQ(a.active()->id, "t1");

    // An empty id is treated as if the server had named no active space, and the personal space
    // steps in.
    auto empty_id = *account::shell::read_account(with(kAccount, "activeSpace", {{"id", ""}, {"organizationId", "o1"}}));
    auto p = empty_id.active();
    ASSERT_TRUE(p);
    // The id, organisation and team type are taken over from the personal space, and its role
    // "owner" moves to the tenant role. The kind "personal" and the chain role "team_admin" are
    // not in the source record but are filled in.
    EXPECT_EQ(*p, (account::shell::ActiveSpace{"s-personal", "o-personal", "general", "personal", "team_admin", "owner"}));
    // With neither space there is nothing to fall back on, so callers must be ready for an account
    // without an active space.
    auto nothing = *account::shell::read_account(with(with(kAccount, "activeSpace", nullptr), "personalSpace", nullptr));
    EXPECT_FALSE(nothing.active());
    EXPECT_TRUE(nothing.space_options().empty());

    // The server names the personal space as active but gives no tenant role, so the role is taken
    // from the personal space's own record. The team below lacks it as well and stays without one.
    auto personal = *account::shell::read_account(
        with(kAccount, "activeSpace", {{"id", "s-personal"}, {"organizationId", "o-personal"}, {"spaceKind", "personal"}}));
    EXPECT_EQ(personal.active()->tenant_role, "owner");
    auto team = *account::shell::read_account(with(kAccount, "activeSpace", {{"id", "t1"}, {"organizationId", "o1"}}));
    EXPECT_EQ(team.active()->tenant_role, std::nullopt);
    // The personal space alone gives an option, under the fixed name 我的 ("mine"). The Sales entry
    // of "spaces" adds none here.
    EXPECT_EQ(a.space_options(), (std::vector<json>{{{"id", "s-personal"},
                                                      {"name", "我的"},
                                                      {"organizationId", "o-personal"},
                                                      {"relationship", "personal"},
                                                      {"teamType", "general"}}}));
}

TEST(ShellScope, FilledFromTheAccountAndItsActiveSpace) {
    // The active space is dereferenced unchecked, so this helper is only for accounts that have
    // one.
    auto scope = [](json account) {
        auto a = *account::shell::read_account(account);
        return account::shell::scope_of(a, *a.active());
    };
    auto s = scope(kAccount);
    EXPECT_EQ(s.profile_id, "p1");
    EXPECT_EQ(s.organization_id, "o1");
    EXPECT_EQ(s.team_id, "t1");
    EXPECT_EQ(s.display_name, "Ann");
    EXPECT_EQ(s.email, "ann@x.com");
    EXPECT_EQ(s.team_role, "member");
    EXPECT_FALSE(s.personal);
    // The active space carries no name. It is looked up in "spaces" by the id t1.
    EXPECT_EQ(s.space_name, "Sales");
    EXPECT_EQ(s.team_type, "sales");
    EXPECT_EQ(s.organization_role, "admin");

    // Without roles and a type the scope gets the lowest-reaching defaults the test knows: viewer
    // for the team, "general" for the type and an empty text for the organisation.
    auto bare = scope(with(kAccount, "activeSpace", {{"id", "t1"}, {"organizationId", "o1"}}));
    EXPECT_EQ(bare.team_role, "viewer");
    EXPECT_EQ(bare.team_type, "general");
    EXPECT_EQ(bare.organization_role, "");

    auto blank = scope(with(kAccount, "user", {{"name", ""}, {"email", ""}}));
    EXPECT_EQ(blank.display_name, "");
    EXPECT_EQ(blank.email, "");
    auto named = scope(with(kAccount, "user", {{"name", "Bo"}}));
    EXPECT_EQ(named.display_name, "Bo");
    EXPECT_EQ(named.email, std::nullopt);
    auto nobody = scope(with(kAccount, "user", nullptr));
    EXPECT_EQ(nobody.display_name, "我");
    EXPECT_EQ(nobody.email, std::nullopt);

    // A space that is not listed, or whose name is not a text, gives an empty name and not an
    // error.
    EXPECT_EQ(scope(with(kAccount, "spaces", json::array())).space_name, "");
    EXPECT_EQ(scope(with(kAccount, "spaces", {{{"id", "t1"}, {"name", 5}}})).space_name, "");
    // The kind decides, not the id: t1 is still listed as Sales, but a personal space is shown
    // under its fixed name.
    auto personal = scope(with(kAccount, "activeSpace",
                               {{"id", "t1"}, {"organizationId", "o1"}, {"spaceKind", "personal"}}));
    EXPECT_TRUE(personal.personal);
    EXPECT_EQ(personal.space_name, "我的");
}

}  // namespace
}  // namespace tidepost

namespace tidepost {
namespace {

// Writers replace the cache through a rename: a reader running alongside
// never meets half a shell answer.
TEST(ShellFilesAtomic, AReaderNeverSeesAPartialCache) {
    testsupport::TempDir dir("shell-atomic");
    auto state = testsupport::make_state(dir.path());
    auto a = *account::shell::read_account(kAccount);
    // Each entry takes 147 characters, so the 400 of them come to about 59,000. A file written in
    // place would be incomplete long enough for the reader to meet it.
    a.spaces.assign(400, json{{"id", std::string(64, 's')}, {"name", std::string(64, 'n')}});
    // The cache has to exist before the reader starts, otherwise its first loads would count as
    // misses.
    account::shell::save_cache(state.db, a);
    std::atomic<bool> done{false};
    std::atomic<int> misses{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
            // Half a file does not parse and loads as no account, so a partial write shows up as a
            // miss.
            if (!account::shell::load_cache(state.db)) ++misses;
            ++reads;
        }
    });
    // The changing profile id makes the writes differ from their predecessors, so the file is
    // replaced with new content while the reader is at work.
    for (int i = 0; i < 200; ++i) {
        a.profile_id = "p" + std::to_string(i);
        account::shell::save_cache(state.db, a);
    }
    // The reader loops until it sees this flag, so setting it has to come before the join, which
    // would otherwise wait forever.
    done = true;
    reader.join();
    // With no reads at all, zero misses would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(misses, 0);
    std::size_t entries = 0;
    // A save writes to a file with ".tmp-" in its name and renames it. After 201 saves none of
    // these may be left beside the cache.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string().find(".tmp-") != std::string::npos) ++entries;
    EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace tidepost
