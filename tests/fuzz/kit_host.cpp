// The script kit's host: any operation name and payload text from the
// script gives one JSON object with exactly "ok" or "error" (an error with a
// text message, a text or null code and a number status); no table request
// leaves the table API's prefix, and nothing is forwarded for a refused
// path. The table API, extraction, preview and zone lookups are doubles.
// Input: the operation name, a line feed, the payload text.
#include "check.hpp"

#include "server/serverdb.hpp"
#include "works/kit/host.hpp"

#include <nlohmann/json.hpp>

using tidepost::fuzz::require;
namespace kit = tidepost::works::kit;
using nlohmann::json;

namespace {

kit::Services doubles() {
    kit::Services s;
    s.table = [](const tidepost::account::remote::Remote&, std::string_view method, std::string_view path,
                 const std::optional<std::string>&, std::optional<std::string_view> prefer)
        -> std::expected<tidepost::server::serverdb::RawResponse, tidepost::api::http::ApiError> {
        require(!kit::refused_table_path(path), "a refused path is never forwarded");
        require(method == "GET" || method == "POST" || method == "PATCH" || method == "DELETE", "only the four methods");
        require(!prefer || prefer->find_first_of("\r\n") == std::string_view::npos, "no line break in Prefer");
        if (path.starts_with("error")) return std::unexpected(tidepost::api::http::ApiError(502, "tidepost 服务出错了，请稍后再试"));
        return tidepost::server::serverdb::RawResponse{404, std::nullopt, std::string(path)};
    };
    s.attachments = [](const auto&, const auto&, std::string_view) { return std::vector<json>{{{"filename", "a"}}}; };
    s.extract = [](const auto&, const auto&, const kit::Extraction& e, json input) -> std::expected<json, tidepost::api::http::ApiError> {
        return json{{"workflow", std::string(e.workflow)}, {"input", std::move(input)}};
    };
    s.preview = [](const auto&, const auto&, std::string_view id, const json& g) -> std::expected<json, tidepost::api::http::ApiError> {
        return json{{"email", std::string(id)}, {"guidance", g}};
    };
    s.zone_time = [](std::string_view zone, std::int64_t at) -> std::optional<kit::WallClock> {
        if (zone != "UTC") return std::nullopt;
        return kit::WallClock{1970 + at / 31'556'952'000, 1, 1, 0, 0, 0};
    };
    return s;
}

const kit::Host& host() {
    static const kit::Host h = [] {
        tidepost::core::state::AppState state;
        state.server_db = std::make_shared<tidepost::server::serverdb::ServerDb>("http://127.0.0.1:9/rest/v1");
        tidepost::account::remote::Credentials credentials{"token", {}};
        credentials.scope.team_id = "team-1";
        return kit::Host(state, credentials, doubles());
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rest = tidepost::fuzz::text(data, size);
    const auto op = tidepost::fuzz::first_line(rest);
    const auto reply = host().reply(op, rest);
    const auto value = json::parse(reply, nullptr, false);
    require(!value.is_discarded() && value.is_object() && value.size() == 1, "the reply is one object with one member");
    if (value.contains("error")) {
        const auto& e = value["error"];
        require(e.is_object() && e.size() == 3, "an error has message, code and status");
        require(e["message"].is_string(), "the message is a text");
        require(e["code"].is_string() || e["code"].is_null(), "the code is a text or null");
        require(e["status"].is_number_unsigned(), "the status is a number");
    } else {
        require(value.contains("ok"), "the reply holds \"ok\" or \"error\"");
    }
    return 0;
}
