// Installing a package into an install root: a good package is placed
// beside the current version with its trial recorded, and old versions are
// pruned; the trial's steps; every refused package, and a kill at any
// moment, leaves a root whose `current` starts a whole version.
#include "diagnostics/update_install.hpp"

#include "support/temp_dir.hpp"
#include "support/update_packages.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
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

TEST(UpdateInstall, PlacesTheNewVersionForItsTrialAndKeepsTheVersionBefore) {
    Root r;
    auto pkg = write_package(r, testsupport::program_package("0.2.0", "zwei"));
    ASSERT_TRUE(inst::install(r.path(), pkg, "0.2.0", "0.1.9"));
    EXPECT_EQ(fs::read_symlink(r.dir / "current"), "versions/0.1.9") << "current moves once the new version has run";
    EXPECT_EQ(testsupport::read_file(r.dir / "versions/0.2.0/tidepost"), testsupport::program_script("0.2.0", "zwei"));
    EXPECT_EQ(fs::read_symlink(r.dir / "versions/0.2.0/lib/reader"), "../tidepost-reader");
    EXPECT_NE(fs::status(r.dir / "versions/0.2.0/tidepost").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_TRUE(fs::exists(r.dir / "versions/0.1.9/tidepost")) << "the version it was installed from stays";
    EXPECT_FALSE(fs::exists(r.dir / "versions/0.1.0")) << "older ones go";
    auto t = inst::trial(r.path());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->from, "0.1.9");
    EXPECT_EQ(t->to, "0.2.0");
    EXPECT_EQ(t->phase, inst::Trial::Phase::pending);
    // nothing of the work is left in the root
    for (auto& e : fs::directory_iterator(r.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(inst::kWorkPrefix)) << e.path();

    // its start confirms it: then it is current
    ASSERT_TRUE(inst::claim_trial(r.path(), "0.1.9", 4242));
    ASSERT_TRUE(inst::confirm_trial(r.path(), "0.2.0", 4242));
    EXPECT_EQ(fs::read_symlink(r.dir / "current"), "versions/0.2.0");
    EXPECT_EQ(testsupport::read_file(r.dir / "current/tidepost"), testsupport::program_script("0.2.0", "zwei"));

    pkg = write_package(r, testsupport::program_package("0.3.0"));
    ASSERT_TRUE(inst::install(r.path(), pkg, "0.3.0", "0.2.0"));
    EXPECT_EQ(fs::read_symlink(r.dir / "current"), "versions/0.2.0");
    EXPECT_TRUE(fs::exists(r.dir / "versions/0.3.0"));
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
        auto result = inst::install(r.path(), pkg, "0.2.0", "0.1.9", c.limits);
        EXPECT_FALSE(result) << c.what;
        if (!result) {
            EXPECT_NE(result.error().find(c.error), std::string::npos) << c.what << ": " << result.error();
        }
        EXPECT_EQ(testsupport::folder_tree(r.path()), before) << c.what << ": " << (result ? "" : result.error());
        EXPECT_FALSE(fs::exists("/tmp/evil")) << c.what;
    }
}

TEST(UpdateInstall, AKillAtAnyMomentLeavesAWholeVersionCurrent) {
    // A large package, so a kill lands while it unpacks as well as around the trial's record.
    auto entries = testsupport::program_entries("0.2.0", "0.2.0");
    for (int i = 0; i < 80; ++i)
        entries.push_back({.name = "versions/0.2.0/data/f" + std::to_string(i), .data = std::string(20000, char('a' + i % 26))});
    const auto package = testsupport::tar_gz(entries);
    int saw_none = 0, saw_trial = 0;
    for (int delay_us : {0, 500, 2000, 5000, 10000, 20000, 40000, 80000, 200000}) {
        Root r;
        auto pkg = write_package(r, package);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto ok = inst::install(r.path(), pkg, "0.2.0", "0.1.9");
            ::_exit(ok ? 0 : 1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(fs::read_symlink(r.dir / "current"), "versions/0.1.9") << delay_us;
        EXPECT_EQ(testsupport::read_file(r.dir / "current/tidepost"), testsupport::program_script("0.1.9", "0.1.9")) << delay_us;
        // a trial, once recorded, has its whole version in place
        if (auto t = inst::trial(r.path())) {
            EXPECT_EQ(t->to, "0.2.0");
            EXPECT_EQ(testsupport::read_file(r.dir / "versions/0.2.0/tidepost"), testsupport::program_script("0.2.0", "0.2.0"));
            ++saw_trial;
        } else {
            ++saw_none;
        }
        // the next start clears what the killed one left
        inst::clean(r.path());
        for (auto& e : fs::directory_iterator(r.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(inst::kWorkPrefix)) << e.path();
        // and a new try then succeeds
        ASSERT_TRUE(inst::install(r.path(), pkg, "0.2.0", "0.1.9"));
        EXPECT_EQ(testsupport::read_file(r.dir / "versions/0.2.0/tidepost"), testsupport::program_script("0.2.0", "0.2.0"));
        EXPECT_TRUE(inst::trial(r.path()));
    }
    EXPECT_GT(saw_none, 0) << "no kill landed before the trial's record";
}

// The trial of a new version: claimed once by a start of the current
// version; confirmed by the process it was claimed for, whatever the wall
// clock says of the claim; given back when that process quits normally;
// rolled back by its start, which removes the refused version's folder. A
// trial an older program recorded (after switching `current` itself) is
// confirmed and rolled back too.
TEST(UpdateInstall, ATrialEndsConfirmedGivenBackOrRolledBack) {
    Root r;
    EXPECT_FALSE(inst::trial(r.path()));
    EXPECT_FALSE(inst::roll_back(r.path(), "nothing to roll back")) << "no trial";
    const auto pkg = write_package(r, testsupport::program_package("0.2.0"));
    ASSERT_TRUE(inst::install(r.path(), pkg, "0.2.0", "0.1.9"));
    EXPECT_FALSE(inst::claim_trial(r.path(), "0.1.0", 7)) << "only a start of the current version claims it";
    auto t = inst::claim_trial(r.path(), "0.1.9", 7);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->to, "0.2.0");
    EXPECT_FALSE(inst::claim_trial(r.path(), "0.1.9", 8)) << "claimed twice";
    EXPECT_TRUE(inst::on_trial(r.path(), "0.2.0", 7));
    EXPECT_FALSE(inst::on_trial(r.path(), "0.2.0", 8));
    auto again = inst::install(r.path(), pkg, "0.2.0", "0.1.9");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "新版本 0.2.0 还在试运行，稍后再装");
    EXPECT_FALSE(inst::confirm_trial(r.path(), "0.2.0", 8)) << "another process";
    inst::give_back_trial(r.path(), 7);
    EXPECT_EQ(inst::trial(r.path())->phase, inst::Trial::Phase::pending);
    ASSERT_TRUE(inst::claim_trial(r.path(), "0.1.9", 9));
    // The wall clock jumped an hour ahead since the claim (a suspend, a
    // clock set right): the claim's time is only a note, the version confirms.
    const auto hour_ago = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
                              .count();
    testsupport::write_file(r.dir / "update-trial", "0.1.9\n0.2.0\nrunning 9 " + std::to_string(hour_ago) + "\n");
    ASSERT_TRUE(inst::confirm_trial(r.path(), "0.2.0", 9));
    EXPECT_EQ(fs::read_symlink(r.dir / "current"), "versions/0.2.0");
    EXPECT_FALSE(inst::trial(r.path()));
    EXPECT_FALSE(inst::failed(r.path()));

    {
        Root back;
        ASSERT_TRUE(inst::install(back.path(), write_package(back, testsupport::program_package("0.2.0")), "0.2.0", "0.1.9"));
        ASSERT_TRUE(inst::claim_trial(back.path(), "0.1.9", 7));
        EXPECT_FALSE(inst::roll_back(back.path(), "x", 8)) << "another claim";
        ASSERT_TRUE(inst::roll_back(back.path(), "新版本 0.2.0 启动后不久就退出了", 7));
        EXPECT_EQ(fs::read_symlink(back.dir / "current"), "versions/0.1.9");
        EXPECT_FALSE(inst::trial(back.path()));
        auto f = inst::failed(back.path());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->version, "0.2.0");
        EXPECT_EQ(f->reason, "新版本 0.2.0 启动后不久就退出了，已回到 0.1.9");
        EXPECT_FALSE(fs::exists(back.dir / "versions/0.2.0")) << "the refused version stays on disk";
        EXPECT_TRUE(fs::exists(back.dir / "versions/0.1.9/tidepost"));
        // what a kill left is cleaned, the record stays
        inst::clean(back.path());
        EXPECT_TRUE(inst::failed(back.path()));
    }

    // an older program's record, made after it switched `current`
    for (bool confirmed : {true, false}) {
        Root old;
        ASSERT_TRUE(inst::install(old.path(), write_package(old, testsupport::program_package("0.2.0")), "0.2.0", "0.1.9"));
        fs::remove(old.dir / "current");
        fs::create_directory_symlink("versions/0.2.0", old.dir / "current");
        testsupport::write_file(old.dir / "update-trial", "0.1.9\n0.2.0\n");
        EXPECT_TRUE(inst::on_trial(old.path(), "0.2.0", 1234));
        if (confirmed) {
            ASSERT_TRUE(inst::confirm_trial(old.path(), "0.2.0", 1234));
            EXPECT_EQ(fs::read_symlink(old.dir / "current"), "versions/0.2.0");
        } else {
            ASSERT_TRUE(inst::roll_back(old.path(), "新版本 0.2.0 启动后不久就退出了"));
            EXPECT_EQ(fs::read_symlink(old.dir / "current"), "versions/0.1.9");
            EXPECT_EQ(inst::failed(old.path())->reason, "新版本 0.2.0 启动后不久就退出了，已回到 0.1.9");
        }
        EXPECT_FALSE(inst::trial(old.path()));
    }
}

// A claim lives while a process holds it. One left by processes that are
// gone (here a child that claimed and was killed) is no failure of the
// version: the next start claims the trial again, an install goes ahead,
// and when `current` already names the new version (it confirmed and was
// cut off before the record went) the trial is over, confirmed. A claim
// held by a live process is respected by all of them.
TEST(UpdateInstall, AClaimWhoseProcessIsGoneIsSettledNotFailed) {
    // Claims in a child process that holds its claim until it is killed.
    auto claim_in_child = [](const Root& r) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        if (child == 0) {
            char ok = inst::claim_trial(r.path(), "0.1.9", ::getpid()) ? 1 : 0;
            [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char ok = 0;
        EXPECT_EQ(::read(ready[0], &ok, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(ok, 1) << "the child did not claim";
        return child;
    };
    auto kill_child = [](pid_t child) {
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    };
    const auto package = testsupport::program_package("0.2.0");

    enum class After { start, install, start_of_new };
    for (After after : {After::start, After::install, After::start_of_new}) {
        SCOPED_TRACE(static_cast<int>(after));
        Root r;
        const auto pkg = write_package(r, package);
        ASSERT_TRUE(inst::install(r.path(), pkg, "0.2.0", "0.1.9"));
        const pid_t child = claim_in_child(r);
        // alive: respected
        EXPECT_TRUE(inst::trial_in_progress(r.path()));
        EXPECT_FALSE(inst::claim_trial(r.path(), "0.1.9", 11));
        EXPECT_FALSE(inst::install(r.path(), pkg, "0.2.0", "0.1.9"));
        EXPECT_EQ(inst::trial(r.path())->pid, child);
        kill_child(child);
        EXPECT_EQ(inst::trial(r.path())->phase, inst::Trial::Phase::running) << "the record outlives its claim";
        switch (after) {
            case After::start: {
                auto t = inst::claim_trial(r.path(), "0.1.9", 11);
                ASSERT_TRUE(t) << "the dead claim was not given back";
                EXPECT_EQ(t->to, "0.2.0");
                EXPECT_TRUE(inst::on_trial(r.path(), "0.2.0", 11));
                EXPECT_TRUE(inst::trial_in_progress(r.path()));
                inst::give_back_trial(r.path(), 11);
                break;
            }
            case After::install:
                EXPECT_FALSE(inst::trial_in_progress(r.path()));
                ASSERT_TRUE(inst::install(r.path(), pkg, "0.2.0", "0.1.9")) << "a dead claim refused the install";
                EXPECT_EQ(inst::trial(r.path())->phase, inst::Trial::Phase::pending);
                break;
            case After::start_of_new:
                fs::remove(r.dir / "current");
                fs::create_directory_symlink("versions/0.2.0", r.dir / "current");
                EXPECT_FALSE(inst::claim_trial(r.path(), "0.2.0", 11));
                EXPECT_FALSE(inst::trial(r.path())) << "a confirmed trial's record stays";
                EXPECT_EQ(fs::read_symlink(r.dir / "current"), "versions/0.2.0");
                EXPECT_TRUE(fs::exists(r.dir / "versions/0.2.0/tidepost"));
                break;
        }
        EXPECT_FALSE(inst::failed(r.path())) << "the version was blamed";
        EXPECT_TRUE(fs::exists(r.dir / "versions/0.2.0/tidepost"));
    }

    // A start that claimed, moved `current` as its version confirmed and
    // was killed before the record went: its own end finds it confirmed.
    Root r;
    ASSERT_TRUE(inst::install(r.path(), write_package(r, package), "0.2.0", "0.1.9"));
    ASSERT_TRUE(inst::claim_trial(r.path(), "0.1.9", 7));
    fs::remove(r.dir / "current");
    fs::create_directory_symlink("versions/0.2.0", r.dir / "current");
    EXPECT_FALSE(inst::roll_back(r.path(), "新版本 0.2.0 启动后不久就退出了", 7)) << "a confirmed version rolled back";
    EXPECT_EQ(fs::read_symlink(r.dir / "current"), "versions/0.2.0");
    EXPECT_FALSE(inst::trial(r.path()));
    EXPECT_FALSE(inst::failed(r.path()));
}

// The steps of a trial are taken one at a time under the root's lock: a
// confirmation and a rollback of the same claim racing each other end
// with exactly one of them done, and the root says which.
TEST(UpdateInstall, AConfirmationAndARollbackNeverBothHappen) {
    const auto package = testsupport::program_package("0.2.0");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Root r;
        ASSERT_TRUE(inst::install(r.path(), write_package(r, package), "0.2.0", "0.1.9"));
        ASSERT_TRUE(inst::claim_trial(r.path(), "0.1.9", 7));
        std::atomic<int> waiting{2};
        bool confirmed = false, rolled = false;
        auto go = [&] {
            --waiting;
            while (waiting.load() > 0) {
            }
        };
        std::thread a([&] {
            go();
            confirmed = inst::confirm_trial(r.path(), "0.2.0", 7);
        });
        std::thread b([&] {
            go();
            rolled = inst::roll_back(r.path(), "新版本 0.2.0 启动后不久就退出了", 7);
        });
        a.join();
        b.join();
        ASSERT_NE(confirmed, rolled) << "confirmed " << confirmed << ", rolled back " << rolled;
        EXPECT_FALSE(inst::trial(r.path()));
        EXPECT_EQ(fs::read_symlink(r.dir / "current"), confirmed ? "versions/0.2.0" : "versions/0.1.9");
        EXPECT_EQ(inst::failed(r.path()).has_value(), rolled);
    }
}
