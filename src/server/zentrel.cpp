/*
 * Works out which gateway and project to use, builds the addresses from them, and posts JSON to
 * the gateway's named workflows. A setting is looked up in the environment, then in zentrel.json,
 * then among the built-in values; load checks the resulting origin and project and gives no client
 * when either is unusable. send makes one POST through the client's agent and returns status,
 * parsed body and timing, or an Error. Callers apply gateway_fault to the body themselves, because
 * a fault code can come under a 2xx status. The update address is resolved from the same sources
 * but needs no client.
 */
#include "server/zentrel.hpp"

#include "api/http.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "core/version.hpp"
#include "server/net.hpp"
#include "server/replies.hpp"

#include <fmt/core.h>
#include <sys/utsname.h>

#include <charconv>
#include <cstdlib>

namespace tidepost::server::zentrel {
namespace fs = std::filesystem;
namespace {

// Deployment values: where the product's gateway and its update packages live.
constexpr std::string_view kBuiltinOrigin = "https://zentrel.tidepost.app";
constexpr std::string_view kBuiltinProject = "quillhub";
constexpr std::string_view kBuiltinUpdateBase = "https://download.tidepost.app/desktop";

// 10 MiB (10 * 1048576 bytes), the bound send passes to the agent for an answer's body.
constexpr std::size_t kMaxBody = 10u << 20;

std::string strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

bool usable_origin(std::string_view origin) {
    std::string_view rest;
    if (origin.starts_with("https://")) rest = origin.substr(8);
    else if (origin.starts_with("http://")) rest = origin.substr(7);
    else return false;
    return !rest.empty() && rest.find('/') == std::string_view::npos;
}

bool usable_project(std::string_view project) {
    // The name goes into the addresses unescaped, so only characters that need no escaping pass.
    // Empty text would pass too, but picker turns blank settings into none before load gets here.
    for (unsigned char c : project) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string platform_name() {
    struct utsname u {};
    if (uname(&u) == 0 && u.sysname[0]) return u.sysname;
    return "Linux";
}

}  // namespace

const std::string& user_agent() {
    // Built at the first call and kept for the process; initialising a function-local static is
    // thread-safe.
    static const std::string ua = fmt::format("Tidepost-Desktop/{} ({})", core::version::program(), platform_name());
    return ua;
}

std::string Error::text() const { return cause.empty() ? message : message + "：" + cause; }

Config read_config(const fs::path& data_dir) {
    auto bytes = core::util::read_file(data_dir / "zentrel.json");
    if (!bytes) return {};
    auto parsed = api::http::read_json(*bytes);
    if (!parsed || !parsed->is_object()) return {};
    const auto& doc = *parsed;

    Config c;
    // One member of the wrong type discards the whole file: "updateUrl": 5 also drops a valid
    // "gatewayUrl" beside it. A null member counts as absent.
    bool ok = true;
    auto text = [&](const char* key, std::optional<std::string>& out) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) return;
        if (!it->is_string()) { ok = false; return; }
        out = it->get<std::string>();
    };
    text("gatewayUrl", c.gateway_url);
    text("gatewayProject", c.gateway_project);
    text("updateUrl", c.update_url);
    text("updateChannel", c.update_channel);
    if (auto it = doc.find("desktopScreening"); it != doc.end() && !it->is_null()) {
        if (it->is_boolean()) c.desktop_screening = it->get<bool>();
        else ok = false;
    }
    if (auto it = doc.find("worksBackfillDays"); it != doc.end() && !it->is_null()) {
        // The range is not checked here; backfill_days clamps the number later.
        c.works_backfill_days = core::util::json_int64(*it);
        if (!c.works_backfill_days) ok = false;
    }
    return ok ? c : Config{};
}

std::optional<std::string> picker(const char* env_name, const std::optional<std::string>& file_value) {
    std::optional<std::string> chosen;
    const char* env = std::getenv(env_name);
    // A variable that is set wins even when blank, and blank then gives none: setting it to spaces
    // hides the file's value and brings the caller's default. Only an unset variable, or one that
    // is not valid UTF-8, lets the file's value through.
    if (env && core::util::utf8_valid(env)) chosen = std::string(env);
    else chosen = file_value;
    if (!chosen) return std::nullopt;
    auto t = core::util::trim(*chosen);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Whole numbers are clamped to 1..90 and everything else gives 30: "0" and "-5" give 1, "200"
// gives 90, "abc" and "+7" give 30.
int backfill_days(const std::optional<std::string>& text) {
    if (!text) return 30;
    std::string_view s = *text;
    bool negative = s.starts_with('-');
    std::string_view digits = negative ? s.substr(1) : s;
    if (digits.empty()) return 30;
    for (char c : digits) {
        if (c < '0' || c > '9') return 30;
    }
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The text is known to be digits with at most one "-", so it is a number too long for 64 bits,
    // and its sign tells which end of the range it lies beyond.
    if (ec == std::errc::result_out_of_range) return negative ? 1 : 90;
    if (ec != std::errc() || p != s.data() + s.size()) return 30;
    if (v < 1) return 1;
    if (v > 90) return 90;
    return static_cast<int>(v);
}

std::optional<GatewayFault> gateway_fault(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("code");
    if (it == value.end()) return std::nullopt;
    std::uint64_t code = 0;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        // Exactly five digits, which also keeps stoull from throwing. "00401" gets through here
        // but becomes 401 and fails the range test below.
        if (s.size() != 5) return std::nullopt;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
        }
        code = std::stoull(s);
    } else if (it->is_number_unsigned()) {
        code = it->get<std::uint64_t>();
    } else if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v < 0) return std::nullopt;
        code = static_cast<std::uint64_t>(v);
    } else if (it->is_number_float()) {
        double d = it->get<double>();
        // 40110.0 is a whole number; 40110.5 and negatives are not codes
        if (!(d >= 0) || d != static_cast<double>(static_cast<std::uint64_t>(d))) return std::nullopt;
        code = static_cast<std::uint64_t>(d);
    } else {
        return std::nullopt;
    }
    // Shorter numbers such as 404 are ordinary "code" members of a body and not gateway faults.
    if (code < 10000 || code > 99999) return std::nullopt;
    auto c = static_cast<std::uint32_t>(code);
    // These two codes alone mean that the session is invalid; every other five-digit code counts
    // as the gateway being unavailable.
    if (c == 40110 || c == 40111) return GatewayFault{GatewayFault::Kind::SessionInvalid, c};
    return GatewayFault{GatewayFault::Kind::Unavailable, c};
}

std::optional<std::string> Reply::error_code() const {
    if (!body.is_object()) return std::nullopt;
    // "error" goes before "code", and only strings count: with an object under "error" the text
    // under "code" is used, and a numeric "code" gives none.
    if (auto it = body.find("error"); it != body.end() && it->is_string()) return it->get<std::string>();
    if (auto it = body.find("code"); it != body.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

Zentrel::Zentrel(std::string_view origin, std::string_view project) {
    // Stripped here as well, so a client built without load gets no double slash in its addresses.
    auto o = strip_trailing_slashes(origin);
    workflow_base_ = fmt::format("{}/workflow/{}", o, project);
    table_base_ = fmt::format("{}/api/v1/{}", o, project);
    events_url_ = fmt::format("{}/events/tidepost-my-changes", o);
    server::net::AgentOptions opts;
    // Token renewals go through this agent too, and other callers of Session::access_token wait
    // until the renewal returns, so a longer timeout can hold them up longer.
    opts.timeout = std::chrono::seconds(120);
    opts.idle = std::chrono::seconds(15);
    opts.max_idle = 10;
    opts.max_idle_per_host = 3;
    opts.user_agent = user_agent();
    agent_ = std::make_unique<server::net::Agent>(std::move(opts));
}

Zentrel::~Zentrel() = default;

std::shared_ptr<Zentrel> Zentrel::load(const fs::path& data_dir) {
    Config cfg = read_config(data_dir);

    std::string chosen = picker("TIDEPOST_GATEWAY_URL", cfg.gateway_url).value_or(std::string(kBuiltinOrigin));
    std::string origin = strip_trailing_slashes(chosen);
    // The check comes after the choice: an unusable address from the environment ends the load and
    // does not fall back to the file or the built-in origin.
    if (!usable_origin(origin)) {
        core::logging::write("[ZENTREL] 没配网关域名（TIDEPOST_GATEWAY_URL，只填 https://域名）：{}", chosen);
        return nullptr;
    }
    std::string project = picker("TIDEPOST_GATEWAY_PROJECT", cfg.gateway_project).value_or(std::string(kBuiltinProject));
    if (!usable_project(project)) {
        core::logging::write("[ZENTREL] 没配网关项目（TIDEPOST_GATEWAY_PROJECT）");
        return nullptr;
    }

    auto client = std::make_shared<Zentrel>(origin, project);

    std::optional<std::string> file_screening;
    // Turned into text so that the file's boolean passes through the same picker and parsing as
    // the environment variable.
    if (cfg.desktop_screening) file_screening = *cfg.desktop_screening ? "true" : "false";
    if (auto s = picker("DESKTOP_AI_SCREENING", file_screening)) {
        auto v = core::util::ascii_lower(*s);
        // Any other text, a misspelt "ture" included, means off and not unset. With no setting at
        // all this block is skipped and desktop_screening_ keeps its initial value.
        bool on = v == "1" || v == "on" || v == "yes" || v == "true";
        client->desktop_screening_ = on;
        core::logging::write("[AI] 本机配了 DESKTOP_AI_SCREENING={}，不跟服务端的初筛开关", on ? "true" : "false");
    }

    std::optional<std::string> file_days;
    if (cfg.works_backfill_days) file_days = std::to_string(*cfg.works_backfill_days);
    // The file's number also goes through text, so it meets the same limits: 400 becomes "400" and
    // then 90. With neither source set the result is 30.
    client->works_backfill_days_ = backfill_days(picker("WORKS_BACKFILL_DAYS", file_days));
    return client;
}

std::expected<Reply, Error> Zentrel::send(std::string_view name, const nlohmann::json& body,
                                          std::optional<std::string_view> token) const {
    const auto start = std::chrono::steady_clock::now();
    server::net::Request req;
    req.method = "POST";
    req.url = fmt::format("{}/{}", workflow_base_, name);
    // Calls without a token, such as the renewal and closing of a session, send neither header.
    if (token) {
        req.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
        req.headers.emplace_back("X-Mail-Session", std::string(*token));
    }
    req.headers.emplace_back("X-Tidepost-Version", core::version::program());
    req.headers.emplace_back("Accept", "application/json");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = core::util::json_text(body);

    auto resp = agent_->send(req, kMaxBody);
    if (!resp) {
        // Kept apart from a failed request: when reading the answer fails, the workflow may
        // already have run.
        if (resp.error().kind == server::net::Error::Kind::Read) {
            return std::unexpected(Error{"读取 Zentrel 响应失败", resp.error().message});
        }
        return std::unexpected(Error{fmt::format("请求 Zentrel 工作流 {} 失败", name), resp.error().message});
    }

    Reply reply;
    reply.status = resp->status;
    if (auto ra = resp->header("retry-after"); ra && server::net::visible_ascii(*ra)) {
        reply.retry_after = core::util::parse_unsigned(core::util::trim(*ra));
    }
    auto parsed = server::replies::workflow_reply(name, resp->status, resp->body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    reply.body = std::move(*parsed);
    // Taken after the body has been parsed, so the time covers the whole call. Error results carry
    // no timing.
    reply.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return reply;
}

std::optional<std::string> update_endpoint(const fs::path& data_dir) {
    Config cfg = read_config(data_dir);
    std::string base = picker("TIDEPOST_UPDATE_URL", cfg.update_url).value_or(std::string(kBuiltinUpdateBase));
    base = strip_trailing_slashes(core::util::trim(base));
    // Stricter than the gateway origin, for which plain http is accepted as well.
    if (!base.starts_with("https://")) {
        core::logging::write("[UPDATE] 下载目录要是 https 地址：{}", base);
        return std::nullopt;
    }
    std::string channel = core::util::ascii_lower(picker("TIDEPOST_UPDATE_CHANNEL", cfg.update_channel).value_or("stable"));
    // Unknown channels fall back to stable: "Beta" is lowered to "beta" and kept, "nightly"
    // becomes "stable".
    if (channel != "beta") channel = "stable";
    // fmt halves doubled braces, so the result holds the literal placeholders {{target}} and
    // {{arch}}, left for the user of the address to fill in.
    return fmt::format("{}/{}/{{{{target}}}}-{{{{arch}}}}.json", base, channel);
}

}  // namespace tidepost::server::zentrel
