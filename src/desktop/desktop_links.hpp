// The desktop side of links and files the page cannot handle inside the
// web view: web links go to the default browser, log bundles are saved to
// the Downloads folder or uploaded.
#pragma once

#include "core/platform/shell.hpp"
#include "core/state.hpp"

#include <expected>
#include <memory>
#include <string>

namespace tidepost::desktop::desktop_links {

// Opens an http or https address in the default browser. Fails "链接地址不对"
// for text that is no absolute address, "只能打开网页链接" for any other
// scheme, or with the system's error.
std::expected<void, std::string> open_external(const std::shared_ptr<core::platform::Shell>& app, const std::string& url);

// The command "download_api_file": runs the local API request of `path`
// and saves its file answer in the Downloads folder; answers the saved path.
std::expected<std::string, std::string> download_api_file(const std::shared_ptr<core::platform::Shell>& app,
                                                          const core::state::Registry& reg, const std::string& path);

// "TidePost-日志-YYYYmmdd-HHMMSS.zip" for the local time now.
std::string log_archive_name();

// The command "logs_export": saves the diagnostic bundle as a zip archive
// in the Downloads folder, reveals it and answers its path.
std::expected<std::string, std::string> logs_export(const std::shared_ptr<core::platform::Shell>& app);

// The command "logs_upload": uploads the bundle; answers the object name.
std::expected<std::string, std::string> logs_upload(const std::shared_ptr<core::platform::Shell>& app,
                                                    const core::state::Registry& reg);

}  // namespace tidepost::desktop::desktop_links
