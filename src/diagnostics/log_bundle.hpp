// The diagnostic bundle of the log folder (about text, day logs, crash
// records) as a zip archive, and its upload. The archive format and the
// upload come with the diagnostics work; until then the bundle is gathered
// and its packing and upload fail with a plain text.
#pragma once

#include "core/state.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tidepost::core::platform { class Shell; }

namespace tidepost::diagnostics::log_bundle {

struct Bundle {
    std::string about;
    std::vector<std::filesystem::path> day_logs;  // oldest first
    std::vector<std::filesystem::path> crashes;

    // The zip archive leaving out the `skip_days` oldest day logs.
    std::expected<std::string, std::string> zip(std::size_t skip_days) const;
};

// Fails "日志还没开始记录" when logging has not been set up.
std::expected<Bundle, std::string> bundle(const std::shared_ptr<core::platform::Shell>& app);

// Packs and uploads the bundle (blocking); answers the object name.
std::expected<std::string, std::string> logs_upload(const Bundle& b, const core::state::AppState& s);

}  // namespace tidepost::diagnostics::log_bundle
