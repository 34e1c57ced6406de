/*
 * Checks the path from an API file answer to a saved file. The name in the answer is cleaned, then
 * made unique in the target folder, and the bytes go into a new file; after that the shell is
 * asked to reveal it. The first tests take these steps one by one, on plain strings and temporary
 * folders. The later ones run the whole download through a stubbed handler and a shell that
 * records what it reveals. A failure comes back as text for the user, except a failed reveal,
 * which is logged and leaves the save successful.
 */
#include "api/download.hpp"

#include "api/route.hpp"
#include "support/api_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace tidepost;
namespace fs = std::filesystem;

TEST(SafeFilename, Table) {
    struct Case {
        std::string in, out;
    };
    // A forbidden character becomes one underscore, even when it takes two bytes. Outer blanks go
    // first and leading dots after that, so ". x.txt" keeps the blank behind its dot. A name with
    // nothing left becomes "download".
    std::vector<Case> cases = {
        {"a/b:c?.pdf", "a_b_c_.pdf"},
        {"  ..report.pdf ", "report.pdf"},
        {". x.txt", " x.txt"},
        {"...", "download"},
        {"   ", "download"},
        {"", "download"},
        {"a\tb\nc", "a_b_c"},
        {"报表 2024.xlsx", "报表 2024.xlsx"},
        {"<*>|\"\\", "______"},
        {"\xC2\x85x\xC2\x9F", "_x_"},           // C1 controls
        {"\xE3\x80\x80名单\xC2\xA0", "名单"},    // Unicode blanks trimmed
    };
    for (auto& c : cases) EXPECT_EQ(api::safe_filename(c.in), c.out) << c.in;
}

TEST(SafeFilename, LongNamesKeepTheirExtensionWithin255Bytes) {
    std::string stem;
    for (int i = 0; i < 120; ++i) stem += "报";  // 360 bytes
    auto name = api::safe_filename(stem + ".pdf");
    // The extension takes 4 of the 255 bytes, leaving 251 for the stem. 83 whole characters of
    // three bytes fit, so the name can reach 249 + 4 = 253 bytes.
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with("报.pdf")) << name;  // cut on a character boundary
    EXPECT_GE(name.size(), 250u);
    auto no_ext = api::safe_filename(std::string(300, 'a'));
    EXPECT_EQ(no_ext, std::string(255, 'a'));
    // An extension of 301 bytes cannot be kept whole, so the limit wins over it.
    auto huge_ext = api::safe_filename("a." + std::string(300, 'b'));
    EXPECT_EQ(huge_ext.size(), 255u);
}

TEST(UniquePath, NumbersBeforeTheExtension) {
    testsupport::TempDir dir("unique");
    auto p = dir.path();
    for (auto n : {"report.pdf", "report (2).pdf", "archive.tar.gz", "README", "notes.", ".hidden"}) testsupport::write_file(p / n, "x");
    EXPECT_EQ(api::unique_path(p, "free.pdf"), p / "free.pdf");
    // Number 2 is taken by a file written above, so the search goes on to 3.
    EXPECT_EQ(api::unique_path(p, "report.pdf"), p / "report (3).pdf");
    // The last dot splits the name, so the number goes before ".gz". A trailing dot counts as an
    // empty extension, and a leading dot starts none.
    EXPECT_EQ(api::unique_path(p, "archive.tar.gz"), p / "archive.tar (2).gz");
    EXPECT_EQ(api::unique_path(p, "README"), p / "README (2)");
    EXPECT_EQ(api::unique_path(p, "notes."), p / "notes (2).");
    EXPECT_EQ(api::unique_path(p, ".hidden"), p / ".hidden (2)");
    // A dangling link counts as taken.
    fs::create_symlink(p / "nowhere", p / "link.txt");
    EXPECT_EQ(api::unique_path(p, "link.txt"), p / "link (2).txt");
    // The numbered name stays within 255 bytes.
    std::string long_name = std::string(251, 'a') + ".pdf";
    testsupport::write_file(p / long_name, "x");
    // The taken name is 251 + 4 = 255 bytes. The number adds 4 more, so the stem has to shrink to
    // 247 bytes or less.
    auto next = api::unique_path(p, long_name).filename().string();
    EXPECT_LE(next.size(), 255u);
    EXPECT_TRUE(next.ends_with(" (2).pdf")) << next;
}

TEST(SaveNewFile, NeverReplacesOrFollowsWhatIsThere) {
    testsupport::TempDir dir("save");
    auto p = dir.path();
    testsupport::TempDir elsewhere("save-target");
    // The link's target does not exist, so a write through the link would create "victim" in the
    // other folder. The check below shows that it stays absent.
    fs::create_symlink(elsewhere.path() / "victim", p / "a.txt");
    auto saved = api::save_new_file(p, "a.txt", "new");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, p / "a (2).txt");
    EXPECT_FALSE(fs::exists(elsewhere.path() / "victim"));
    EXPECT_EQ(testsupport::read_file(*saved), "new");

    // Many saves of one name at once: each gets its own file, none is lost.
    std::vector<std::thread> threads;
    // The vector gets its full size before the threads start and each thread writes its own slot,
    // so no lock is needed. The joins come before the results are read.
    std::vector<std::expected<fs::path, std::string>> results(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { results[i] = api::save_new_file(p, "same.bin", std::string(1000, char('a' + i))); });
    for (auto& t : threads) t.join();
    std::set<fs::path> paths;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(results[i]);
        paths.insert(*results[i]);
        EXPECT_EQ(testsupport::read_file(*results[i]), std::string(1000, char('a' + i)));
    }
    EXPECT_EQ(paths.size(), 8u);

    auto missing = api::save_new_file(p / "no-such-folder", "x.txt", "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("保存文件失败：")) << missing.error();
}

// Keeps the state in one temporary folder and the saved files in another. The shell's lambdas
// capture this, so they use the fixture's folder and list at the time of the call.
class Download : public ::testing::Test {
protected:
    testsupport::TempDir dir{"download"};
    testsupport::TempDir downloads{"downloads"};
    core::state::Registry registry;
    std::vector<fs::path> revealed;
    api::DownloadShell shell{[this]() -> std::expected<fs::path, std::string> { return downloads.path(); },
                             [this](const fs::path& p) -> std::expected<void, std::string> {
                                 revealed.push_back(p);
                                 return {};
                             }};
    // A file answer named by the query ("json" and "gone" answer otherwise).
    testsupport::ScopedHandler detail{"works::detail", [](api::Call& c) -> api::http::Result {
        // Without a name in the query the file is called "..", which cleaning turns into
        // "download".
        auto name = c.req.query("name").value_or("..");
        if (name == "json") return api::http::Resp::json({{"a", 1}});
        if (name == "gone") return std::unexpected(api::http::ApiError(404, "未找到该邮件"));
        // The content repeats the path segment and the request language, so a saved file shows
        // what reached the handler.
        return api::http::Resp::file(std::string(c.arg(0)) + "|" + c.req.lang, "application/pdf", name, true);
    }};

    void SetUp() override { registry.manage(testsupport::make_state(dir.path())); }
};

TEST_F(Download, SavesTheFileAnswer) {
    auto first = api::download_api_file(registry, shell, "/api/works/w1?name=..");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, downloads.path() / "download");
    EXPECT_EQ(testsupport::read_file(*first), "w1|zh");  // no language header: Chinese
    auto second = api::download_api_file(registry, shell, "/api/works/w2?name=..");
    ASSERT_TRUE(second);
    // The first file holds the cleaned name, so the second gets a number.
    EXPECT_EQ(*second, downloads.path() / "download (2)");
    EXPECT_EQ(revealed, (std::vector<fs::path>{*first, *second}));

    // The escape %3F is decoded to a question mark on the way and then replaced by an underscore
    // in the saved name.
    auto named = api::download_api_file(registry, shell, "/api/works/w3?name=%E6%8A%A5%E8%A1%A8%3F.pdf");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->filename(), "报表_.pdf");

    struct Case {
        std::string path, error;
    };
    // Errors reach the caller as plain text: the handler's ApiError is reduced to its message,
    // without the 404.
    for (auto& c : std::vector<Case>{{"/api/works/w1?name=json", "这个链接不是文件"},
                                     {"/api/works/w1?name=gone", "未找到该邮件"},
                                     {"/inbox", "下载地址不对"},
                                     {"/api/works/a b", "下载地址里有不能用的字符"},
                                     // e-mail paths pass the visibility check first (no gateway here)
                                     {"/api/emails/x/attachments/y", "连不上 tidepost 服务，请检查网络后重试"}}) {
        auto r = api::download_api_file(registry, shell, c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
}

TEST_F(Download, ShellFailures) {
    testsupport::log_text();
    // This registry manages no state, which the download reports as still starting.
    core::state::Registry empty;
    auto r = api::download_api_file(empty, shell, "/api/works/w1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "正在启动，请稍候");

    api::DownloadShell no_folder{[]() -> std::expected<fs::path, std::string> { return std::unexpected("没有下载文件夹"); }, {}};
    auto nf = api::download_api_file(registry, no_folder, "/api/works/w1?name=a.txt");
    ASSERT_FALSE(nf);
    EXPECT_EQ(nf.error(), "没有下载文件夹");

    // A reveal that fails still answers the saved path.
    api::DownloadShell no_reveal{shell.downloads_dir,
                                 [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected("no file manager"); }};
    auto saved = api::download_api_file(registry, no_reveal, "/api/works/w1?name=a.txt");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->filename(), "a.txt");
    EXPECT_NE(testsupport::log_text().find("[DOWNLOAD] 在文件管理器里显示失败：no file manager"), std::string::npos);
}
