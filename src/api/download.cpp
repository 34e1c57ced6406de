/*
 * Runs a GET through the local API and stores the file it answers with in the downloads folder.
 * The answer's file name is first made fit for a folder, then a free name is looked for, then the
 * file is created exclusively, and a name taken in between restarts the search. Length limits are
 * counted in bytes, while cuts fall on character boundaries. Errors travel back as text for the
 * page; a failure to reveal the saved file is only logged.
 */
#include "api/download.hpp"

#include "api/http.hpp"
#include "api/route.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tidepost::api {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 255;  // what Linux file systems allow for one name

// Besides the punctuation, this covers the control characters 0x00 to 0x1F and 0x7F to 0x9F,
// compared as code points and not as bytes.
bool replaced(char32_t cp) {
    return cp == '"' || cp == '*' || cp == '/' || cp == ':' || cp == '<' || cp == '>' || cp == '?' || cp == '\\' || cp == '|' ||
           cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Stem and extension by the usual path rules: no dot, or only a leading
// one, means no extension; "notes." has an empty one.
struct NameParts {
    std::string_view stem;
    std::optional<std::string_view> ext;
};

// The last dot decides: "a.tar.gz" gives "a.tar" and "gz", ".profile" has no extension. Both views
// point into `name`.
NameParts split_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// stem + suffix (+ "." + ext), the stem shortened on a character boundary
// so the whole stays within the limit; the extension is kept whenever it
// leaves room for a stem at all.
std::string fit_name(std::string_view stem, std::optional<std::string_view> ext, std::string_view suffix) {
    // The bytes that must survive the cut. For " (2)" and "pdf" that is 4 + 3 + 1 = 8, which
    // leaves 247 bytes for the stem.
    std::size_t tail = suffix.size() + (ext ? ext->size() + 1 : 0);
    if (stem.size() + tail <= kMaxNameBytes) {
        std::string out(stem);
        out += suffix;
        if (ext) (out += '.') += *ext;
        return out;
    }
    if (tail < kMaxNameBytes) {
        auto cut = core::util::utf8_prefix(stem, kMaxNameBytes - tail);
        // The cut is empty when not even the stem's first character fits; the whole name is then
        // cut instead.
        if (!cut.empty()) {
            std::string out(cut);
            out += suffix;
            if (ext) (out += '.') += *ext;
            return out;
        }
    }
    // An extension too long to keep: cut the whole name.
    std::string whole(stem);
    if (ext) (whole += '.') += *ext;
    std::string out(core::util::utf8_prefix(whole, kMaxNameBytes - suffix.size()));
    return out += suffix;
}

// symlink_status does not follow links, so a dangling link counts as taken. A failed lookup counts
// as free, and the exclusive open then decides.
bool has_entry(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// A URI may hold visible ASCII only; anything else makes no request.
bool valid_uri_text(std::string_view s) {
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '}' ||
            c == '|')
            return false;
    return true;
}

}  // namespace

std::string safe_filename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        auto [cp, n] = core::util::next_char(name, i);
        if (replaced(cp)) out += '_';
        else out.append(name.substr(i, n));
        i += n;
    }
    // Slashes are already "_" here, so "../a.txt" has become ".._a.txt" and ends as "_a.txt" once
    // the leading dots go.
    std::string_view v = core::util::trim(out);
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    if (v.empty()) return "download";
    if (v.size() <= kMaxNameBytes) return std::string(v);
    auto parts = split_name(v);
    return fit_name(parts.stem, parts.ext, "");
}

// The number goes before the extension: when "a.txt" is taken, "a (2).txt" is tried, then "a
// (3).txt".
fs::path unique_path(const fs::path& folder, std::string_view name) {
    auto first = folder / std::string(name);
    if (!has_entry(first)) return first;
    auto parts = split_name(name);
    for (unsigned long n = 2;; ++n) {
        auto candidate = folder / fit_name(parts.stem, parts.ext, " (" + std::to_string(n) + ")");
        if (!has_entry(candidate)) return candidate;
    }
}

std::expected<fs::path, std::string> save_new_file(const fs::path& folder, std::string_view name, std::string_view bytes) {
    for (;;) {
        auto target = unique_path(folder, name);
        // Created exclusively: a file (or link) that appeared since the name
        // was chosen is never replaced or followed; the next name is taken.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::unexpected("保存文件失败：" + std::string(std::strerror(errno)));
        }
        std::size_t done = 0;
        // write may take fewer bytes than asked, so the loop goes on from `done`; a call
        // interrupted by a signal is repeated.
        while (done < bytes.size()) {
            auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // The text is taken before close and remove, which may change errno.
                std::string err = std::strerror(errno);
                ::close(fd);
                std::error_code ec;
                fs::remove(target, ec);
                return std::unexpected("保存文件失败：" + err);
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so the file counts as saved only
        // after this succeeds; otherwise the partial file is removed.
        if (::close(fd) != 0) {
            std::string err = std::strerror(errno);
            std::error_code ec;
            fs::remove(target, ec);
            return std::unexpected("保存文件失败：" + err);
        }
        return target;
    }
}

std::expected<fs::path, std::string> download_api_file(const core::state::Registry& registry, const DownloadShell& shell,
                                                       std::string_view path) {
    auto state = registry.get();
    if (!state) return std::unexpected(std::string("正在启动，请稍候"));
    if (!valid_uri_text(path)) return std::unexpected(std::string("下载地址里有不能用的字符"));
    // from_http drops the scheme and host again and accepts only a path under "/api/".
    http::Request request{"GET", "quillhub://localhost" + std::string(path), {}, {}};
    auto req = http::Req::from_http(std::move(request));
    if (!req) return std::unexpected(std::string("下载地址不对"));
    auto outcome = run(std::move(*state), std::move(*req));
    if (!outcome.result) return std::unexpected(outcome.result.error().message);
    auto* file = outcome.result->as_file();
    if (!file) return std::unexpected(std::string("这个链接不是文件"));
    // The folder is asked for only once there is a file to save, so a failed request shows its own
    // error first.
    if (!shell.downloads_dir) return std::unexpected(std::string("找不到下载文件夹"));
    auto folder = shell.downloads_dir();
    if (!folder) return std::unexpected(folder.error());
    auto saved = save_new_file(*folder, safe_filename(file->file_name), file->bytes);
    if (!saved) return saved;
    // The file is already saved here, so a failed reveal does not turn the result into an error.
    if (shell.reveal) {
        if (auto shown = shell.reveal(*saved); !shown) core::logging::write("[DOWNLOAD] 在文件管理器里显示失败：{}", shown.error());
    }
    return saved;
}

}  // namespace tidepost::api
