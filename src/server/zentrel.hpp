// The client of the product's gateway ("Zentrel"): reads the gateway
// settings once at start-up (environment, "zentrel.json" in the data folder,
// built-in defaults), derives the workflow, table API and change-stream
// addresses, and performs workflow calls (one POST of JSON, one JSON answer).
// It holds no sign-in state: callers pass the access token of each call.
// Also here: reading gateway fault codes out of JSON answers, and the update
// feed address.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::server::net { class Agent; }

namespace tidepost::server::zentrel {

// "Tidepost-Desktop/0.1.9 (Linux)": the running version (core::version) and
// the running platform's name.
const std::string& user_agent();

// The contents of "zentrel.json"; every member optional.
struct Config {
    std::optional<std::string> gateway_url;
    std::optional<std::string> gateway_project;
    std::optional<std::string> update_url;
    std::optional<std::string> update_channel;
    std::optional<bool> desktop_screening;
    std::optional<std::int64_t> works_backfill_days;
};

// Reads "zentrel.json" in `data_dir`. A missing or unreadable file, text that
// is not one JSON object, or a member of the wrong type gives an empty Config.
Config read_config(const std::filesystem::path& data_dir);

// One setting: the environment variable when set (even blank, which then
// hides the file's value), else the file's value; trimmed; empty = absent.
std::optional<std::string> picker(const char* env_name, const std::optional<std::string>& file_value);

// A fault the gateway reports in a JSON answer's "code".
struct GatewayFault {
    enum class Kind { SessionInvalid, Unavailable };
    Kind kind;
    std::uint32_t code;
    bool session_invalid() const { return kind == Kind::SessionInvalid; }
    bool operator==(const GatewayFault&) const = default;
};

// The fault in `value`'s "code" (a five-digit text or a whole number 10000..99999):
// 40110 and 40111 are SessionInvalid, every other code Unavailable; none otherwise.
std::optional<GatewayFault> gateway_fault(const nlohmann::json& value);

// One workflow answer, whatever its HTTP status.
struct Reply {
    std::uint16_t status = 0;
    std::optional<std::uint64_t> retry_after;  // seconds
    nlohmann::json body;
    std::chrono::milliseconds elapsed{0};

    // The body's "error" when a text, else its "code" when a text, else none.
    std::optional<std::string> error_code() const;
};

// A failed workflow call: our text and the HTTP client's message behind it.
struct Error {
    std::string message;
    std::string cause;
    std::string text() const;  // "message：cause"
};

class Zentrel {
public:
    // The client from the settings of `data_dir`, or null after logging why
    // when the gateway origin or project is unusable.
    static std::shared_ptr<Zentrel> load(const std::filesystem::path& data_dir);

    // A client for `origin` ("http[s]://host[:port]", trailing "/" removed)
    // and `project`; no screening override, 30 backfill days.
    Zentrel(std::string_view origin, std::string_view project);
    ~Zentrel();
    Zentrel(const Zentrel&) = delete;
    Zentrel& operator=(const Zentrel&) = delete;

    const std::string& workflow_base() const { return workflow_base_; }  // {origin}/workflow/{project}
    const std::string& table_base() const { return table_base_; }        // {origin}/api/v1/{project}
    const std::string& events_url() const { return events_url_; }        // {origin}/events/tidepost-my-changes
    std::optional<bool> desktop_screening() const { return desktop_screening_; }
    int works_backfill_days() const { return works_backfill_days_; }

    // One POST of `body` to the workflow `name`; never retried. Any HTTP
    // status with a JSON body is a Reply; failures are a request that could
    // not be sent or answered, an unreadable or oversized body, and a body
    // that is not JSON.
    std::expected<Reply, Error> send(std::string_view name, const nlohmann::json& body,
                                     std::optional<std::string_view> token = std::nullopt) const;

private:
    std::string workflow_base_;
    std::string table_base_;
    std::string events_url_;
    std::optional<bool> desktop_screening_;
    int works_backfill_days_ = 30;
    std::unique_ptr<server::net::Agent> agent_;
};

// Works backfill days from a setting's text: digits with an optional "-",
// clamped to 1..90; absent or malformed gives 30.
int backfill_days(const std::optional<std::string>& text);

// The update feed address "{base}/{channel}/{{target}}-{{arch}}.json", or
// none (logged) when the base address is not https.
std::optional<std::string> update_endpoint(const std::filesystem::path& data_dir);

}  // namespace tidepost::server::zentrel
