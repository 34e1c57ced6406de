// The real program's files and sign-in across runs: everything in the data
// folder is its owner's alone, whatever the umask, and a restart keeps the
// sign-in (in the Secret Service when a session bus offers one, else in the
// owner-only session file).
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tidepost;
namespace ts = tidepost::testsupport;
namespace fs = std::filesystem;

namespace {

// Sets the umask for the test and the programs it starts.
struct ScopedUmask {
    mode_t before;
    explicit ScopedUmask(mode_t m) : before(::umask(m)) {}
    ~ScopedUmask() { ::umask(before); }
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Whether the program answers the account shell as signed in.
bool signed_in(const ts::HeadlessProgram& p) {
    auto r = p.client().Get("/api/desktop/shell");
    return r && r->status == 200;
}

}  // namespace

TEST(ProgramFiles, DataFolderAndEveryFileInItAreOwnerOnly) {
    ScopedUmask open_umask(022);
    ts::TempDir dir{"private-files"};
    ts::GatewayProgram gateway(dir.path() / "gateway");
    // An older version left the folder and a file open to others.
    auto data = dir.path() / "home" / "share" / "TidePost";
    fs::create_directories(data / "logs");
    ts::write_file(data / "logs" / "2020-01-01.log", "old\n");
    fs::permissions(data, fs::perms(0755));
    fs::permissions(data / "logs" / "2020-01-01.log", fs::perms(0644));
    {
        ts::HeadlessProgram program(dir.path() / "home", gateway.url(), {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
        ASSERT_EQ(ts::sign_in(program, "alice@example.com"), 200);
        ASSERT_TRUE(signed_in(program));
        program.stop();
    }
    std::size_t files = 0;
    EXPECT_EQ(mode_of(data), 0700u);
    for (auto& e : fs::recursive_directory_iterator(data)) {
        SCOPED_TRACE(e.path().string());
        if (e.is_directory()) {
            EXPECT_EQ(mode_of(e.path()), 0700u);
        } else {
            EXPECT_EQ(mode_of(e.path()), 0600u);
            ++files;
        }
    }
    EXPECT_TRUE(fs::exists(data / "quillhub.db"));
    EXPECT_TRUE(fs::exists(data / "session.json"));
    EXPECT_GE(files, 4u);  // the database, the session, the account shell, the day logs
}

TEST(ProgramSignIn, ARestartKeepsTheSignInWithoutASessionBus) {
    ts::TempDir dir{"restart"};
    ts::GatewayProgram gateway(dir.path() / "gateway");
    const ts::HeadlessProgram::Env no_bus = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    {
        ts::HeadlessProgram first(dir.path() / "home", gateway.url(), no_bus);
        ASSERT_FALSE(signed_in(first));
        ASSERT_EQ(ts::sign_in(first, "alice@example.com"), 200);
        ASSERT_TRUE(signed_in(first));
    }
    ts::HeadlessProgram second(dir.path() / "home", gateway.url(), no_bus);
    EXPECT_TRUE(signed_in(second)) << "signed out by the restart";
    EXPECT_TRUE(fs::exists(second.data_dir() / "session.json"));
}

// With a session bus and a Secret Service on it (a private bus and keyring
// for the test), the sign-in lives in the keyring, not in a file.
TEST(ProgramSignIn, ARestartKeepsTheSignInInTheSecretService) {
    if (::system("command -v dbus-daemon >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0)
        GTEST_SKIP() << "needs dbus-daemon and gnome-keyring-daemon";
    ts::TempDir dir{"restart-keyring"};
    ts::GatewayProgram gateway(dir.path() / "gateway");
    auto home = dir.path() / "home";
    fs::create_directories(home);
    // One private session bus with an unlocked keyring for both runs.
    ts::Process bus = ts::Process::spawn(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
        {{{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "share").string()}}, dir.path() / "bus.out", dir.path() / "bus.err"});
    auto address = ts::first_line(dir.path() / "bus.out");
    const ts::HeadlessProgram::Env env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    ts::SpawnOptions keyring_options{{{"HOME", home.string()},
                                      {"XDG_DATA_HOME", (home / "share").string()},
                                      {"DBUS_SESSION_BUS_ADDRESS", address}},
                                     dir.path() / "keyring.out",
                                     dir.path() / "keyring.err"};
    ts::Process keyring = ts::Process::spawn(
        {"/bin/sh", "-c", "printf 'test-password' | exec gnome-keyring-daemon --foreground --unlock --components=secrets"}, keyring_options);
    ASSERT_TRUE(ts::wait_until([&] { return fs::exists(home / "share" / "keyrings" / "login.keyring"); }, std::chrono::seconds(20)));
    {
        ts::HeadlessProgram first(home, gateway.url(), env);
        ASSERT_EQ(ts::sign_in(first, "alice@example.com"), 200);
        ASSERT_TRUE(signed_in(first));
    }
    const auto first_said = ts::read_file(home / "program.err");
    ts::HeadlessProgram second(home, gateway.url(), env);
    EXPECT_TRUE(signed_in(second)) << "signed out by the restart; the first run said:\n" << first_said;
    EXPECT_FALSE(fs::exists(second.data_dir() / "session.json"))
        << "kept in the keyring, not in a file; the program said:\n" << ts::read_file(home / "program.err");
    second.stop();
    keyring.signal(SIGTERM);
    bus.signal(SIGTERM);
}
