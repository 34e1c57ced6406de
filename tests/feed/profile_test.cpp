// The own profile against the stand-in: the name cleaning, the length
// counted in UTF-16 units, the refusals in both languages before any
// server call, the unchanged name written nowhere but the shell cache, the
// address shown, a saved name in the shell answers that follow, and a
// failed read or write logged and answered 500.
#include "feed/profile.hpp"

#include "account/shell.hpp"
#include "feed/settings_world.hpp"
#include "support/logs.hpp"

namespace tidepost::feed::profile {
namespace {

using nlohmann::json;
using namespace feed::settings_fixture;

// A run of blanks, tabs, line ends or control characters becomes one blank, and none is left at
// either end. This holds for the ideographic and the no-break space too. A name of nothing else
// becomes empty, which the saving then refuses as missing.
TEST(ProfileName, Cleaning) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"  Ann  Lee ", "Ann Lee"},
        {"\tAnn\t\tLee\n", "Ann Lee"},
        {"Ann\r\n\x01Lee\x7f", "Ann Lee"},
        {"王\u3000\u00a0小明", "王 小明"},
        {" \n\t ", ""},
        {"Ann", "Ann"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
}

// Counts copies, not characters: "字" is one UTF-16 unit and "😀" two, so 30 copies of the second
// are already 60 units long.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

class Profile : public ::testing::Test, protected SettingsWorld {
protected:
    // Gives the answer's JSON, or on failure a string of status and message such as "400 Enter
    // your name", so one comparison serves both.
    json put(json body, const std::string& lang = "zh") { return answer(call("PUT", "me/profile", std::move(body), lang)); }
    // Reads the cache in the local database without asking the server, so it shows what a save
    // left there. No cache and no name both give "".
    std::string shell_name() {
        auto cached = account::shell::load_cache(world.state.db);
        return cached ? cached->user.value("name", "") : "";
    }
    void seed_profile(json name, json email = "ann@example.test") {
        world.gw.seed("profiles", {{{"id", kAnn}, {"display_name", std::move(name)}, {"email", std::move(email)}}});
    }
};

TEST_F(Profile, RefusedNamesInBothLanguagesAskNothing) {
    sign_in(true);
    // Signing in may have asked the server already, so the count is compared with this one and not
    // with zero.
    const auto asked = world.gw.request_count();
    // 61 times "字" is one unit too many. 31 emoji are few as characters but 62 units, so they are
    // refused as well. A null body counts as a missing name.
    const struct {
        json body;
        std::string lang, answer;
    } cases[] = {
        {{{"displayName", 42}}, "zh", "400 请填写你的姓名"},
        {nullptr, "zh", "400 请填写你的姓名"},
        {nullptr, "en", "400 Enter your name"},
        {{{"displayName", " \t\n"}}, "en", "400 Enter your name"},
        {{{"displayName", repeat("字", 61)}}, "zh", "400 姓名最多 60 个字"},
        {{{"displayName", repeat("😀", 31)}}, "en", "400 Names can be up to 60 characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(put(c.body, c.lang), c.answer) << c.body;
    EXPECT_EQ(world.gw.request_count(), asked);
}

TEST_F(Profile, SavesTheCleanedNameAndTellsTheShell) {
    sign_in(true);
    seed_profile("Ann");
    // Both names are exactly 60 units. The blanks and the newline added around them would make 63,
    // so the length has to be taken after cleaning.
    for (const auto& name : {repeat("字", 60), repeat("😀", 30)}) {
        EXPECT_EQ(put({{"displayName", "  " + name + "\n"}}),
                  (json{{"success", true}, {"displayName", name}, {"maxLength", 60}}));
        EXPECT_EQ(world.gw.rows("profiles")[0]["display_name"], name);
    }
    put({{"displayName", "\tAnn \n  Lee "}});
    EXPECT_EQ(world.gw.rows("profiles")[0]["display_name"], "Ann Lee");
    EXPECT_EQ(shell_name(), "Ann Lee");
    EXPECT_EQ(answer(call("GET", "me/profile")),
              (json{{"displayName", "Ann Lee"}, {"email", "ann@example.test"}, {"maxLength", 60}}));
}

// The page asks for the shell again once a name is saved (and on every
// load): the fresh answer, and the cache it leaves, carry the saved name.
TEST_F(Profile, ASavedNameIsTheNextShellAnswersAndStaysCached) {
    sign_in(true);
    seed_profile("Ann");
    EXPECT_EQ(put({{"displayName", "Ann Lee"}})["success"], true);
    for (const char* path : {"desktop/shell", "desktop/shell?cached=1"}) {
        const auto shell = answer(call("GET", path));
        // A failed answer is a string, and looking up "user" in it would throw, so the test stops
        // here with the answer printed.
        ASSERT_TRUE(shell.is_object()) << path << ": " << shell;
        EXPECT_EQ(shell["user"].value("name", ""), "Ann Lee") << path;
    }
    EXPECT_EQ(shell_name(), "Ann Lee");
}

TEST_F(Profile, AnUnchangedNameWritesNothingYetUpdatesTheShellCache) {
    sign_in(true);
    seed_profile("Ann Lee");
    // The server's row says "Ann Lee" while the cache still holds the name from the sign-in. This
    // difference is what lets the test see the cache change without a write.
    EXPECT_EQ(shell_name(), "Ann");
    EXPECT_EQ(put({{"displayName", " Ann  Lee"}})["success"], true);
    // The cleaned name equals the stored one, so the comparison must be made after cleaning.
    EXPECT_EQ(writes("profiles"), 0u);
    EXPECT_EQ(shell_name(), "Ann Lee");
}

TEST_F(Profile, FailuresAreLoggedAndAnswered500InTheUILanguage) {
    sign_in(true);
    seed_profile("Ann");
    testsupport::LogSince log;
    auto fault = testsupport::Fault::status(world.gw.table_path("profiles"), 500, {{"message", "down"}});
    // With PATCH failing, the stored name can still be read and the saving itself breaks.
    fault.method = "PATCH";
    world.gw.inject(fault);
    EXPECT_EQ(put({{"displayName", "Bo"}}, "en"), "500 Could not save. Try again later.");
    EXPECT_EQ(world.gw.rows("profiles")[0]["display_name"], "Ann");
    // The cache keeps the old name, so it must not be updated before the server has accepted the
    // new one.
    EXPECT_EQ(shell_name(), "Ann");
    // Now the read that comes before the write fails, and the page gets the same kind of answer.
    fault.method = "GET";
    world.gw.inject(fault);
    EXPECT_EQ(put({{"displayName", "Bo"}}), "500 保存失败，请稍后重试");
    // The cause goes to the log, while the page is told just that saving failed.
    EXPECT_NE(log.text().find("[PROFILE] 保存姓名失败：tidepost 服务出错了，请稍后再试"), std::string::npos) << log.text();
    // GET answers the server error itself
    world.gw.inject(fault);
    EXPECT_EQ(answer(call("GET", "me/profile")), "502 tidepost 服务出错了，请稍后再试");
}

TEST_F(Profile, AnotherProfilesRowIsRefusedByTheServer) {
    sign_in(true);
    world.gw.seed("profiles", {{{"id", "profile-bo"}, {"display_name", "Bo"}}});
    auto token = world.accounts.access_token_of("ann@example.test");
    // Goes straight to the server with Ann's token, past the profile code, so the row rule alone
    // is tested.
    auto written = world.state.server_db->write(*token, "PATCH", "profiles",
                                                server::serverdb::Query().filter("id", "eq", "profile-bo"),
                                                json{{"display_name", "X"}});
    ASSERT_TRUE(written);
    // The hidden row matches nothing: the call succeeds and returns no rows.
    EXPECT_TRUE(written->empty());
    EXPECT_EQ(world.gw.rows("profiles")[0]["display_name"], "Bo");
}

}  // namespace
}  // namespace tidepost::feed::profile
