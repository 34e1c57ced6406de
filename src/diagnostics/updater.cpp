/*
 * Runs self-update from a periodic feed check to an installed package. A background loop started
 * by spawn() calls check(), which asks the feed for an offer, downloads and verifies the package,
 * and leaves it in the one download slot of the process-wide Shared object. update_install() and
 * install_on_exit() empty that slot, verify the file again and install it. The Deliveries gate
 * keeps update_install() and mail sending apart: close() fails while a delivery runs, and begin()
 * fails while the gate is closed. Status changes made through Shared::update() are sent to the
 * page once the lock is released.
 */
#include "diagnostics/updater.hpp"

#include "core/logging.hpp"
#include "core/platform/shell.hpp"
#include "core/semver.hpp"
#include "diagnostics/update_feed.hpp"
#include "diagnostics/update_install.hpp"
#include "diagnostics/update_signature.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;

namespace tidepost::diagnostics::updater {
namespace {

// Guards the g_shared pointer alone; the state inside the object has its own mutex, mu_.
std::mutex g_mu;
std::shared_ptr<Shared> g_shared;

nlohmann::json opt(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); }

// The cast to unsigned char matters because isspace is undefined for negative char values, which
// bytes of UTF-8 text can be.
std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// The version a text names, trimmed and with leading "v" skipped.
std::optional<core::semver::Version> version_of(std::string_view text) {
    // The view v points into t, so t has to stay alive until the parse is done. Each leading
    // lowercase "v" is dropped: " v1.2.3 " is parsed as "1.2.3". A text that does not parse gives
    // nullopt.
    auto t = trim(text);
    std::string_view v = t;
    while (v.starts_with('v')) v.remove_prefix(1);
    return core::semver::parse(v);
}

// Eight random bytes become 16 hex digits.
std::string random_name() {
    unsigned char b[8];
    RAND_bytes(b, sizeof b);
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}

// Removal is best effort: an error is dropped, and an empty path is skipped.
void remove_file(const fs::path& p) {
    std::error_code ec;
    if (!p.empty()) fs::remove(p, ec);
}

bool https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() <= kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
    return true;
}

struct Found {
    std::optional<update_feed::Offer> offer;
};

// The feed's answer: no update, an offer, or a failure text.
std::expected<Found, std::string> find(const Setup& setup, const std::string& address) {
    if (!setup.get_feed) return std::unexpected(std::string("没有取升级清单的办法"));
    // The check below runs on the filled address, the one that is really fetched, not on the
    // template.
    const auto url = update_feed::fill(address, update_feed::this_platform(), setup.version);
    if (!https(url)) return std::unexpected(fmt::format("下载目录地址不对：{} 不是 https 地址", url));
    std::uint16_t status = 0;
    std::string body;
    bool too_big = false;
    auto r = setup.get_feed(
        url, {{"Accept", "application/json"}, {"X-Tidepost-Version", setup.version}},
        [&](const FetchHead& h) {
            status = h.status;
            if (h.length && *h.length > setup.max_manifest) too_big = true;
            // Returning false stops the transfer. The flag remembers that the stop was ours, for
            // the message after the call.
            return !too_big;
        },
        [&](std::string_view piece) {
            // Outside 200 to 299 pieces are taken while the body is under 4096 bytes, so it can
            // end up to one piece above that.
            if (status < 200 || status > 299) return body.size() < 4096 ? (body.append(piece), true) : false;
            // The size is checked again here because a reply may carry no length, or send more
            // than it announced.
            body.append(piece);
            if (body.size() > setup.max_manifest) too_big = true;
            return !too_big;
        });
    // Looked at before r, since a transfer stopped by our own callback may come back as a plain
    // transfer error that hides the real reason.
    if (too_big) return std::unexpected(fmt::format("升级清单超过 {} 字节", setup.max_manifest));
    if (!r) return std::unexpected(r.error());
    // 204 means no update. It has to be handled before the body is parsed, as an empty body is not
    // valid JSON.
    if (status == 204) return Found{};
    if (status < 200 || status > 299) return std::unexpected(fmt::format("升级清单请求失败：HTTP {}", status));
    auto manifest = setup.read_json ? setup.read_json(body) : std::nullopt;
    if (!manifest) return std::unexpected(std::string("升级清单不是有效的 JSON"));
    auto running = version_of(setup.version);
    if (!running) return std::unexpected(fmt::format("当前版本 {} 不是有效的版本号", setup.version));
    auto offer = update_feed::read_manifest(*manifest, update_feed::this_platform(), *running);
    if (!offer) return std::unexpected(offer.error());
    return Found{std::move(*offer)};
}

// The version passed on is the offered one, so a correctly signed package whose trusted comment
// names another version fails too.
Outcome verify_download(const Shared& s, const Download& d) {
    return update_signature::verify(s.setup->pubkey, d.signature, d.file, d.version, s.setup->max_package);
}

// Downloads the offered package into a new file in the install root and
// verifies it, sending progress at most every `progress_every`.
std::expected<Download, std::string> download(Shared& s, const update_feed::Offer& offer) {
    const Setup& setup = *s.setup;
    if (!https(offer.url)) return std::unexpected(fmt::format("升级包地址要是 https 地址：{}", offer.url));
    if (!setup.get_package) return std::unexpected(std::string("没有下载升级包的办法"));
    const fs::path file = s.root / fmt::format("{}download-{}.tar.gz", update_install::kWorkPrefix, random_name());
    // O_EXCL makes the open fail if the name is already taken, even by a symbolic link, so no
    // existing file is written to. Mode 0600 keeps the file to its owner, and O_CLOEXEC keeps the
    // descriptor out of programs this process starts.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fmt::format("建不了下载文件：{}", std::strerror(errno)));
    // Our own reason for stopping the transfer. It is reported ahead of the transfer's error,
    // which would say less.
    std::optional<std::string> refused;
    std::optional<std::uint64_t> total;
    std::uint16_t status = 0;
    std::uint64_t count = 0;
    auto last = std::chrono::steady_clock::now();
    auto r = setup.get_package(
        offer.url, {{"Accept", "application/octet-stream"}, {"X-Tidepost-Version", setup.version}},
        [&](const FetchHead& h) {
            status = h.status;
            total = h.length;
            if (h.status < 200 || h.status > 299) refused = fmt::format("下载升级包失败：HTTP {}", h.status);
            else if (h.length && *h.length > setup.max_package)
                refused = fmt::format("升级包太大：{} 字节，最多 {} 字节", *h.length, setup.max_package);
            return !refused;
        },
        [&](std::string_view piece) {
            if (status < 200 || status > 299) return false;
            count += piece.size();
            // Checked before the write, so the file does not grow past max_package even when no
            // length was announced.
            if (count > setup.max_package) {
                refused = fmt::format("升级包超过 {} 字节", setup.max_package);
                return false;
            }
            // write() may take less than it is given: of a 10000 byte piece it may take 4096, and
            // the next round goes on from byte 4096. A call interrupted by a signal is simply
            // repeated.
            for (std::size_t done = 0; done < piece.size();) {
                auto w = ::write(fd, piece.data() + done, piece.size() - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    refused = fmt::format("写下载文件出错：{}", std::strerror(errno));
                    return false;
                }
                done += static_cast<std::size_t>(w);
            }
            auto now = std::chrono::steady_clock::now();
            // The clock starts before the request, so a download shorter than progress_every sends
            // no progress at all; check() sets the final size afterwards.
            if (now - last >= setup.progress_every) {
                last = now;
                s.update([&](Status& st, std::optional<Download>&) {
                    st.downloaded = count;
                    st.total = total;
                });
            }
            return true;
        });
    // Has to come before close(), while the descriptor is still valid. The result is kept and
    // judged after the more telling errors below.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    // From here on a failure leaves through this helper, so no partial or rejected package stays
    // in the install root.
    auto fail = [&](std::string why) -> std::expected<Download, std::string> {
        remove_file(file);
        return std::unexpected(std::move(why));
    };
    if (refused) return fail(*refused);
    if (!r) return fail(r.error());
    // Catches a transfer that ended early without an error: 4200 bytes received with 5000
    // announced is refused. Without an announced length there is nothing to compare, and the
    // signature check has to catch it.
    if (total && count != *total) return fail(fmt::format("升级包不完整：收到 {} 字节，应有 {} 字节", count, *total));
    if (!synced) return fail(std::string("写下载文件出错"));
    Download d{offer.version, file, offer.signature};
    // Only a package that passed is returned, so whatever check() puts in the slot has been
    // verified once.
    if (auto v = verify_download(s, d); !v) return fail("升级包签名检查没通过：" + v.error());
    return d;
}

bool blank(const std::optional<std::string>& s) {
    return !s || std::all_of(s->begin(), s->end(), [](unsigned char c) { return std::isspace(c); });
}

// The folder name of the version the program at `exe` belongs to.
std::string running_folder(const fs::path& exe) {
    // canonical() resolves symbolic links, so a program started through a link to its version
    // folder gets the real folder's name: a link leading to ".../1.4.0/app" gives "1.4.0". A path
    // that cannot be resolved gives "".
    std::error_code ec;
    auto real = fs::canonical(exe, ec);
    return ec ? std::string() : real.parent_path().filename().string();
}

// The trial this process runs, when it runs one.
struct OwnTrial {
    fs::path root;
    std::string version;
};
// Guards g_trial, which confirm_when_running() sets and quitting() reads from whichever thread
// ends the program.
std::mutex g_trial_mu;
std::optional<OwnTrial> g_trial;

// A new version on trial confirms once it has shown that it runs: its
// local server has answered (the shell asks it as the page would), and
// the grace time has passed since without the process ending. A normal
// quit before that gives the trial back (`quitting`).
void confirm_when_running(const std::shared_ptr<core::platform::Shell>& app, const fs::path& root,
                          const std::string& version) {
    {
        // Recorded before the thread starts, so a quit right after startup already finds the
        // trial.
        std::lock_guard lock(g_trial_mu);
        g_trial = OwnTrial{root, version};
    }
    // The thread holds the shell weakly, so waiting for an answer does not keep the shell alive
    // after the program has let go of it.
    std::weak_ptr<core::platform::Shell> weak = app;
    core::rt::spawn_named("update-trial", [weak, root, version] {
        const auto times = update_install::trial_times();
        const long pid = update_install::claimer();
        for (;;) {
            // Asked again in each round, as the trial may have ended while this thread slept.
            if (!update_install::on_trial(root, version, pid)) return;
            auto shell = weak.lock();
            if (!shell) return;
            if (shell->local_api_answers(std::chrono::seconds(5))) break;
            // Let go before the sleep; otherwise this thread could be the last owner and delay the
            // shell's destruction.
            shell.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        core::logging::write("[UPDATE] 新版本 {} 的本机接口有回应了，{} 秒后确认它能用", version, times.grace.count());
        // (the steady clock, as the start that watches it counts the limit)
        std::this_thread::sleep_for(times.grace);
        // The trial may also have ended during the grace time, so success is logged only when the
        // confirmation really took effect.
        if (update_install::confirm_trial(root, version, pid))
            core::logging::write("[UPDATE] 新版本 {} 运行正常，已设为当前版本", version);
    });
}

}  // namespace

// Absent optional values go out as null, so the page finds the same keys in each status.
nlohmann::json to_json(const Status& s) {
    return {{"current", s.current},
            {"configured", s.configured},
            {"state", s.state},
            {"version", opt(s.version)},
            {"notes", opt(s.notes)},
            {"downloaded", s.downloaded},
            {"total", s.total ? nlohmann::json(*s.total) : nlohmann::json(nullptr)},
            {"error", opt(s.error)},
            {"minVersion", opt(s.min_version)},
            {"required", s.required},
            {"sending", s.sending},
            {"later", s.later}};
}

Shared::Shared(std::shared_ptr<core::platform::Shell> app) : app_(std::move(app)) {}

// The sending flag is worked out here from the delivery count, not stored. This takes the
// Deliveries mutex while holding mu_, so code holding the Deliveries mutex must not call into
// Shared.
Status Shared::snapshot() const {
    std::lock_guard lock(mu_);
    Status s = status_;
    s.sending = deliveries().count() != 0;
    return s;
}

// The change runs under mu_, so it must not call Shared methods that lock. Sending waits until the
// lock is released, because send_status() takes it again through snapshot().
void Shared::update(const std::function<void(Status&, std::optional<Download>&)>& change) {
    {
        std::lock_guard lock(mu_);
        change(status_, download_);
    }
    send_status();
}

// Whoever takes the download owns its file from then on; a second caller gets nullopt, so one
// package is not installed twice. The reset is needed because a moved-from optional still counts
// as holding a value.
std::optional<Download> Shared::take_download() {
    std::lock_guard lock(mu_);
    auto d = std::move(download_);
    download_.reset();
    return d;
}

std::optional<std::chrono::steady_clock::time_point> Shared::last_check() const {
    std::lock_guard lock(mu_);
    return last_check_;
}

void Shared::send_status() const {
    if (!app_) return;
    auto r = app_->emit("tidepost:update-status", to_json(snapshot()));
    if (!r) core::logging::write("[UPDATE] 通知页面失败：{}", r.error());
}

// A later reason for the same version replaces the earlier one.
void Shared::refuse(const std::string& version, const std::string& why) {
    std::lock_guard lock(mu_);
    refused_[version] = why;
}

std::optional<std::string> Shared::refused(const std::string& version) const {
    std::lock_guard lock(mu_);
    auto it = refused_.find(version);
    if (it == refused_.end()) return std::nullopt;
    return it->second;
}

// The flag is set before the wake, so the loop sees it when it comes out of its wait.
void Shared::stop() {
    stopping_ = true;
    wake.raise();
}

std::shared_ptr<Shared> shared() {
    std::lock_guard lock(g_mu);
    return g_shared;
}

void set_shared(std::shared_ptr<Shared> s) {
    std::lock_guard lock(g_mu);
    g_shared = std::move(s);
}

// Only the step from 0 to 1 changes what the page sees, so a second parallel delivery sends
// nothing. The status is sent after the lock is released: snapshot() calls count(), which takes
// this same mutex.
bool Deliveries::begin() {
    bool first;
    {
        std::lock_guard lock(mu_);
        if (closers_ > 0) return false;
        first = count_++ == 0;
    }
    if (first)
        if (auto s = shared()) s->send_status();
    return true;
}

void Deliveries::end() {
    bool last;
    {
        std::lock_guard lock(mu_);
        // An end without a matching begin is ignored; the unsigned count would otherwise wrap
        // around to a huge number.
        if (count_ == 0) return;
        last = --count_ == 0;
    }
    if (last)
        if (auto s = shared()) s->send_status();
}

std::uint64_t Deliveries::count() const {
    std::lock_guard lock(mu_);
    return count_;
}

// Succeeds only with no delivery running, and does not wait for one to finish. Closers are
// counted, so each successful close() needs its own open() before deliveries can start again.
bool Deliveries::close() {
    std::lock_guard lock(mu_);
    if (count_ != 0) return false;
    ++closers_;
    return true;
}

void Deliveries::open() {
    std::lock_guard lock(mu_);
    if (closers_ > 0) --closers_;
}

// Deliberately not destroyed, so a Delivery that ends during process shutdown still finds it.
Deliveries& deliveries() {
    static auto* d = new Deliveries();
    return *d;
}

Delivery::~Delivery() {
    if (live_) deliveries().end();
}

// begin() has already counted this delivery; the returned object's destructor gives the count
// back.
std::expected<Delivery, std::string> begin_delivery() {
    if (!deliveries().begin()) return std::unexpected(std::string("正在安装新版本，装好后再发送"));
    return Delivery();
}

// One full round: ask the feed, compare, download, store. When a package is already held at the
// start, the round works silently until a newer version turns up, so the page keeps showing
// "ready" instead of "checking" or a feed error.
void check(Shared& s) {
    if (!s.setup || !s.setup->feed) return;  // not configured: never checks
    bool held_at_start = false;
    {
        std::lock_guard lock(s.mu_);
        if (s.status_.state == "checking" || s.status_.state == "downloading") return;
        s.last_check_ = std::chrono::steady_clock::now();
        held_at_start = s.download_.has_value();
    }
    if (!held_at_start)
        s.update([](Status& st, std::optional<Download>&) {
            st.state = "checking";
            st.error.reset();
        });
    auto found = find(*s.setup, *s.setup->feed);
    if (!found) {
        core::logging::write("[UPDATE] 检查升级失败：{}", found.error());
        if (!held_at_start)
            s.update([&](Status& st, std::optional<Download>&) {
                st.state = "error";
                st.error = found.error();
            });
        return;
    }
    std::optional<std::string> held_version;
    {
        std::lock_guard lock(s.mu_);
        if (s.download_) held_version = s.download_->version;
    }
    // An offer of the version already held is treated like no offer, so the same package is not
    // downloaded in each period.
    if (!found->offer || (held_version && *held_version == found->offer->version)) {
        if (!held_at_start) s.update([](Status& st, std::optional<Download>&) { st.state = "idle"; });
        return;
    }
    const auto offer = *found->offer;
    if (auto why = s.refused(offer.version)) {
        // a version that failed to install is not fetched again; the user
        // keeps seeing why
        core::logging::write("[UPDATE] 新版本 {} 装不上，不再下载：{}", offer.version, *why);
        if (!held_at_start)
            s.update([&](Status& st, std::optional<Download>&) {
                st.state = "error";
                st.error = *why;
            });
        return;
    }
    core::logging::write("[UPDATE] 发现新版本 {}，开始下载", offer.version);
    s.update([&](Status& st, std::optional<Download>&) {
        st.state = "downloading";
        st.version = offer.version;
        st.downloaded = 0;
        st.total.reset();
        st.error.reset();
    });
    auto got = download(s, offer);
    if (!got) {
        core::logging::write("[UPDATE] 下载新版本 {} 失败：{}", offer.version, got.error());
        // The status was switched to the new version before the download. If an older package is
        // still held, it can still be installed, so state and version go back to it and the
        // failure is only logged.
        s.update([&](Status& st, std::optional<Download>& held) {
            if (held) {
                st.state = "ready";
                st.version = held->version;
            } else {
                st.state = "error";
                st.error = got.error();
            }
        });
        return;
    }
    core::logging::write("[UPDATE] 新版本 {} 已下载、验过签名", offer.version);
    std::optional<fs::path> replaced;
    // Read before the update below moves the download out of got, and outside the lock. An error
    // counts as 0 bytes.
    const auto size = [&] {
        std::error_code ec;
        auto n = fs::file_size(got->file, ec);
        return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
    }();
    s.update([&](Status& st, std::optional<Download>& held) {
        st.state = "ready";
        st.notes = blank(offer.notes) ? std::nullopt : offer.notes;
        st.downloaded = size;
        // The old path has to be saved before the slot is overwritten. Its file is deleted only
        // after the slot names the new one.
        if (held) replaced = held->file;
        held = std::move(*got);
    });
    if (replaced) remove_file(*replaced);
}

// Drops "--autostart" but keeps the first argument whatever it says: {"app", "--autostart", "x"}
// becomes {"app", "x"}.
std::vector<std::string> restart_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i)
        if (i == 0 || args[i] != "--autostart") out.push_back(args[i]);
    return out;
}

// Sets up the shared object completely before publishing it, because other functions read setup,
// verify, install and restart without a lock. A feed, key or install root that cannot be used
// turns checking off, but the object is still published so that the status can be shown.
void spawn(std::shared_ptr<core::platform::Shell> app, Setup setup) {
    if (shared()) return;
    auto s = std::make_shared<Shared>(app);
    auto key = trim(setup.pubkey);
    setup.pubkey = key;
    std::optional<std::string> feed = setup.feed;
    // a trial of this version, whether or not this build checks for
    // updates itself, ends once it has shown that it runs
    if (auto root = update_install::root_of(setup.exe)) {
        s->running = running_folder(setup.exe);
        if (update_install::on_trial(*root, s->running, update_install::claimer()))
            confirm_when_running(app, *root, s->running);
    }
    if (!feed || key.empty()) {
        core::logging::write("[UPDATE] 没配下载目录（TIDEPOST_UPDATE_URL）或升级公钥（{} plugins.updater.pubkey）：不检查升级",
                             setup.config_file);
        feed.reset();
    } else if (auto k = update_signature::read_public_key(key); !k) {
        core::logging::write("[UPDATE] 升级公钥用不了（{}）：不检查升级", k.error());
        feed.reset();
    } else if (auto root = update_install::root_of(setup.exe); !root) {
        core::logging::write("[UPDATE] {}：不检查升级", root.error());
        feed.reset();
    } else {
        s->root = *root;
        update_install::clean(*root);
        // a version that failed to start before is not offered again
        if (auto f = update_install::failed(*root)) {
            auto failed_version = version_of(f->version), running = version_of(setup.version);
            // Only a failed version newer than the running one counts: running 1.2.0 with 1.3.0
            // failed refuses 1.3.0, while a failed 1.2.0 or 1.1.0 is ignored.
            if (failed_version && running && core::semver::compare(*running, *failed_version) < 0)
                s->refuse(f->version, f->reason);
        }
    }
    setup.feed = feed;
    {
        // Written without mu_, as no other thread can reach the object yet.
        Status& st = s->status_;
        auto v = version_of(setup.version);
        st.current = v ? fmt::format("{}.{}.{}{}{}{}{}", v->major, v->minor, v->patch, v->pre.empty() ? "" : "-", v->pre,
                                     v->build.empty() ? "" : "+", v->build)
                       : setup.version;
        st.configured = feed.has_value();
        st.state = "idle";
        // Shows an earlier failed start from the beginning, so the user learns why the new version
        // is not running.
        if (!s->refused_.empty()) {
            st.state = "error";
            st.error = s->refused_.begin()->second;
        }
    }
    auto shared_setup = std::make_shared<const Setup>(std::move(setup));
    s->setup = shared_setup;
    // The functions below are stored in the object itself; a shared_ptr in them would form a cycle
    // and keep it alive forever.
    std::weak_ptr<Shared> weak = s;
    s->verify = [weak](const Download& d) -> Outcome {
        auto me = weak.lock();
        if (!me) return std::unexpected(std::string("升级还没准备好"));
        return verify_download(*me, d);
    };
    s->install = [weak](const Download& d) -> Outcome {
        auto me = weak.lock();
        if (!me) return std::unexpected(std::string("升级还没准备好"));
        auto r = update_install::install(me->root, d.file, d.version, me->running);
        // The package is deleted only after a successful install; after a failure the file is left
        // to the caller.
        if (r) remove_file(d.file);
        return r;
    };
    s->restart = [weak] {
        auto me = weak.lock();
        if (!me || !me->setup->restart) return;
        // The path goes through "current", not through the running program's own folder, so the
        // restart picks up the version just installed.
        auto exe = me->root / "current" / me->setup->exe.filename();
        me->setup->restart(exe, restart_args(me->setup->args));
    };
    {
        std::lock_guard lock(g_mu);
        // Checked again under the lock, since another call may have published its object after the
        // test at the top.
        if (g_shared) return;
        g_shared = s;
    }
    if (!s->snapshot().configured || !s->setup->start_loop) return;
    core::rt::spawn_named("updater", [s] {
        s->wake.wait_for(s->setup->first_wait);
        // This test covers a stop during a wait, and the one after check() a stop during the
        // check, which does not look at the flag itself.
        while (!s->stopping()) {
            check(*s);
            if (s->stopping()) break;
            s->wake.wait_for(s->setup->period);
        }
    });
}

// Makes up for a check that is overdue, as the window gains focus. Before the first check there is
// no time to compare with, and the first wait simply runs on.
void window_focused(bool focused) {
    if (!focused) return;
    auto s = shared();
    if (!s || !s->setup) return;
    auto last = s->last_check();
    if (!last) return;
    if (std::chrono::steady_clock::now() - *last >= s->setup->period) s->wake.raise();
}

void quitting() {
    std::optional<OwnTrial> t;
    {
        std::lock_guard lock(g_trial_mu);
        t = g_trial;
    }
    // g_trial stays set after a confirmation, so on_trial() has to say whether there is still a
    // trial to give back.
    if (t && update_install::on_trial(t->root, t->version, update_install::claimer())) {
        update_install::give_back_trial(t->root, update_install::claimer());
        core::logging::write("[UPDATE] 新版本 {} 还没确认能用就退出了，下次启动再试", t->version);
    }
}

// Verifies again because the file may have lain on disk for a long time since its download. It
// does not restart the program, and a failure is only logged.
void install_on_exit() {
    auto s = shared();
    if (!s) return;
    auto d = s->take_download();
    if (!d) return;
    Outcome r = s->verify ? s->verify(*d) : std::unexpected(std::string("没有验证升级包的办法"));
    if (r) r = s->install ? s->install(*d) : std::unexpected(std::string("没有安装升级包的办法"));
    if (r) core::logging::write("[UPDATE] 退出时装上了新版本 {}", d->version);
    else core::logging::write("[UPDATE] 退出时安装新版本 {} 失败：{}", d->version, r.error());
}

// Changes only what the page is told; the held package stays in its slot and install_on_exit() can
// still install it.
void update_later() {
    auto s = shared();
    if (!s) return;
    s->update([](Status& st, std::optional<Download>&) { st.later = true; });
}

void set_min_version(const std::optional<std::string>& min) {
    auto s = shared();
    if (!s) return;
    std::optional<std::string> kept;
    std::optional<core::semver::Version> wanted;
    if (min) {
        wanted = version_of(*min);
        if (wanted) kept = trim(*min);
    }
    bool counts = false, required = false, held = false;
    {
        std::lock_guard lock(s->mu_);
        Status& st = s->status_;
        if (!kept) {
            counts = st.min_version.has_value() || st.required;
            st.min_version.reset();
            st.required = false;
        } else {
            auto running = version_of(st.current);
            required = running && core::semver::compare(*running, *wanted) < 0;
            // Notes whether anything really changed, so that repeating the same minimum does not
            // send the page another status.
            counts = !st.min_version || *st.min_version != *kept || st.required != required;
            st.min_version = kept;
            st.required = required;
        }
        held = s->download_.has_value();
    }
    // A required update should not wait for the next period, so the loop is woken unless a package
    // is already there to install.
    if (required && !held) s->wake.raise();
    if (counts) s->send_status();
}

// The order is gate, slot, verify, install, restart. Each failure after the gate closes has to
// open it again, or no mail could be sent for the rest of the run. After a success it stays
// closed, so no delivery starts while the program is being replaced.
Outcome update_install() {
    auto s = shared();
    if (!s) return std::unexpected(std::string("升级还没准备好"));
    // Closing the gate both checks that no mail is being delivered and keeps
    // new deliveries from starting until the installation has ended.
    if (!deliveries().close()) return std::unexpected(std::string("正在发送邮件，发完再重启"));
    auto d = s->take_download();
    if (!d) {
        deliveries().open();
        return std::unexpected(std::string("新版本还没下载好"));
    }
    Outcome r = s->verify ? s->verify(*d) : std::unexpected(std::string("没有验证升级包的办法"));
    if (r) r = s->install ? s->install(*d) : std::unexpected(std::string("没有安装升级包的办法"));
    if (r) {
        // the start through `current` runs the new version on trial
        if (s->restart) s->restart();
        return {};
    }
    const std::string why = "安装失败：" + r.error();
    core::logging::write("[UPDATE] 安装新版本 {} 失败：{}", d->version, r.error());
    deliveries().open();
    // A package that failed is dropped and its version not fetched again in
    // this run: tried again it would fail again, at every install and exit.
    remove_file(d->file);
    // check() looks this version up before downloading and shows the same text, so the reason
    // stays visible after later checks.
    s->refuse(d->version, why);
    s->update([&](Status& st, std::optional<Download>& slot) {
        // The slot was emptied above, so anything in it now was stored by a check() that ran
        // during the installation.
        if (slot) {
            // a newer package that arrived meanwhile stays ready
            st.state = "ready";
            st.version = slot->version;
        } else {
            st.state = "error";
            st.error = why;
        }
    });
    return std::unexpected(why);
}

}  // namespace tidepost::diagnostics::updater
