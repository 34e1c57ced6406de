// The script kit through the real engine: the probe bundle's shims and
// table client called with fuzzed JSON arguments, over a table API double
// whose answers the input picks too. Every call ends within its limits
// with a JSON value or a non-empty error text, and frees every engine value
// (the engine's assertions are on).
// Input: byte 0 picks the entry, byte 1 the table answer, the rest is the
// JSON array of arguments (any other text is passed as one text argument).
// The last entry, presentUserSceneWorks, reads the rest as [definition,
// rows]: the table double serves one switched-on plug-in of the space with
// that stored definition, and the answer must hold one element per row,
// each null or a presentation within its lengths. The entry runClaimedJob
// takes the first argument as a job row (rows come from other desktops and
// the server) and must end with one of its four outcomes or an error text.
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

constexpr const char* kEntries[] = {"table", "tables", "tableIn", "hash", "uuid", "scene", "logText",
                                    "presentUserSceneWorks", "runClaimedJob"};
constexpr const char* kScene = "00000000-0000-4000-8000-000000000001";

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

// The plug-in tables of one switched-on plug-in whose stored definition is `definition`.
std::optional<tidepost::server::serverdb::RawResponse> plugin_table(std::string_view path, const json& definition) {
    auto answer = [](const json& rows) {
        return tidepost::server::serverdb::RawResponse{200, "0-0/1", tidepost::core::util::json_text(rows)};
    };
    if (path.starts_with("team_user_scene_enables") || path.starts_with("organization_user_scene_enables"))
        return answer(json::array({{{"scene_id", kScene}, {"enabled", true}, {"version_id", nullptr}}}));
    if (path.starts_with("user_scenes"))
        return answer(json::array({{{"id", kScene}, {"organization_id", "org-1"}, {"team_id", "team-1"},
                                    {"name", "P"}, {"definition_json", definition}, {"public_version_id", nullptr}}}));
    if (path.starts_with("user_scene_versions")) return answer(json::array());
    return std::nullopt;
}

bool text_within(const json& v, std::size_t units) {
    return v.is_string() && tidepost::core::util::utf16_length(v.get_ref<const std::string&>()) <= units;
}

void check_presentation(const json& out, std::size_t rows) {
    require(out.is_array() && out.size() == rows, "one element per row");
    for (const auto& p : out) {
        if (p.is_null()) continue;
        require(p.is_object(), "an element is null or an object");
        require(text_within(p["title"], 200) && !p["title"].get_ref<const std::string&>().empty(), "a title of 1..200");
        require(p["nextStep"].is_null() || text_within(p["nextStep"], 500), "a next step of at most 500");
        require(p["doneLabel"].is_null() || text_within(p["doneLabel"], 500), "a done label of at most 500");
        require(p["facts"].is_array() && p["facts"].size() <= 30, "at most 30 facts");
        for (const auto& f : p["facts"])
            for (const char* part : {"field", "label", "value"}) require(text_within(f[part], 200), "fact texts of at most 200");
        require(p["highlight"].is_array(), "a highlight list");
    }
}

kit::Host make_host(std::uint8_t answer, const json* definition = nullptr) {
    tidepost::core::state::AppState state;
    state.server_db = std::make_shared<tidepost::server::serverdb::ServerDb>("http://127.0.0.1:9/rest/v1");
    tidepost::account::remote::Credentials credentials{"token", {}};
    credentials.scope.team_id = "team-1";
    kit::Services s;
    const Answer a = kAnswers[answer % std::size(kAnswers)];
    std::optional<json> plugin;
    if (definition) plugin = *definition;
    s.table = [a, plugin](const auto&, std::string_view, std::string_view path, const std::optional<std::string>&,
                  std::optional<std::string_view>) -> std::expected<tidepost::server::serverdb::RawResponse, tidepost::api::http::ApiError> {
        require(!kit::refused_table_path(path), "a refused path is never forwarded");
        if (plugin)
            if (auto rows = plugin_table(path, *plugin)) return *rows;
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
    if (std::string_view(entry) == "presentUserSceneWorks") {
        // [definition, rows]: the plug-in's stored definition and the works to present
        const json definition = args.empty() ? json() : args[0];
        json rows = args.size() > 1 && args[1].is_array() ? args[1] : json::array();
        for (auto& r : rows)
            if (r.is_object() && !r.contains("app_id")) r["app_id"] = std::string("us:") + kScene;
        auto out = kit::call_script(make_host(data[1], &definition), probe, entry,
                                    {json("org-1"), rows, json("zh"), json(0), json("team-1")}, limits, steps);
        require(out.has_value(), "a stored definition never fails the presentation");
        check_presentation(*out, rows.size());
        return 0;
    }
    if (std::string_view(entry) == "runClaimedJob") {
        const json job = args.empty() ? json() : args[0];
        auto out = kit::call_script(make_host(data[1]), probe, entry, {job, json("desktop-fuzz")}, limits, steps);
        if (!out) {
            require(!out.error().empty(), "a failed run says why");
            return 0;
        }
        const auto& outcome = out->is_object() && out->contains("outcome") ? (*out)["outcome"] : json();
        require(outcome == "completed" || outcome == "skipped" || outcome == "requeued" || outcome == "failed",
                "a run ends with one of the four outcomes");
        return 0;
    }
    auto out = kit::call_script(make_host(data[1]), probe, entry, args, limits, steps);
    require(out.has_value() || !out.error().empty(), "a failed call says why");
    return 0;
}
