// The desktop side of the script kit's bridge: the host of one kit call
// (the application state, a copy of the caller's access token and scope)
// and `Host::reply`, which answers each `__host(op, json)` of the script
// with one JSON object, {"ok": value} or {"error": {"message", "code",
// "status"}}. The operations are "log", "uuid", "hash", "tz", "fetch" (the
// table API under the kit's sentinel address, with the user's token; a list
// of requests, which the script started together, is sent at once and
// answered by a list of replies),
// "attachments", "extract" (the three AI extraction workflows) and
// "previewScreening". The services that live above the kit in the build
// (screening preview, attachment texts, extraction, the zone database) are
// reached through functions the host is handed, so the host builds and is
// fuzzed on its own.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::server::serverdb { struct RawResponse; }

namespace tidepost::works::kit {

// The fixed address the kit's table client is configured with; never
// resolved by anyone. The host forwards only requests below it.
inline constexpr std::string_view kSentinelBase = "https://kit-tables.tidepost.invalid/db";
// The placeholder key the kit's table client sends; the host ignores it.
inline constexpr std::string_view kPlaceholderKey = "tidepost-kit-placeholder-key";

// The most table requests one "fetch" takes at once.
inline constexpr std::size_t kFetchList = 32;

// Wall-clock time [year, month, day, hour, minute, second].
using WallClock = std::array<std::int64_t, 6>;

// What one extraction runs: the workflow with its feature key, the e-mail
// and team it is about, the mode and the input the kit sent.
struct Extraction {
    std::string_view workflow;
    std::string_view feature_key;
    std::string email_id;
    std::string team_id;
    std::string mode;  // "preview" or "execute"
};

// The services the host reaches above itself. `program_services` gives the
// program's own; tests and the fuzz targets may hand others.
struct Services {
    using Json = nlohmann::json;
    using Remote = account::remote::Remote;
    using State = core::state::AppState;
    // The table API pass-through (method, path with query, body, Prefer);
    // a failure is the page's text of it (`account::remote::db_error`).
    std::function<std::expected<server::serverdb::RawResponse, api::http::ApiError>(
        const Remote&, std::string_view method, std::string_view path, const std::optional<std::string>& body,
        std::optional<std::string_view> prefer)>
        table;
    // The attachment texts of an e-mail (never fails).
    std::function<std::vector<Json>(const State&, const Remote&, std::string_view email_id)> attachments;
    // One extraction run after the host has checked its kind: without a
    // gateway client the AI service's unavailability, else makes the mail
    // local, reads its local body into the input and calls the workflow.
    std::function<std::expected<Json, api::http::ApiError>(const State&, const Remote&, const Extraction&, Json input)>
        extract;
    // The screening preview of an e-mail under a guidance content (null: none).
    std::function<std::expected<Json, api::http::ApiError>(const State&, const Remote&, std::string_view email_id,
                                                           const Json& guidance)>
        preview;
    // The wall-clock time of an instant (whole milliseconds since the epoch,
    // within the calendar's range) in the zone of exactly that name, or none
    // for a name that is not in the zone list.
    std::function<std::optional<WallClock>(std::string_view zone, std::int64_t at_ms)> zone_time;
};

// The program's own services (the table API client, the attachment texts,
// the extraction workflows, the screening preview and the zone database).
Services program_services();

// The program's zone lookup (`Services::zone_time`): the system's zone
// database, names in its list only, matched exactly.
std::optional<WallClock> zone_time(std::string_view zone, std::int64_t at_ms);

class Host {
public:
    Host(core::state::AppState state, account::remote::Credentials credentials, Services services);

    // Answers one host call; never fails (failures become the error form).
    std::string reply(std::string_view op, std::string_view json) const;

    // The error form of the reply for `e`.
    static std::string error_reply(const api::http::ApiError& e);

    const core::state::AppState& state() const { return state_; }
    const account::remote::Credentials& credentials() const { return credentials_; }

private:
    // One "fetch": its checks, then the table API pass-through.
    std::expected<nlohmann::json, api::http::ApiError> fetch(const account::remote::Remote& remote,
                                                             const nlohmann::json& args) const;

    core::state::AppState state_;
    account::remote::Credentials credentials_;
    Services services_;
};

// The SHA-256 digest of `text`'s bytes: "base64" with padding, "base64url"
// without, any other encoding 64 lower-case hex digits. An algorithm other
// than exactly "sha256" is refused (400 "桌面端不支持 …").
std::expected<nlohmann::json, api::http::ApiError> hash(std::string_view algorithm, std::string_view text,
                                                        std::string_view encoding);

// Why the rest of a kit table URL (below the sentinel base and "/") may not
// be forwarded, or none when it may: an empty path, a dot segment, "//"
// (a leading "/" included), "\", "@", an encoded dot, slash or backslash
// before "?", and "#" or a control character anywhere.
std::optional<std::string_view> refused_table_path(std::string_view rest);

}  // namespace tidepost::works::kit
