#include "diagnostics/updater.hpp"

#include "core/logging.hpp"
#include "core/platform/shell.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::diagnostics::updater {
namespace {

std::mutex g_mu;
std::shared_ptr<Shared> g_shared;

nlohmann::json opt(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); }

}  // namespace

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

Status Shared::snapshot() const {
    std::lock_guard lock(mu_);
    Status s = status_;
    s.sending = deliveries().count() != 0;
    return s;
}

void Shared::update(const std::function<void(Status&, std::optional<Download>&)>& change) {
    {
        std::lock_guard lock(mu_);
        change(status_, download_);
    }
    send_status();
}

std::optional<Download> Shared::take_download() {
    std::lock_guard lock(mu_);
    auto d = std::move(download_);
    download_.reset();
    return d;
}

void Shared::send_status() const {
    if (!app_) return;
    auto r = app_->emit("tidepost:update-status", to_json(snapshot()));
    if (!r) core::logging::write("[UPDATE] 发送升级状态失败：{}", r.error());
}

std::shared_ptr<Shared> shared() {
    std::lock_guard lock(g_mu);
    return g_shared;
}

void set_shared(std::shared_ptr<Shared> s) {
    std::lock_guard lock(g_mu);
    g_shared = std::move(s);
}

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

Deliveries& deliveries() {
    static auto* d = new Deliveries();
    return *d;
}

Delivery::~Delivery() {
    if (live_) deliveries().end();
}

std::expected<Delivery, std::string> begin_delivery() {
    if (!deliveries().begin()) return std::unexpected(std::string("正在安装新版本，装好后再发送"));
    return Delivery();
}

void spawn(std::shared_ptr<core::platform::Shell> app, const std::filesystem::path& data_dir) {
    // The update loop (feed address, key check, periodic checks, download)
    // is built with the self-update work; until then the updater stays
    // absent and the update commands answer as for an unconfigured one.
    (void)app;
    (void)data_dir;
}

void window_focused(bool focused) {
    // Wakes the update loop on focus once it exists; nothing to wake yet.
    (void)focused;
}

void install_on_exit() {
    // Installs a pending update on exit once the update loop can download one.
}

void update_later() {
    auto s = shared();
    if (!s) return;
    s->update([](Status& st, std::optional<Download>&) { st.later = true; });
}

void set_min_version(const std::optional<std::string>& min) {
    // The update loop compares it with the running version and asks for the
    // update; until that loop exists there is nothing to tell.
    (void)min;
}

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
        if (s->restart) s->restart();
        return {};
    }
    core::logging::write("[UPDATE] 安装新版本 {} 失败：{}", d->version, r.error());
    deliveries().open();
    s->update([&](Status&, std::optional<Download>& slot) { slot = std::move(*d); });
    return std::unexpected("安装失败：" + r.error());
}

}  // namespace tidepost::diagnostics::updater
