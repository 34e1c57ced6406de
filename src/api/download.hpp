// Saving a file answer of the local API into the user's Downloads folder:
// safe file names, the next free numbered name, and the core of the desktop
// command "download_api_file" (the shell supplies the folder and revealing).
#pragma once

#include "core/state.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tidepost::api {

// A name safe to create in one folder: characters that folders refuse
// become "_", white space is trimmed, leading dots go, "download" when
// nothing is left; at most 255 bytes, the extension kept.
std::string safe_filename(std::string_view name);

// `folder`/`name`, or the first of "stem (2).ext", "stem (3).ext", ... that
// has no entry yet.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// Creates a new file in `folder` under `name` or its next free numbered
// variant (never replacing anything) and writes `bytes`. Fails with
// "保存文件失败：" and the system's text.
std::expected<std::filesystem::path, std::string> save_new_file(const std::filesystem::path& folder, std::string_view name,
                                                                std::string_view bytes);

// What the desktop shell provides to a download.
struct DownloadShell {
    std::function<std::expected<std::filesystem::path, std::string>()> downloads_dir;
    std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal;  // may be empty
};

// Runs GET `path` (as the page wrote it, query included) through the local
// API and saves its file answer; the saved file's full path, or the text the
// page shows ("正在启动，请稍候", "下载地址不对", "这个链接不是文件", the
// handler's message, the shell's or the file system's error).
std::expected<std::filesystem::path, std::string> download_api_file(const core::state::Registry& registry, const DownloadShell& shell,
                                                                    std::string_view path);

}  // namespace tidepost::api
