// The routes of one e-mail's attachments: the attachment a route names
// (the e-mail in the caller's space, its local row, its content and its
// shared server row), the list the page shows under the mail, opening a
// locked PDF with a typed password, and handing an attachment to AI vision
// again. The slow AI work they start runs in the background jobs.
#pragma once

#include "api/http.hpp"
#include "attachments/rows/context.hpp"
#include "core/state.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// The attachment a route names, loaded for the work it starts: the e-mail
// in the caller's space, its local attachment row (found by the local id,
// the recorded server id or the matching server row's id), the decoded
// content of that attachment and its shared server row, if there is one.
namespace tidepost::attachments {

struct Target {
    Work work;
    Local local;
    std::string bytes;
    std::optional<nlohmann::json> row;  // none when the attachment has no server row yet
};

inline constexpr std::string_view kNotFound = "附件不存在或无权访问";
inline constexpr std::string_view kNotStored = "附件内容没有保存在这台电脑上";

// The columns of the server e-mail every attachment operation reads.
inline constexpr std::string_view kEmailColumns = "id,organization_id,team_id,mailbox_id,subject,sender_address";

// Loads the attachment `attachment_id` of the e-mail `email_id` for the
// caller `remote`: 503 without a gateway client, 404 for an e-mail outside
// the caller's space or an attachment it does not have (inline parts
// included), 410 when the stored message lacks the part.
std::expected<Target, api::http::ApiError> load_target(const core::state::AppState& state,
                                                       const account::remote::Remote& remote, std::string_view email_id,
                                                       std::string_view attachment_id);

}  // namespace tidepost::attachments

// The attachment list of one e-mail as the page shows it under the mail:
// one item per non-inline local attachment, in part order, completed with
// the reading and analysis state the space shares on the attachment's
// server row. Without the server the list still answers, from the local
// rows alone.
namespace tidepost::attachments {

// One item: the local row's facts, the server row's state when it has one.
nlohmann::json list_item(const Local& local, const nlohmann::json* row);

// GET /api/emails/{id}/attachments: {"attachments": [...]}.
api::http::Result list(const core::state::AppState& state, std::string_view email_id);

}  // namespace tidepost::attachments

// Opening a locked attachment with the password the user typed: the file
// read again with it, its text stored here and its server row settled,
// the password remembered for the space when asked, and the analysis of
// the text left to a background job (which, once a password was
// remembered, also tries it on the space's other attachments waiting for
// one). A wrong password marks the row as
// waiting for one again, unless the row was read already: finished work
// is never undone by a typing mistake.
namespace tidepost::attachments {

inline constexpr std::size_t kMaxPassword = 200;
inline constexpr std::string_view kWrongPassword = "PDF 密码不正确，请重新输入";

// POST /api/emails/{id}/attachments {"attachmentId", "password", "remember",
// "rememberKeyword", "rememberScope"}: {"queued", "remember"}.
api::http::Result unlock(const core::state::AppState& state, std::string_view email_id, const api::http::Req& req);

}  // namespace tidepost::attachments

// Handing one attachment to AI vision again, from the attachment list:
// refused for attachments vision never had, is having, or already read;
// the earlier vision record cleared by a conditional update (the claim:
// of two retries only one gets past it), the gate asked with force (past
// the per-mail cap, never the daily limit), the record put back when the
// gate skips, the day's count kept right by an event, an audit record in
// every outcome, and the run itself left to a background job. A record
// still "queued" ten minutes after it was queued belongs to a run that
// ended without a word (the program quit, a write failed): every AI call
// ends within two minutes, so it is retried like a failed run.
namespace tidepost::attachments {

// A "queued" vision record older than this counts as a failed run.
inline constexpr std::chrono::minutes kQueuedStale{10};

// POST /api/emails/{id}/attachments/{attachmentId}/vision:
// {"success", "queued", "message"}.
api::http::Result retry_vision(const core::state::AppState& state, std::string_view email_id,
                               std::string_view attachment_id);

}  // namespace tidepost::attachments
