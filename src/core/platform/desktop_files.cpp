/*
 * Reads and writes the desktop's own small files and picks options and links out of the command
 * line. The paths start from the environment, read afresh at each call, so nothing is cached
 * between calls. Launch at login is simply the presence and content of one entry file:
 * `autostart_set` writes or removes it and `autostart_enabled` reads it back. File failures mostly
 * come back as error texts.
 */
#include "core/platform/desktop_files.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tidepost::core::platform {
namespace fs = std::filesystem;

namespace {

// An empty HOME counts as unset.
fs::path home() {
    const char* h = std::getenv("HOME");
    return h && *h ? fs::path(h) : fs::path("/tmp");
}

fs::path config_home() {
    const char* x = std::getenv("XDG_CONFIG_HOME");
    // A relative path is ignored, as the XDG rules ask.
    if (x && *x && fs::path(x).is_absolute()) return x;
    return home() / ".config";
}

// Quotes one argument of the Exec line (desktop entry rules).
std::string exec_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        // A single "%" would start a field code in an Exec line, so "/a%b" is written as "/a%%b".
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace

fs::path autostart_file() { return config_home() / "autostart" / "TidePost.desktop"; }

std::expected<void, std::string> autostart_set(bool enabled, const fs::path& exe) {
    std::error_code ec;
    auto file = autostart_file();
    if (!enabled) {
        // Removing a file that is not there sets no error, so switching off twice succeeds.
        fs::remove(file, ec);
        if (ec) return std::unexpected(ec.message());
        return {};
    }
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // Written beside the target and then renamed over it: within one folder the rename replaces
    // the entry in one step, so a failed write leaves the old entry intact.
    auto tmp = file;
    tmp += ".tmp";
    {
        // The enclosing block closes the file before the rename.
        std::ofstream out(tmp, std::ios::trunc);
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Name=TidePost\n"
            << "Comment=Tide Mail 桌面客户端\n"
            << "Exec=" << exec_quote(exe.string()) << " --autostart\n"
            << "Icon=tidepost\n"
            << "Terminal=false\n"
            << "X-GNOME-Autostart-enabled=true\n";
        // Without the flush, a write error such as a full disk could first show up when the stream
        // closes, after the check.
        out.flush();
        if (!out) return std::unexpected("写不了 " + tmp.string());
    }
    fs::rename(tmp, file, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::expected<bool, std::string> autostart_enabled() {
    auto file = autostart_file();
    std::error_code ec;
    // A missing file is a plain "no"; `ec` is set only when the lookup itself fails.
    if (!fs::exists(file, ec)) {
        if (ec) return std::unexpected(ec.message());
        return false;
    }
    std::ifstream in(file);
    if (!in) return std::unexpected("读不了 " + file.string());
    std::string line;
    while (std::getline(in, line)) {
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

std::expected<fs::path, std::string> download_dir() {
    fs::path dir;
    std::ifstream in(config_home() / "user-dirs.dirs");
    std::string line;
    // If the file cannot be opened the loop does not run and the default below applies. If several
    // lines name the folder, the last usable one wins.
    while (in && std::getline(in, line)) {
        if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
        std::string v = line.substr(17);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // "$HOME/Files" is cut after the slash, at 6, because appending "/Files" to a path would
        // replace the home folder instead of extending it. A bare "$HOME" is cut at 5 and gives
        // the home folder.
        if (v.starts_with("$HOME")) dir = home() / v.substr(v.size() > 5 && v[5] == '/' ? 6 : 5);
        else if (!v.empty() && v[0] == '/') dir = v;
    }
    if (dir.empty()) dir = home() / "Downloads";
    // a fresh account may not have the folder yet: saving makes it, as a file manager would
    std::error_code ec;
    // `create_directories` also answers false when it made nothing, so the last check accepts a
    // folder that appeared in the meantime.
    if (!fs::is_directory(dir, ec) && !fs::create_directories(dir, ec) && !fs::is_directory(dir))
        return std::unexpected("下载文件夹建不了：" + dir.string() + "（" + ec.message() + "）");
    return dir;
}

bool started_at_login(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--autostart") return true;
    return false;
}

std::vector<std::string> links_in(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a.starts_with("-")) continue;
        auto colon = a.find(':');
        // A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".".
        // "mailto:a@b" is taken; "/tmp/a:b" and "my file:x" are not.
        if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(a[0]))) continue;
        bool scheme = true;
        for (std::size_t k = 1; k < colon; ++k) {
            unsigned char c = static_cast<unsigned char>(a[k]);
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') scheme = false;
        }
        if (scheme) out.push_back(a);
    }
    return out;
}

fs::path executable() {
    std::error_code ec;
    // If the link cannot be read, the bare program name is returned, which is not an absolute
    // path.
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("tidepost") : p;
}

}  // namespace tidepost::core::platform
