// The diagnostic bundle: the archive's layout as a zip reader sees it, and
// the upload's rule of leaving out the oldest day logs until it fits.
#include "diagnostics/log_bundle.hpp"

#include "support/temp_dir.hpp"
#include "support/zip_read.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <zip.h>

#include <map>

using namespace tidepost;
namespace lb = diagnostics::log_bundle;

namespace {

std::string random_bytes(std::size_t n) {
    std::string s(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
    return s;
}

struct Folder {
    testsupport::TempDir dir{"bundle"};
    lb::Bundle bundle;
    // Three day logs of `log_size` random bytes each and one crash record;
    // a second record is gone before the archive is written.
    explicit Folder(std::size_t log_size = 100) {
        bundle.about = "Tide Mail 0.1.9（TidePost）\n系统 linux x86_64\n打包时间 2024-03-31T09:00:00+08:00\n";
        for (auto day : {"2024-03-29", "2024-03-30", "2024-03-31"}) {
            auto path = dir.path() / (std::string(day) + ".log");
            testsupport::write_file(path, random_bytes(log_size));
            bundle.logs.push_back({"logs/" + std::string(day) + ".log", path});
        }
        testsupport::write_file(dir.path() / "r1.json", R"({"kind":"panic"})");
        bundle.crashes.push_back({"crashes/r1.json", dir.path() / "r1.json"});
        bundle.crashes.push_back({"crashes/r2.json", dir.path() / "r2.json"});  // sent meanwhile
    }
};

}  // namespace

TEST(LogBundle, ArchiveHoldsAboutLogsAndRecordsAsDeflatedFiles) {
    Folder f;
    auto archive = f.bundle.zip(0);
    ASSERT_TRUE(archive) << archive.error();
    auto items = testsupport::zip_entries(*archive);
    std::vector<std::string> names;
    for (auto& i : items) names.push_back(i.name);
    EXPECT_EQ(names, (std::vector<std::string>{"about.txt", "logs/2024-03-29.log", "logs/2024-03-30.log",
                                               "logs/2024-03-31.log", "crashes/r1.json"}));
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].bytes, f.bundle.about);
    EXPECT_EQ(items[1].bytes, testsupport::read_file(f.bundle.logs[0].path));
    EXPECT_EQ(items[4].bytes, R"({"kind":"panic"})");
    for (auto& i : items) {
        EXPECT_EQ(i.method, ZIP_CM_DEFLATE) << i.name;
        EXPECT_EQ(i.mode, 0100644u) << i.name;
    }
    // Leaving out the two oldest day logs keeps every crash record.
    auto fewer = testsupport::zip_entries(*f.bundle.zip(2));
    ASSERT_EQ(fewer.size(), 3u);
    EXPECT_EQ(fewer[1].name, "logs/2024-03-31.log");
    EXPECT_EQ(fewer[2].name, "crashes/r1.json");
}

TEST(LogBundle, UploadLeavesOutTheOldestDayLogsUntilTheArchiveFits) {
    Folder f(20'000);  // random bytes: each day log adds about 20 kB to the archive
    const auto whole = f.bundle.zip(0)->size();
    const auto without_oldest = f.bundle.zip(1)->size();
    const auto newest_only = f.bundle.zip(2)->size();

    struct Case {
        std::size_t limit;
        std::optional<std::size_t> sent_size;  // none: nothing fits
    };
    const Case cases[] = {{whole, whole},                       // exactly the limit goes whole
                          {whole - 1, without_oldest},          // one byte more: the oldest is left out
                          {newest_only, newest_only},           // the last try keeps the newest day log
                          {newest_only - 1, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        std::vector<std::size_t> sent;
        auto r = lb::logs_upload(
            f.bundle,
            [&](const std::string& bytes) -> std::expected<std::string, lb::PutError> {
                sent.push_back(bytes.size());
                return "logs/obj.zip";
            },
            c.limit);
        if (c.sent_size) {
            EXPECT_EQ(r, "logs/obj.zip");
            EXPECT_EQ(sent, std::vector<std::size_t>{*c.sent_size});
        } else {
            EXPECT_EQ(r.error(), "日志太大，传不上去，请改为保存到本机后发给我们");
            EXPECT_TRUE(sent.empty());
        }
    }

    auto put_fails = [](lb::PutError e) {
        return [e](const std::string&) -> std::expected<std::string, lb::PutError> { return std::unexpected(e); };
    };
    EXPECT_EQ(lb::logs_upload(f.bundle, put_fails({true, {}})).error(), "请先登录再上传日志");
    EXPECT_EQ(lb::logs_upload(f.bundle, put_fails({false, "谷歌云存储返回 HTTP 403"})).error(),
              "上传失败：谷歌云存储返回 HTTP 403");
}
