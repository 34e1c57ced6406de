// Installing a package into an install root: a good package switches
// `current` and prunes old versions; every refused package, and a kill at
// any moment, leaves a root whose `current` starts a whole version.
#include "diagnostics/update_install.hpp"

#include "support/temp_dir.hpp"
#include "support/update_packages.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <thread>

using namespace tidepost;
namespace fs = std::filesystem;
namespace inst = tidepost::diagnostics::update_install;
using testsupport::TarEntry;

namespace {

// An install root running 0.1.9, with an older 0.1.0 still kept.
struct Root {
    testsupport::TempDir dir{"update-root"};
    Root() {
        for (auto v : {"0.1.0", "0.1.9"}) {
            testsupport::write_file(dir / "versions" / v / "tidepost", testsupport::program_script(v, v));
            fs::permissions(dir / "versions" / v / "tidepost", fs::perms::owner_all);
        }
        fs::create_directory_symlink("versions/0.1.9", dir / "current");
    }
    const fs::path& path() const { return dir.path(); }
    fs::path exe() const { return dir / "versions/0.1.9/tidepost"; }
};


fs::path write_package(const Root& r, const std::string& bytes) {
    auto p = r.dir / "pkg.tar.gz";
    testsupport::write_file(p, bytes);
    return p;
}

}  // namespace

TEST(UpdateInstall, RootOfTheRunningProgram) {
    Root r;
    auto root = inst::root_of(r.exe());
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(*root, fs::canonical(r.path()));
    EXPECT_EQ(inst::root_of(r.dir / "current/tidepost").value_or(""), fs::canonical(r.path())) << "through the link too";

    // a build tree or a system package: not updatable, and says why
    testsupport::TempDir other("update-build");
    testsupport::write_file(other / "build/tidepost", "x");
    auto no = inst::root_of(other / "build/tidepost");
    ASSERT_FALSE(no);
    EXPECT_NE(no.error().find("不在可升级的安装目录里"), std::string::npos) << no.error();
    fs::remove(r.dir / "current");
    no = inst::root_of(r.exe());
    ASSERT_FALSE(no);
    EXPECT_NE(no.error().find("没有 current 链接"), std::string::npos) << no.error();
}

TEST(UpdateInstall, SwitchesCurrentAndKeepsOnlyThePreviousVersion) {
    Root r;
    auto pkg = write_package(r, testsupport::program_package("0.2.0", "zwei"));
    ASSERT_TRUE(inst::install(r.path(), pkg, "0.2.0"));
    EXPECT_EQ(fs::read_symlink(r.dir / "current"), "versions/0.2.0");
    EXPECT_EQ(testsupport::read_file(r.dir / "current/tidepost"), testsupport::program_script("0.2.0", "zwei"));
    EXPECT_EQ(fs::read_symlink(r.dir / "current/lib/reader"), "../tidepost-reader");
    EXPECT_TRUE(fs::exists(r.dir / "versions/0.1.9/tidepost")) << "the version it replaced stays";
    EXPECT_FALSE(fs::exists(r.dir / "versions/0.1.0")) << "older ones go";
    EXPECT_NE(fs::status(r.dir / "current/tidepost").permissions() & fs::perms::owner_exec, fs::perms::none);
    // nothing of the work is left in the root
    for (auto& e : fs::directory_iterator(r.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(inst::kWorkPrefix)) << e.path();

    pkg = write_package(r, testsupport::program_package("0.3.0"));
    ASSERT_TRUE(inst::install(r.path(), pkg, "0.3.0"));
    EXPECT_EQ(fs::read_symlink(r.dir / "current"), "versions/0.3.0");
    EXPECT_TRUE(fs::exists(r.dir / "versions/0.2.0"));
    EXPECT_FALSE(fs::exists(r.dir / "versions/0.1.9"));
}

TEST(UpdateInstall, RefusedPackagesLeaveTheRootAsItWas) {
    const std::string top = "versions/0.2.0/";
    // a whole program, so that each case is refused for what it adds
    const auto whole = [](std::vector<TarEntry> extra) {
        auto entries = testsupport::program_entries("0.2.0");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return testsupport::tar_gz(entries);
    };
    // the whole program with the entry `name` changed (none: left out)
    const auto changed = [](const std::string& name, std::optional<TarEntry> as) {
        std::vector<TarEntry> entries;
        for (auto& e : testsupport::program_entries("0.2.0")) {
            if (e.name != "versions/0.2.0/" + name) entries.push_back(e);
            else if (as) entries.push_back(*as);
        }
        return testsupport::tar_gz(entries);
    };
    struct Case {
        const char* what;
        std::string bytes;
        inst::Limits limits{};
        const char* error = "";
    } cases[] = {
        {"an absolute name", whole({{.name = "/tmp/evil", .data = "x"}})},
        {"a climbing name", whole({{.name = top + "../../evil", .data = "x"}})},
        {"a file beside the version", whole({{.name = "evil", .data = "x"}})},
        {"another version's folder", testsupport::program_package("0.3.0")},
        {"a link leading out", whole({{.name = top + "l", .type = '2', .link = "../../../etc"}})},
        {"a link one level out", whole({{.name = top + "l", .type = '2', .link = "../x"}}), {}, "指到了外面"},
        {"a link one level out from below",
         whole({{.name = top + "d", .type = '5', .mode = 0755}, {.name = top + "d/l", .type = '2', .link = "../../x"}}), {},
         "指到了外面"},
        {"only a readme", testsupport::tar_gz({{.name = top + "readme.txt", .data = "hello"}}), {}, "升级包里没有程序 tidepost"},
        {"no mail reader", changed("tidepost-mail-reader", std::nullopt), {}, "升级包里没有程序 tidepost-mail-reader"},
        {"a program that is not executable",
         changed("tidepost", TarEntry{.name = top + "tidepost", .data = testsupport::program_script("0.2.0", "x"), .mode = 0644}),
         {}, "升级包里的 tidepost 不是可执行的普通文件"},
        {"a program that is a link", changed("tidepost", TarEntry{.name = top + "tidepost", .type = '2', .link = "tidepost-reader"}),
         {}, "升级包里的 tidepost 不是可执行的普通文件"},
        {"a program reporting another version",
         changed("tidepost", TarEntry{.name = top + "tidepost", .data = testsupport::program_script("0.1.9", "x"), .mode = 0755}),
         {}, "新版本的程序报的版本是“tidepost 0.1.9”，不是 0.2.0"},
        {"a program that cannot start",
         changed("tidepost", TarEntry{.name = top + "tidepost", .data = "#!/bin/sh\nexit 7\n", .mode = 0755}), {},
         "新版本的程序启动不了：退出码 7"},
        {"a program that never answers",
         changed("tidepost", TarEntry{.name = top + "tidepost", .data = "#!/bin/sh\nexec sleep 30\n", .mode = 0755}),
         {.version_wait = std::chrono::milliseconds(300)}, "新版本的程序启动不了"},
        {"an absolute link", whole({{.name = top + "l", .type = '2', .link = "/etc/passwd"}})},
        {"a link reached through a link", whole({{.name = top + "a", .type = '2', .link = "."},
                                                                {.name = top + "a/a/l", .type = '2', .link = "../../x"}})},
        {"a file written through a link", whole({{.name = top + "a", .type = '2', .link = "."},
                                                                 {.name = top + "a/f", .data = "x"}})},
        {"a hard link", whole({{.name = top + "h", .type = '1', .link = top + "tidepost"}})},
        {"a character device", whole({{.name = top + "tty", .type = '3'}})},
        {"a pipe", whole({{.name = top + "fifo", .type = '6'}})},
        {"an entry over the limit", whole({{.name = top + "big", .data = std::string(5000, 'b')}}),
         {.max_entry = 4096}},
        {"an entry claiming more than the archive holds",
         whole({{.name = top + "short", .data = "abc", .claimed_size = 100000}})},
        {"a cut archive", testsupport::program_package("0.2.0").substr(0, 60)},
        {"not an archive", std::string("just some bytes, not gzip")},
        {"no files", testsupport::tar_gz({{.name = top, .type = '5'}})},
    };
    for (const auto& c : cases) {
        Root r;
        auto pkg = write_package(r, c.bytes);
        auto before = testsupport::folder_tree(r.path());
        auto result = inst::install(r.path(), pkg, "0.2.0", c.limits);
        EXPECT_FALSE(result) << c.what;
        if (!result) {
            EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
        }
        EXPECT_EQ(testsupport::folder_tree(r.path()), before) << c.what << ": " << (result ? "" : result.error());
        EXPECT_FALSE(fs::exists("/tmp/evil")) << c.what;
    }
}

TEST(UpdateInstall, AKillAtAnyMomentLeavesAWholeVersionCurrent) {
    // A large package, so a kill lands while it unpacks as well as around the switch.
    auto entries = testsupport::program_entries("0.2.0", "0.2.0");
    for (int i = 0; i < 80; ++i)
        entries.push_back({.name = "versions/0.2.0/data/f" + std::to_string(i), .data = std::string(20000, char('a' + i % 26))});
    const auto package = testsupport::tar_gz(entries);
    int saw_old = 0, saw_new = 0;
    for (int delay_us : {0, 500, 2000, 5000, 10000, 20000, 40000, 80000, 200000}) {
        Root r;
        auto pkg = write_package(r, package);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto ok = inst::install(r.path(), pkg, "0.2.0");
            ::_exit(ok ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto target = fs::read_symlink(r.dir / "current").string();
        ASSERT_TRUE(target == "versions/0.1.9" || target == "versions/0.2.0") << target;
        const std::string v = target.substr(std::string("versions/").size());
        EXPECT_EQ(testsupport::read_file(r.dir / "current/tidepost"), testsupport::program_script(v, v)) << delay_us;
        (v == "0.1.9" ? saw_old : saw_new)++;
        // the next start clears what the killed one left
        inst::clean(r.path());
        for (auto& e : fs::directory_iterator(r.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(inst::kWorkPrefix)) << e.path();
        if (v == "0.1.9") {
            // and a new try then succeeds
            ASSERT_TRUE(inst::install(r.path(), pkg, "0.2.0"));
            EXPECT_EQ(testsupport::read_file(r.dir / "current/tidepost"), testsupport::program_script("0.2.0", "0.2.0"));
        }
    }
    EXPECT_GT(saw_old, 0) << "no kill landed before the switch";
}

// The first start after a switch: confirmed by the new version it ends; a
// version that ended first is rolled back and recorded as failed.
TEST(UpdateInstall, ATrialEndsConfirmedOrRolledBack) {
    Root r;
    EXPECT_FALSE(inst::trial(r.path()));
    EXPECT_FALSE(inst::roll_back(r.path(), "nothing to roll back")) << "no trial";
    ASSERT_TRUE(inst::install(r.path(), write_package(r, testsupport::program_package("0.2.0")), "0.2.0"));
    ASSERT_TRUE(inst::begin_trial(r.path(), "0.1.9", "0.2.0"));
    inst::confirm_trial(r.path(), "0.1.9");
    ASSERT_TRUE(inst::trial(r.path())) << "only the version on trial confirms it";
    inst::confirm_trial(r.path(), "0.2.0");
    EXPECT_FALSE(inst::trial(r.path()));
    EXPECT_FALSE(inst::failed(r.path()));

    ASSERT_TRUE(inst::begin_trial(r.path(), "0.1.9", "0.2.0"));
    inst::note_trial(r.path(), "启动新版本失败：No such file or directory");
    auto t = inst::trial(r.path());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->note, "启动新版本失败：No such file or directory");
    ASSERT_TRUE(inst::roll_back(r.path(), "新版本 0.2.0 启动后马上退出了"));
    EXPECT_EQ(fs::read_symlink(r.dir / "current"), "versions/0.1.9");
    EXPECT_FALSE(inst::trial(r.path()));
    auto f = inst::failed(r.path());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->version, "0.2.0");
    EXPECT_EQ(f->reason, "新版本 0.2.0 启动后马上退出了");
    // what a kill left is cleaned, the record stays
    inst::clean(r.path());
    EXPECT_TRUE(inst::failed(r.path()));
}
