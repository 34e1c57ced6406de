/*
 * Lists the files of the log folder, packs them into a zip archive in memory and hands that
 * archive to an upload function. The list holds paths only; contents are read while packing, so
 * each attempt at a smaller archive reads the files afresh. Failures travel up as texts, and the
 * upload step turns them into the message it returns, logging why an upload failed.
 */
#include "diagnostics/log_bundle.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "core/version.hpp"
#include "diagnostics/crash.hpp"

#include <zip.h>

#include <chrono>
#include <ctime>
#include <memory>

namespace tidepost::diagnostics::log_bundle {
namespace fs = std::filesystem;

namespace {

// Copies the text before releasing the error, because zip_error_fini frees the string it lies in.
std::string zip_error_text(zip_error_t* e) {
    std::string text = zip_error_strerror(e);
    zip_error_fini(e);
    return text;
}

std::string archive_error(zip_t* za) { return zip_strerror(za); }

// Adds one entry compressed with Deflate at the default level, stamped now,
// as a plain file readable by all and writable by its owner.
std::expected<void, std::string> add(zip_t* za, const std::string& name, const std::string& bytes) {
    // The last argument 0 leaves `bytes` owned by the caller: libzip neither copies nor frees it,
    // so it must stay unchanged until the archive is closed or discarded.
    zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
    if (!src) return std::unexpected(archive_error(za));
    zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        // The archive takes over the source only when the add succeeds.
        zip_source_free(src);
        return std::unexpected(archive_error(za));
    }
    auto i = static_cast<zip_uint64_t>(index);
    // The upper 16 bits of the attributes carry the Unix mode: 0100000 marks a regular file, 0644
    // its permissions.
    if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_mtime(za, i, std::time(nullptr), 0) != 0 ||
        zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(0100644) << 16) != 0)
        return std::unexpected(archive_error(za));
    return {};
}

}  // namespace

std::expected<Bundle, std::string> bundle(std::string_view identifier) {
    auto dir = core::logging::dir();
    if (dir.empty()) return std::unexpected(std::string("日志还没开始记录"));
    Bundle b;
    b.about = fmt::format("Tide Mail {}（{}）\n系统 {} {}\n打包时间 {}\n", core::version::program(), identifier, "linux", TIDEPOST_ARCH,
                          crash::rfc3339_local(std::chrono::system_clock::now()));
    for (auto& [date, path] : core::logging::files(dir)) {
        auto name = path.filename().string();
        b.logs.push_back({"logs/" + name, path});
    }
    std::error_code ec;
    fs::directory_iterator it(dir / "crashes", ec), end;
    // A missing folder sets `ec`, so the loop is skipped and the bundle has no crash records; an
    // error midway keeps those found so far.
    for (; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (core::util::utf8_valid(name) && name.ends_with(".json")) b.crashes.push_back({"crashes/" + name, it->path()});
    }
    return b;
}

std::expected<std::string, std::string> Bundle::zip(std::size_t skip) const {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> out(zip_source_buffer_create(nullptr, 0, 0, &error),
                                                                  zip_source_free);
    if (!out) return std::unexpected(zip_error_text(&error));
    zip_t* za = zip_open_from_source(out.get(), ZIP_TRUNCATE, &error);
    if (!za) return std::unexpected(zip_error_text(&error));
    zip_source_keep(out.get());  // the archive's end must not free the bytes we read after it

    // The archive reads the bytes when it is closed: they live until then.
    std::vector<std::unique_ptr<std::string>> held;
    // Callers build `text` before this runs, as discarding destroys the archive the message comes
    // from. It also serves a failed zip_close, which leaves the archive open.
    auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
        zip_discard(za);
        return std::unexpected(std::move(text));
    };
    held.push_back(std::make_unique<std::string>(about));
    if (auto r = add(za, "about.txt", *held.back()); !r) return fail(r.error());
    std::vector<const Entry*> entries;
    // With five logs and `skip` 2, the entries start at logs[2]; a `skip` of five or more adds
    // none.
    for (std::size_t i = skip; i < logs.size(); ++i) entries.push_back(&logs[i]);
    for (auto& c : crashes) entries.push_back(&c);
    for (auto* e : entries) {
        auto bytes = core::util::read_file(e->path);
        if (!bytes) continue;  // gone meanwhile (sent by the uploader), or unreadable
        // Each string sits behind its own pointer, so growing the vector moves the pointers and
        // not the bytes libzip still refers to.
        held.push_back(std::make_unique<std::string>(std::move(*bytes)));
        if (auto r = add(za, e->name, *held.back()); !r) return fail(r.error());
    }
    if (zip_close(za) != 0) return fail(archive_error(za));

    zip_stat_t st;
    if (zip_source_open(out.get()) != 0) return std::unexpected(zip_error_strerror(zip_source_error(out.get())));
    std::string archive;
    if (zip_source_stat(out.get(), &st) == 0 && (st.valid & ZIP_STAT_SIZE)) archive.reserve(st.size);
    char buf[65536];
    for (zip_int64_t n; (n = zip_source_read(out.get(), buf, sizeof buf)) > 0;) archive.append(buf, static_cast<std::size_t>(n));
    zip_source_close(out.get());
    return archive;
}

std::expected<std::string, std::string> logs_upload(const Bundle& b, const Put& put, std::size_t max_bytes) {
    for (std::size_t skip = 0;; ++skip) {
        auto archive = b.zip(skip);
        if (!archive) return std::unexpected("打包日志失败：" + archive.error());
        if (archive->size() <= max_bytes) {
            auto object = put(*archive);
            if (object) {
                core::logging::write("[LOG] 已上传日志 {}（{} 字节，去掉最旧的 {} 天）", *object, archive->size(), skip);
                return *object;
            }
            if (object.error().signed_out) return std::unexpected(std::string("请先登录再上传日志"));
            core::logging::write("[LOG] 上传日志失败：{}", object.error().text);
            return std::unexpected("上传失败：" + object.error().text);
        }
        // Three logs give attempts with `skip` 0, 1 and 2 at most, so the newest log is listed for
        // each of them; without logs there is a single attempt.
        if (skip + 1 >= b.logs.size())
            return std::unexpected(std::string("日志太大，传不上去，请改为保存到本机后发给我们"));
    }
}

}  // namespace tidepost::diagnostics::log_bundle
