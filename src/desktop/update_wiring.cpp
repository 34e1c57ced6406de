#include "desktop/update_wiring.hpp"

#include "api/http.hpp"
#include "config/app_config.hpp"
#include "core/logging.hpp"
#include "outgoing/image_proxy.hpp"
#include "server/net.hpp"
#include "server/zentrel.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace tidepost::desktop::update_wiring {
namespace {

std::mutex g_mu;
std::optional<Restart> g_restart;

// The loop's HTTP GET over one agent.
diagnostics::updater::Fetch fetch_over(std::shared_ptr<server::net::Agent> agent) {
    return [agent](const std::string& url, const diagnostics::updater::Headers& headers,
                   const std::function<bool(const diagnostics::updater::FetchHead&)>& head,
                   const std::function<bool(std::string_view)>& body) -> diagnostics::updater::Outcome {
        server::net::Request req;
        req.method = "GET";
        req.url = url;
        req.headers = headers;
        server::net::Agent::StreamHandler h;
        h.buffer = 1 << 16;
        h.head = [&](const server::net::Response& r) {
            diagnostics::updater::FetchHead fh;
            fh.status = r.status;
            if (auto len = r.header("Content-Length")) {
                std::uint64_t n = 0;
                auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
                if (ec == std::errc() && p == len->data() + len->size()) fh.length = n;
            }
            return head(fh);
        };
        h.body = [&](std::string_view piece) { return body(piece); };
        h.proceed = [] { return true; };
        auto r = agent->stream(req, h);
        // in the words the page recognises as "the update server cannot be reached"
        if (!r) return std::unexpected(fmt::format("error sending request for url ({}): {}", url, r.error().message));
        return {};
    };
}

}  // namespace

diagnostics::updater::Setup setup(const std::shared_ptr<core::platform::Shell>& app, const std::filesystem::path& data_dir) {
    const auto& ctx = config::app_config::get();
    diagnostics::updater::Setup s;
    s.version = ctx.config.version;
    s.pubkey = ctx.config.updater_pubkey;
    s.config_file = "app_config";
    s.feed = server::zentrel::update_endpoint(data_dir);
    std::error_code ec;
    s.exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    s.args = app->args();
    server::net::AgentOptions feed;
    feed.timeout = std::chrono::seconds(900);
    feed.connect_timeout = std::chrono::seconds(30);
    feed.user_agent = "TidePost/" + ctx.config.version;
    auto packages = feed;
    // The manifest may name any address for its package; the signature
    // guards the bytes, this guards where the program connects.
    packages.admit = outgoing::image_proxy::address_admit;
    s.get_feed = fetch_over(std::make_shared<server::net::Agent>(feed));
    s.get_package = fetch_over(std::make_shared<server::net::Agent>(packages));
    s.read_json = [](std::string_view text) { return api::http::read_json(text); };
    std::weak_ptr<core::platform::Shell> weak = app;
    s.restart = [weak](const std::filesystem::path& exe, const std::vector<std::string>& args) {
        {
            std::lock_guard lock(g_mu);
            g_restart = Restart{exe, args};
        }
        core::logging::write("[UPDATE] 重启到新版本：{}", exe.string());
        if (auto a = weak.lock()) a->quit(0);
    };
    return s;
}

std::optional<Restart> pending_restart() {
    std::lock_guard lock(g_mu);
    return g_restart;
}

std::string exec_restart(const Restart& r) {
    std::vector<std::string> args = r.args;
    if (args.empty()) args.emplace_back();
    args[0] = r.exe.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execv(r.exe.c_str(), argv.data());
    return std::strerror(errno);
}

}  // namespace tidepost::desktop::update_wiring
