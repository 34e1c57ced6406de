/*
 * Picks labels for one stored e-mail, first by matching its subject against the label examples
 * and, without a match, by asking the classifier. decide_keys_with_cause narrows the catalogue to
 * enabled labels, and both ways choose among those. The text for the classifier comes from the
 * local database where it has any, otherwise from the server row. A failure comes back with a
 * cause that tells the caller whether to skip the e-mail or stop.
 */
#include "screening/reclassify/round/decide.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "screening/examples.hpp"
#include "screening/zul.hpp"

#include <nlohmann/json.hpp>

namespace tidepost::screening::reclassify::round {

using nlohmann::json;

namespace {

bool has_content(const std::optional<std::string>& text) {
    return text && !core::util::trim(*text).empty();
}

// The text the classifier reads: the stored body, else the stored preview,
// else the row's summary and preview.
std::string body_for(const core::state::AppState& state, const json& row, const std::string& id) {
    if (auto stored = stored_body(state, id)) {
        // Trimming only tests for content; the text itself goes on untrimmed. A blank body falls
        // through to the preview, and a blank preview to the row's own fields.
        if (has_content(stored->text)) return *stored->text;
        if (has_content(stored->preview)) return *stored->preview;
    }
    std::string out;
    for (const char* name : {"ai_summary", "body_preview"}) {
        auto text = api::http::text_or_empty(row, name);
        if (text.empty()) continue;
        if (!out.empty()) out += '\n';
        out += text;
    }
    return out;
}

}  // namespace

std::optional<StoredBody> stored_body(const core::state::AppState& state, std::string_view email_id) {
    auto conn = state.db.conn();
    if (!conn) return std::nullopt;
    auto st = conn->query("SELECT body_text, body_preview FROM email_messages WHERE id = ?1", email_id);
    if (!st) return std::nullopt;
    auto found = st->step();
    if (!found || !*found) return std::nullopt;
    return StoredBody{st->text_opt(0), st->text_opt(1)};
}

// The Chinese prefix counts only at the start of the text, the two codes anywhere in it. A text
// with none of them becomes Cause::NoResult and the round moves on, so rewording a failure text
// can change whether it pauses.
bool unavailable(std::string_view failure) {
    return failure.starts_with("调用失败") || failure.find("ZUL_UNAVAILABLE") != std::string_view::npos ||
           failure.find("ZUL_NOT_CONFIGURED") != std::string_view::npos;
}

std::expected<Decided, Undecided> decide_keys_with_cause(const core::state::AppState& state,
                                                     const account::remote::Remote& remote,
                                                     const labels::catalog::Catalog& catalog, const json& row) {
    labels::catalog::Catalog enabled;
    for (const auto& label : catalog)
        if (label.enabled) enabled.push_back(label);
    // The default cause is NoResult with no text, so a catalogue without enabled labels skips the
    // e-mail and does not pause the round.
    if (enabled.empty()) return std::unexpected(Undecided{});

    const auto subject = api::http::text_or_empty(row, "subject");
    if (auto keys = examples::exact_example_keys(subject, enabled); !keys.empty()) return keys;

    const auto id = api::http::text_or_empty(row, "id");
    const auto body = body_for(state, row, id);
    const auto request_id = zul::request_id(id, enabled);
    const auto sender = api::http::text_or_empty(row, "sender_address");
    zul::Input input{request_id, sender, subject, body, ""};
    auto got = zul::classify(state, input, enabled, remote.scope.profile_id);
    if (got) return Decided{got->key};
    core::logging::write("[ZUL] 邮件 {} 重分类没结果，保持原样：{}", id, got.error());
    return std::unexpected(Undecided{unavailable(got.error()) ? Cause::Unavailable : Cause::NoResult, got.error()});
}

}  // namespace tidepost::screening::reclassify::round
