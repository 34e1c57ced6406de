// The crash uploader against the gateway stand-in's signed uploads: how
// many records a pass sends, the size limit, signed out, a failing upload
// in the middle of a pass, and a new record starting the first pass early.
#include "account/upload.hpp"
#include "core/util.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/crash_upload.hpp"
#include "support/logs.hpp"
#include "support/signed_in.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <thread>

using namespace tidepost;
namespace ts = tidepost::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct UploaderWorld : ts::SignedInWorld {
    fs::path folder = dir.path() / "crashes";
    diagnostics::crash::Upload upload = [this](const std::string& bytes) {
        return account::upload::put(state, account::upload::Kind::crash, bytes);
    };
    UploaderWorld() {
        ts::add_cast(accounts);
        standin.uploads.serve_over_https();
        EXPECT_TRUE(account::upload::set_storage_origin(standin.uploads.origin()));
        fs::create_directories(folder);
    }
    ~UploaderWorld() { account::upload::set_storage_origin("https://storage.googleapis.com"); }

    // Records named in time order, the first `n` of a day.
    void records(int n, std::size_t size = 100) {
        for (int i = 0; i < n; ++i) {
            auto name = fmt::format("20260101-{:06}-{:08}.json", i, i);
            ASSERT_TRUE(core::util::write_file_atomic(folder / name, std::string(size, 'r')));
        }
    }
    std::size_t left() { return diagnostics::crash::pending(folder).size(); }
};

TEST(CrashUpload, PassesSendTheOldestTenAndStopAtTheFirstFailure) {
    struct Case {
        const char* what;
        int records;
        bool signed_in;
        std::optional<std::size_t> fail_after;  // the upload after this many fails
        std::vector<std::size_t> left_after_passes;
        std::size_t lines;  // "[CRASH] 崩溃记录没传上" lines
    } cases[] = {
        {"25 records: 10, 10 and 5 over three passes", 25, true, std::nullopt, {15, 5, 0}, 0},
        {"signed out: all kept, nothing logged", 5, false, std::nullopt, {5, 5}, 0},
        {"the third of five fails: three left", 5, true, 2, {3, 0}, 1},
    };
    for (const auto& c : cases) {
        UploaderWorld w;
        if (c.signed_in) w.signed_in_as("alice@example.com");
        w.records(c.records);
        if (c.fail_after) w.standin.uploads.fail_one(*c.fail_after);
        ts::LogSince log;
        std::vector<std::size_t> left;
        for (std::size_t i = 0; i < c.left_after_passes.size(); ++i) {
            diagnostics::crash::upload_pending(w.upload, w.folder);
            left.push_back(w.left());
        }
        EXPECT_EQ(left, c.left_after_passes) << c.what;
        auto text = log.text();
        std::size_t lines = 0;
        for (auto at = text.find("[CRASH] 崩溃记录没传上，下次再试："); at != std::string::npos;
             at = text.find("[CRASH] 崩溃记录没传上，下次再试：", at + 1))
            ++lines;
        EXPECT_EQ(lines, c.lines) << c.what;
        if (!c.signed_in) {
            EXPECT_EQ(text.find("[CRASH]"), std::string::npos) << c.what;
        }
        // The oldest go first: what is left are the newest.
        auto stored = w.standin.uploads.stored();
        EXPECT_EQ(stored.size() + w.left(), static_cast<std::size_t>(c.records)) << c.what;
        if (auto rest = diagnostics::crash::pending(w.folder); !rest.empty()) {
            EXPECT_EQ(rest.front().filename().string().substr(9, 6), fmt::format("{:06}", c.records - rest.size())) << c.what;
        }
        for (const auto& s : stored) EXPECT_EQ(s.kind, "crash") << c.what;
    }
}

TEST(CrashUpload, TwoMiBIsSentOneByteMoreIsDeletedUnsent) {
    UploaderWorld w;
    w.signed_in_as("alice@example.com");
    ASSERT_TRUE(core::util::write_file_atomic(w.folder / "20260101-000000-aaaaaaaa.json", std::string(2'097'152, 'a')));
    ASSERT_TRUE(core::util::write_file_atomic(w.folder / "20260101-000001-bbbbbbbb.json", std::string(2'097'153, 'b')));
    ts::LogSince log;
    diagnostics::crash::upload_pending(w.upload, w.folder);
    EXPECT_EQ(w.left(), 0u);
    auto stored = w.standin.uploads.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].bytes.size(), 2'097'152u);
    EXPECT_NE(log.text().find("[CRASH] 20260101-000001-bbbbbbbb.json 有 2097153 字节，超过上传上限，删掉不传"), std::string::npos);
    EXPECT_NE(log.text().find("[CRASH] 已上报 20260101-000000-aaaaaaaa.json"), std::string::npos);
}

TEST(CrashUpload, ARecordSavedAfterStartStartsTheFirstPassThen) {
    // Saved while the uploader sleeps, and while another thread holds the
    // wake-up's lock (the save never waits for it, so the notification is
    // missed and the flag alone must wake the uploader).
    for (bool lock_held : {false, true}) {
        UploaderWorld w;
        w.signed_in_as("alice@example.com");
        (void)diagnostics::crash::wait(0ms);  // no wake-up left over from other tests
        ts::LogSince log;
        std::atomic<bool> stop{false};
        // The first pass is due only after ten minutes: what comes sooner
        // came from the record.
        std::thread uploader([&] { diagnostics::crash::run(w.upload, w.folder, {600s, 600s}, stop); });
        std::this_thread::sleep_for(500ms);
        {
            auto& wake = diagnostics::crash::wake();
            std::atomic<bool> locked{false};
            std::thread holder;
            if (lock_held) {
                holder = std::thread([&] {
                    std::lock_guard lock(wake.mu);
                    locked = true;
                    std::this_thread::sleep_for(300ms);
                });
                while (!locked) std::this_thread::yield();
            }
            diagnostics::crash::save(w.folder, "panic", "worker", "early failure " + core::util::new_id(), "x.cpp:1:1",
                                     "");
            if (holder.joinable()) holder.join();
        }
        // (the record is removed once the upload's answer is back, a moment after the stand-in stored it)
        for (int i = 0; i < 1200 && (w.standin.uploads.stored().empty() || w.left() != 0); ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(w.standin.uploads.stored().size(), 1u) << "lock held: " << lock_held << "\n" << log.text();
        EXPECT_EQ(w.left(), 0u) << "lock held: " << lock_held;
        stop = true;
        {
            auto& wake = diagnostics::crash::wake();
            std::lock_guard lock(wake.mu);
            wake.flag = true;
            wake.cv.notify_all();
        }
        uploader.join();
    }
}

}  // namespace
