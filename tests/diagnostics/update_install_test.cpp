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
            testsupport::write_file(dir / "versions" / v / "tidepost", std::string("#!/bin/sh\necho ") + v + "\n");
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
    EXPECT_EQ(testsupport::read_file(r.dir / "current/tidepost"), "#!/bin/sh\necho zwei\n");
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
    const TarEntry program{.name = top + "tidepost", .data = "#!/bin/sh\n", .mode = 0755};
    struct Case {
        const char* what;
        std::string bytes;
        inst::Limits limits{};
    } cases[] = {
        {"an absolute name", testsupport::tar_gz({program, {.name = "/tmp/evil", .data = "x"}})},
        {"a climbing name", testsupport::tar_gz({program, {.name = top + "../../evil", .data = "x"}})},
        {"a file beside the version", testsupport::tar_gz({program, {.name = "evil", .data = "x"}})},
        {"another version's folder", testsupport::program_package("0.3.0")},
        {"a link leading out", testsupport::tar_gz({program, {.name = top + "l", .type = '2', .link = "../../../etc"}})},
        {"an absolute link", testsupport::tar_gz({program, {.name = top + "l", .type = '2', .link = "/etc/passwd"}})},
        {"a link reached through a link", testsupport::tar_gz({program, {.name = top + "a", .type = '2', .link = "."},
                                                                {.name = top + "a/a/l", .type = '2', .link = "../../x"}})},
        {"a file written through a link", testsupport::tar_gz({program, {.name = top + "a", .type = '2', .link = "."},
                                                                 {.name = top + "a/f", .data = "x"}})},
        {"a hard link", testsupport::tar_gz({program, {.name = top + "h", .type = '1', .link = top + "tidepost"}})},
        {"a character device", testsupport::tar_gz({program, {.name = top + "tty", .type = '3'}})},
        {"a pipe", testsupport::tar_gz({program, {.name = top + "fifo", .type = '6'}})},
        {"an entry over the limit", testsupport::tar_gz({program, {.name = top + "big", .data = std::string(5000, 'b')}}),
         {.max_entry = 4096}},
        {"an entry claiming more than the archive holds",
         testsupport::tar_gz({program, {.name = top + "short", .data = "abc", .claimed_size = 100000}})},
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
        EXPECT_EQ(testsupport::folder_tree(r.path()), before) << c.what << ": " << (result ? "" : result.error());
        EXPECT_FALSE(fs::exists("/tmp/evil")) << c.what;
    }
}

TEST(UpdateInstall, AKillAtAnyMomentLeavesAWholeVersionCurrent) {
    // A large package, so a kill lands while it unpacks as well as around the switch.
    std::vector<TarEntry> entries{{.name = "versions/", .type = '5'}, {.name = "versions/0.2.0/", .type = '5'}};
    entries.push_back({.name = "versions/0.2.0/tidepost", .data = "#!/bin/sh\necho 0.2.0\n", .mode = 0755});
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
        EXPECT_EQ(testsupport::read_file(r.dir / "current/tidepost"), "#!/bin/sh\necho " + v + "\n") << delay_us;
        (v == "0.1.9" ? saw_old : saw_new)++;
        // the next start clears what the killed one left
        inst::clean(r.path());
        for (auto& e : fs::directory_iterator(r.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(inst::kWorkPrefix)) << e.path();
        if (v == "0.1.9") {
            // and a new try then succeeds
            ASSERT_TRUE(inst::install(r.path(), pkg, "0.2.0"));
            EXPECT_EQ(testsupport::read_file(r.dir / "current/tidepost"), "#!/bin/sh\necho 0.2.0\n");
        }
    }
    EXPECT_GT(saw_old, 0) << "no kill landed before the switch";
}
