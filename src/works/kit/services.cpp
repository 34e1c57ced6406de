// The program's own services behind the kit host: the table API client,
// the attachment texts, the extraction workflows over the e-mail's local
// body, the screening preview and the zone database (`zones.cpp`). Kept
// apart from the host so the host builds without the layers above it.
#include "works/kit/host.hpp"

#include "account/ai.hpp"
#include "attachments/texts/texts.hpp"
#include "guidance/content/content.hpp"
#include "mail/emails.hpp"
#include "screening/preview.hpp"
#include "server/serverdb.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::works::kit {

using api::http::ApiError;
using nlohmann::json;

namespace {

// Empty text counts as blank too, as the search then finds no character at all.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Runs one extraction in a fixed order: gateway check, e-mail made local, stored texts read into
// the input, workflow called. Each failure before the call ends the run with its own error.
std::expected<json, ApiError> extract(const core::state::AppState& state, const account::remote::Remote& remote,
                                      const Extraction& run, json input) {
    // Checked first, so without a gateway no mail is brought over; the dereference at the end
    // relies on it.
    if (!state.gateway) return std::unexpected(account::ai::error("AI_SERVICE_UNAVAILABLE"));
    if (auto local = mail::emails::ensure_local(state, run.email_id); !local) return std::unexpected(local.error());
    // Declared outside the block so the texts outlive the connection and statement, which both end
    // before the workflow is called.
    std::optional<std::string> body, preview;
    {
        auto conn = state.db.conn();
        if (!conn) return std::unexpected(ApiError::from_db(conn.error()));
        auto st = conn->query("SELECT body_text, body_preview FROM email_messages WHERE id = ?1", run.email_id);
        if (!st) return std::unexpected(ApiError::from_db(st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(ApiError::from_db(row.error()));
        // Without a row both texts stay unset and the input keeps the body it came with.
        if (*row) {
            body = st->text_opt(0);
            preview = st->text_opt(1);
        }
    }
    if (input.is_object() && input.contains("email") && input["email"].is_object()) {
        auto& email = input["email"];
        // The stored body replaces the one sent, but a blank one never overwrites it.
        if (body && !blank(*body)) email["body_text"] = *body;
        // The preview works the other way round: a value sent by the caller wins, the stored one
        // only fills a gap, and with neither the key is still set, to null.
        if (!email.contains("body_preview") || email["body_preview"].is_null()) {
            email["body_preview"] = preview ? json(*preview) : json();
        }
    }
    account::ai::Invocation inv;
    inv.resource_id = run.email_id;
    inv.team_id = run.team_id;
    inv.mode = run.mode;
    inv.resource_type = "email";
    return account::ai::invoke_with(*state.gateway, remote, account::ai::Feature{run.workflow, run.feature_key}, inv,
                                    input, std::nullopt);
}

}  // namespace

Services program_services() {
    Services s;
    s.table = [](const account::remote::Remote& remote, std::string_view method, std::string_view path,
                 const std::optional<std::string>& body, std::optional<std::string_view> prefer) {
        auto answer = remote.db->raw(remote.token, method, path, body, prefer);
        // Both returns spell out the full type because a lambda's deduced return type must be the
        // same in each.
        if (!answer) return std::expected<server::serverdb::RawResponse, ApiError>(
            std::unexpected(account::remote::db_error(std::move(answer.error()))));
        return std::expected<server::serverdb::RawResponse, ApiError>(std::move(*answer));
    };
    s.attachments = [](const core::state::AppState& state, const account::remote::Remote& remote,
                       std::string_view email_id) { return attachments::texts::screening_texts(state, remote, email_id); };
    s.extract = extract;
    s.preview = [](const core::state::AppState& state, const account::remote::Remote& remote, std::string_view email_id,
                   const json& guidance) {
        // JSON null becomes a null pointer; otherwise `content` lives on this frame, so the
        // pointer is valid only until the call returns.
        if (guidance.is_null()) return screening::preview::preview_one(state, remote, email_id, nullptr);
        const auto content = guidance::content::read_content(guidance);
        return screening::preview::preview_one(state, remote, email_id, &content);
    };
    s.zone_time = zone_time;
    return s;
}

}  // namespace tidepost::works::kit
