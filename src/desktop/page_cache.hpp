// The page cache: the last good answer of the page's GET requests, kept per
// owner key (signed-in e-mail "|" active space or "personal") so the page
// can show it at once while it refreshes. Only a cache: rows may go any time.
#pragma once

#include "core/db.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tidepost::desktop::page_cache {

struct Entry {
    std::string path;
    std::string group;
    std::uint16_t status = 0;
    std::string content_type;
    std::string body;
    std::int64_t at = 0;  // when the page sent the request, ms since the epoch
};

nlohmann::json to_json(const Entry& e);
// Nothing when a key is missing or of the wrong type.
std::optional<Entry> from_json(const nlohmann::json& j);

inline constexpr std::int64_t kTtlMs = 86'400'000;
inline constexpr std::uint64_t kPruneEvery = 50;
inline constexpr int kKeepRows = 2000;

// Successful writes since start; every 50th (the first included) prunes.
extern std::atomic<std::uint64_t> WRITES;

// The owner key, or nothing when nobody is signed in.
std::optional<std::string> owner(const core::state::AppState& s);

struct Context {
    core::db::Db db;
    std::optional<std::string> owner;
};
// The registered state's database and owner key; fails "正在启动，请稍候".
std::expected<Context, std::string> context(const core::state::Registry& reg);

// Fresh entry for (owner, path) or nothing; `now_ms` is the clock (tests).
core::db::Result<std::optional<Entry>> get(const core::db::Db& db, const std::string& owner, const std::string& path,
                                     std::optional<std::int64_t> now_ms = std::nullopt);
core::db::Result<void> put(const core::db::Db& db, const std::string& owner, const Entry& e,
                     std::optional<std::int64_t> now_ms = std::nullopt);
core::db::Result<void> remove(const core::db::Db& db, const std::string& owner, const std::string& path);

// The bodies of the four desktop commands; the error is the text the page shows.
using CommandResult = std::expected<nlohmann::json, std::string>;
CommandResult cmd_owner(const core::state::Registry& reg);
CommandResult cmd_get(const core::state::Registry& reg, const nlohmann::json& args);
CommandResult cmd_put(const core::state::Registry& reg, const nlohmann::json& args);
CommandResult cmd_remove(const core::state::Registry& reg, const nlohmann::json& args);

}  // namespace tidepost::desktop::page_cache
