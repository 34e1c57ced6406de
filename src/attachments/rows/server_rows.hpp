// The shared server row of an attachment (server table
// `email_attachments`), through which the desktops of a space divide the
// work: reading an e-mail's rows, finding a local attachment's row,
// creating it (a unique-key clash means another desktop has it), claiming
// it by a conditional update (a "processing" row is taken over after 600
// seconds), the round's writes on it, and the small writes on the local row
// that go with them.
#pragma once

#include "attachments/rows/context.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace tidepost::attachments {

// The columns every read of an e-mail's rows selects.
inline constexpr std::string_view kServerColumns =
    "id,filename,content_type,size_bytes,content_disposition,content_id,content_hash,extraction_status,"
    "analysis_status,analysis_summary,analysis_labels,analysis_risk_level,analysis_entities,analysis_reason,"
    "password_required,processing_attempts,scan_suspected,parsed_by,parser_id,parser_status,parser_error,"
    "parsed_at,password_memory_id,created_at,updated_at";

// A "processing" row updated less than this long ago is held elsewhere.
inline constexpr std::chrono::seconds kTakeover{600};

// The e-mail's rows in the caller's organisation, oldest first, at most 100.
std::expected<account::remote::Rows, api::http::ApiError> server_rows(const account::remote::Remote& remote,
                                                                      std::string_view email_id);

// The row of a local attachment: by its server id, else by fingerprint
// (the one with the same file name, else the oldest); none when neither.
const nlohmann::json* find_row(const Local& local, const account::remote::Rows& rows);

// Creates the row (already claimed by its creator: both states
// "processing", attempts 1). None when the server returned nothing or
// another desktop created it first.
std::expected<std::optional<nlohmann::json>, api::http::ApiError> register_row(const Work& work, const Local& local);

enum class Claim { Claimed, Held, Lost, NotClaimable };

// Claims `row` for `local` at `now` by a conditional update.
std::expected<Claim, api::http::ApiError> claim(const account::remote::Remote& remote, const nlohmann::json& row,
                                                const Local& local, std::chrono::system_clock::time_point now);

// The round's writes on a claimed row.
std::expected<void, api::http::ApiError> mark_extracted(const account::remote::Remote& remote, std::string_view id);
std::expected<void, api::http::ApiError> mark_password(const account::remote::Remote& remote, std::string_view id,
                                                       std::string_view reason);
std::expected<void, api::http::ApiError> mark_unreadable(const account::remote::Remote& remote, std::string_view id,
                                                         bool pdf);
// `message` is cut to its first 2000 characters.
std::expected<void, api::http::ApiError> mark_failed(const account::remote::Remote& remote, std::string_view id,
                                                     std::string_view message);

// The reason the round gives a locked PDF.
inline constexpr std::string_view kPasswordReason = "PDF 已加密，请输入密码后分析";

// Local writes.
// Records the row's id as the local row's server id when it differs.
core::db::Result<void> link(core::db::Conn& conn, Local& local, const nlohmann::json& row);
core::db::Result<void> set_processed(core::db::Conn& conn, std::string_view local_id);
core::db::Result<void> save_text(core::db::Conn& conn, std::string_view local_id, std::string_view text);

}  // namespace tidepost::attachments
