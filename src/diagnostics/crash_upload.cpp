/*
 * Sends saved crash records through a caller-supplied upload function and deletes those it stored.
 * A named thread alternates waits with passes over the crash folder. That folder is the only
 * queue: a record still lying there can be picked up again by a later pass, so a sent record is
 * deleted only after its upload succeeded.
 */
#include "diagnostics/crash_upload.hpp"

#include "core/logging.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "diagnostics/crash.hpp"

#include <system_error>

namespace tidepost::diagnostics::crash {
namespace fs = std::filesystem;

void upload_pending(const Upload& upload, const fs::path& folder) {
    auto records = pending(folder);
    if (records.size() > kPerPass) records.resize(kPerPass);
    for (const auto& path : records) {
        auto name = path.filename().string();
        // The name only goes into log lines; the file is still reached through `path`, so blanking
        // it costs just the label.
        if (!core::util::utf8_valid(name)) name.clear();
        std::error_code ec;
        // The size first, so that an oversized record is never read whole.
        const auto size = fs::file_size(path, ec);
        if (ec) continue;  // gone or unreadable: it stays for a later pass
        if (size > kMaxRecord) {
            fs::remove(path, ec);
            core::logging::write("[CRASH] {} 有 {} 字节，超过上传上限，删掉不传", name, size);
            continue;
        }
        auto bytes = core::util::read_file(path);
        if (!bytes) continue;
        auto stored = upload(*bytes);
        if (!stored) {
            if (!stored.error().signed_out)
                core::logging::write("[CRASH] 崩溃记录没传上，下次再试：{}", stored.error().text);
            // Ends the whole pass: the records after this one are not tried until a later one.
            return;
        }
        fs::remove(path, ec);  // a failed removal sends it again next pass
        core::logging::write("[CRASH] 已上报 {}", name);
    }
}

void run(const Upload& upload, const fs::path& folder, Pacing pacing, const std::atomic<bool>& stop) {
    wait(pacing.first);
    while (!stop.load()) {
        upload_pending(upload, folder);
        wait(pacing.every);
    }
}

void spawn(Upload upload) {
    auto folder = crash_dir();
    if (!folder) return;
    try {
        core::rt::spawn_named("crash-upload", [upload = std::move(upload), folder = *folder] {
            // `run` keeps a reference to the flag for as long as the thread lives, hence static
            // storage.
            static const std::atomic<bool> never{false};
            run(upload, folder, Pacing{}, never);
        });
    } catch (const std::system_error& e) {
        core::logging::write("[CRASH] 起上传线程失败：{}", e.what());
    }
}

}  // namespace tidepost::diagnostics::crash
