/*
 * Carries out the link, download and log commands by joining the shell's operations with the
 * address parser, the local API and the log bundle, and turns failures into text for the page.
 * `logs_upload` and `download_api_file` work with the state registry, while `logs_export` does
 * without it and so does not depend on a finished start-up.
 */
#include "desktop/desktop_links.hpp"

#include "account/upload.hpp"
#include "api/download.hpp"
#include "config/app_config.hpp"
#include "config/web_url.hpp"
#include "core/logging.hpp"
#include "core/rt.hpp"
#include "diagnostics/log_bundle.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

namespace tidepost::desktop::desktop_links {
namespace fs = std::filesystem;

std::expected<void, std::string> open_external(const std::shared_ptr<core::platform::Shell>& app, const std::string& url) {
    auto u = config::web_url::parse(url);
    if (!u) return std::unexpected(std::string("链接地址不对"));
    if (u->scheme != "http" && u->scheme != "https") return std::unexpected(std::string("只能打开网页链接"));
    std::string host = u->host.value_or("");
    // Opens the parser's serialized form, not the page's raw text, so the system gets the same
    // address whose scheme was checked.
    auto r = app->open_url(u->serialized);
    if (!r) {
        core::logging::write("[WINDOW] 在浏览器里打开 {} 的链接失败：{}", host, r.error());
        return std::unexpected(r.error());
    }
    core::logging::write("[WINDOW] 在浏览器里打开 {} 的链接", host);
    return {};
}

std::expected<std::string, std::string> download_api_file(const std::shared_ptr<core::platform::Shell>& app,
                                                          const core::state::Registry& reg, const std::string& path) {
    api::DownloadShell shell;
    // The API layer gets the shell's folder and reveal operations as callbacks, which keep the
    // shell alive while they exist.
    shell.downloads_dir = [app] { return app->download_dir(); };
    shell.reveal = [app](const fs::path& p) { return app->reveal_file(p); };
    auto r = api::download_api_file(reg, shell, path);
    if (!r) return std::unexpected(r.error());
    return r->string();
}

std::string log_archive_name() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return std::string("TidePost-日志-") + stamp + ".zip";
}

std::expected<std::string, std::string> logs_export(const std::shared_ptr<core::platform::Shell>& app) {
    auto bundle = diagnostics::log_bundle::bundle(config::app_config::get().config.identifier);
    if (!bundle) return std::unexpected(bundle.error());
    auto downloads = app->download_dir();
    if (!downloads) return std::unexpected(downloads.error());
    auto target = *downloads / log_archive_name();
    auto zip = bundle->zip(0);
    if (!zip) return std::unexpected("导出日志失败：" + zip.error());
    {
        // The block closes the file before it is revealed. `flush` comes before the check so that
        // a failed write of buffered bytes shows in the stream state.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(zip->data(), static_cast<std::streamsize>(zip->size()));
        out.flush();
        if (!out) return std::unexpected("导出日志失败：" + std::string(std::strerror(errno)));
    }
    // The archive is already saved, so a failed reveal is just logged and the path is still
    // answered.
    if (auto r = app->reveal_file(target); !r) core::logging::write("[LOG] 在文件管理器里显示失败：{}", r.error());
    return target.string();
}

std::expected<std::string, std::string> logs_upload(const std::shared_ptr<core::platform::Shell>& app,
                                                    const core::state::Registry& reg) {
    (void)app;
    auto bundle = diagnostics::log_bundle::bundle(config::app_config::get().config.identifier);
    if (!bundle) return std::unexpected(bundle.error());
    auto s = reg.get();
    if (!s) return std::unexpected(std::string("正在启动，请稍候"));
    // The closure owns the bundle and a copy of the state because it runs on another thread. The
    // inner callback can refer to `st`, which lives as long as the closure.
    auto fut = core::rt::spawn_blocking([b = std::move(*bundle), st = *s]() {
        return diagnostics::log_bundle::logs_upload(
            b, [&st](const std::string& bytes) { return account::upload::put(st, account::upload::Kind::log, bytes); });
    });
    try {
        // Blocks until the upload ends, so this must not run on the thread that delivers calls.
        // `get` rethrows what the worker threw.
        return fut.get();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tidepost::desktop::desktop_links
