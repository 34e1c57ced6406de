// The script kit through the real engine: the probe bundle's shims and
// table client called with fuzzed JSON arguments, over a table API double
// whose answers the input picks too. Every call ends within its limits
// with a JSON value or a non-empty error text, and frees every engine value
// (the engine's assertions are on).
// Input: byte 0 picks the entry, byte 1 the table answer, the rest is the
// JSON array of arguments (any other text is passed as one text argument).
#include "check.hpp"

#include "api/timing.hpp"
#include "core/util.hpp"
#include "server/serverdb.hpp"
#include "works/kit/call.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace tidepost::fuzz::generated {
extern const char kProbe[];
extern const std::size_t kProbe_size;
}  // namespace tidepost::fuzz::generated

using tidepost::fuzz::require;
namespace kit = tidepost::works::kit;
using nlohmann::json;

namespace {

constexpr const char* kEntries[] = {"table", "tables", "tableIn", "hash", "uuid", "scene", "logText"};

struct Answer {
    std::uint16_t status;
    const char* body;
};
constexpr Answer kAnswers[] = {
    {200, "[]"},
    {200, R"([{"id":"a","due_at":null,"n":2},{"id":"b","due_at":"2025-01-01","n":true},{"id":"c","n":"x"}])"},
    {200, R"({"data":null})"},
    {200, R"({"data":{"id":"w"}})"},
    {200, ""},
    {200, "{broken"},
    {400, R"({"code":"42703","message":"column works.x does not exist"})"},
    {404, R"({"code":"PGRST205","message":"schema_missing"})"},
    {409, "duplicate key value violates unique constraint"},
    {204, "5"},
};

kit::Host make_host(std::uint8_t answer) {
    tidepost::core::state::AppState state;
    state.server_db = std::make_shared<tidepost::server::serverdb::ServerDb>("http://127.0.0.1:9/rest/v1");
    tidepost::account::remote::Credentials credentials{"token", {}};
    credentials.scope.team_id = "team-1";
    kit::Services s;
    const Answer a = kAnswers[answer % std::size(kAnswers)];
    s.table = [a](const auto&, std::string_view, std::string_view path, const std::optional<std::string>&,
                  std::optional<std::string_view>) -> std::expected<tidepost::server::serverdb::RawResponse, tidepost::api::http::ApiError> {
        require(!kit::refused_table_path(path), "a refused path is never forwarded");
        return tidepost::server::serverdb::RawResponse{a.status, "0-0/1", a.body};
    };
    s.extract = [](const auto&, const auto&, const kit::Extraction&, json input) -> std::expected<json, tidepost::api::http::ApiError> {
        return input;
    };
    s.attachments = [](const auto&, const auto&, std::string_view) { return std::vector<json>{}; };
    s.preview = [](const auto&, const auto&, std::string_view, const json& g) -> std::expected<json, tidepost::api::http::ApiError> {
        return g;
    };
    s.zone_time = [](std::string_view zone, std::int64_t) -> std::optional<kit::WallClock> {
        if (zone != "UTC") return std::nullopt;
        return kit::WallClock{1970, 1, 1, 0, 0, 0};
    };
    return kit::Host(state, credentials, s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const char* entry = kEntries[data[0] % std::size(kEntries)];
    const auto rest = tidepost::fuzz::text(data + 2, size - 2);
    std::vector<json> args;
    auto parsed = json::parse(rest, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_array() && tidepost::core::util::json_depth_within(rest)) {
        for (auto& a : parsed) args.push_back(std::move(a));
    } else {
        args.push_back(json(std::string(rest)));
    }
    kit::Limits limits;
    limits.memory = 64u << 20;
    limits.run_time = std::chrono::seconds(5);
    tidepost::api::timing::Steps steps(entry, false);
    const std::string_view probe(tidepost::fuzz::generated::kProbe, tidepost::fuzz::generated::kProbe_size);
    auto out = kit::call_script(make_host(data[1]), probe, entry, args, limits, steps);
    require(out.has_value() || !out.error().empty(), "a failed call says why");
    return 0;
}
