#include "diagnostics/log_bundle.hpp"

#include "core/logging.hpp"
#include "diagnostics/crash.hpp"

namespace tidepost::diagnostics::log_bundle {

std::expected<Bundle, std::string> bundle(const std::shared_ptr<core::platform::Shell>& app) {
    (void)app;
    auto d = core::logging::dir();
    if (d.empty()) return std::unexpected(std::string("日志还没开始记录"));
    Bundle b;
    b.about = fmt::format("TidePost {} linux {}", TIDEPOST_VERSION, TIDEPOST_ARCH);
    for (auto& [date, path] : core::logging::files(d)) b.day_logs.push_back(path);
    if (auto c = diagnostics::crash::crash_dir()) b.crashes = diagnostics::crash::pending(*c);
    return b;
}

std::expected<std::string, std::string> Bundle::zip(std::size_t skip_days) const {
    // The archive layout comes with the diagnostics work.
    (void)skip_days;
    return std::unexpected(std::string("这个版本还不能打包日志"));
}

std::expected<std::string, std::string> logs_upload(const Bundle& b, const core::state::AppState& s) {
    // Signed upload addresses come from the gateway with the diagnostics work.
    (void)s;
    auto zip = b.zip(0);
    if (!zip) return std::unexpected("打包日志失败：" + zip.error());
    return std::unexpected(std::string("请先登录再上传日志"));
}

}  // namespace tidepost::diagnostics::log_bundle
