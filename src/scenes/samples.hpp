// Sample mail of custom plug-ins: the picker with which the plug-in editor
// lists the space's mail (recent mail, a text search, or the mail of one
// label) and resolves the e-mails already chosen; the reading of a drafting
// request's chosen e-mails and typed senders; the recording of the chosen
// samples in a definition ("senders" and "sampleEmailIds"); and the label
// samples the prompt drafting hands to the model.
//
// Reads only, through the caller's server access, every read bounded: 40
// rows of recent or searched mail, 50 feed rows of a label of which at most
// 10 are used, 10 chosen e-mails, one body query, bodies cut to 800
// characters.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::scenes::samples {

using Remote = account::remote::Remote;
template <class T>
using Read = std::expected<T, api::http::ApiError>;

// What a drafting request names: the first 10 text elements of "emailIds"
// and the first 200 of "senderAddresses" (none when a member is absent or
// not an array). Nothing is checked here.
struct SampleRequest {
    std::vector<std::string> email_ids;
    std::vector<std::string> sender_addresses;
};
SampleRequest sample_request(const nlohmann::json& body);

// The space's e-mails (not deleted) among `ids`, with "id", "subject",
// "sender_address", "sender_name", "body_text", "body_preview" and
// "team_id"; ids that are not UUIDs are skipped, and none left reads
// nothing. At most 10 rows, in the server's order.
Read<std::vector<nlohmann::json>> sample_emails(const Remote& remote, const std::vector<std::string>& ids);

// `definition` with "senders" (the sample rows' senders, then the typed
// ones, as the definition keeps sample senders) and "sampleEmailIds" (the
// rows' text ids, in order) replacing whatever was there; anything but an
// object is returned unchanged.
nlohmann::json with_samples(nlohmann::json definition, const std::vector<nlohmann::json>& rows,
                            const std::vector<std::string>& typed_senders);

// The label of `catalog` with exactly this key that `profile_id` may see
// (visibility "everyone", or listed among its members); none otherwise.
const labels::catalog::Label* visible_label(const labels::catalog::Catalog& catalog, std::string_view key,
                                            std::string_view profile_id);

// At most 10 rows of the mail workflow feed that carry the label `key`
// ("email_id", "subject", "sender_name", "sender_address", "received_at",
// "ai_labels"), newest first, rows hidden from the caller by a members-only
// label dropped before the 10 are taken. The key is used in a "like"
// pattern with "%", "\" and "," removed; its "_" stays the server's
// one-character wildcard, so "c_a" also finds mail labelled "cxa" (label
// keys are "c_" and letters and digits, so that never meets a real key).
Read<std::vector<nlohmann::json>> classified_rows(const Remote& remote, const labels::catalog::Catalog& catalog,
                                                  std::string_view key);

// The same mail as the model reads it: {"subject", "sender" ("name
// <address>", or the address alone), "receivedAt", "body"} with the body
// (text body, else preview) cut to 800 characters; the bodies are read in
// one query, and no feed row reads nothing more.
Read<std::vector<nlohmann::json>> classified_samples(const Remote& remote, const labels::catalog::Catalog& catalog,
                                                     std::string_view key);

// GET /api/user-scenes/samples ("q", "ids", "labelKey"): 200 {"days",
// "items", "picked"}. The mail of a label the caller may see when
// "labelKey" is given (404 "这个分类不存在或你看不到" otherwise), else the
// search for "q", else the 40 newest e-mails; "picked" the chosen e-mails
// of the space. Each item says whether it is older than the works backfill
// window ("old"), which an unreadable time is too.
api::http::Result samples(const core::state::AppState& state, const api::http::Req& req);

// One offered e-mail {"id", "subject", "senderName", "senderAddress",
// "receivedAt", "old"}; `id_column` is "id" for e-mail rows and "email_id"
// for feed rows. "old": received strictly before `window_start`, or no
// readable RFC 3339 "received_at".
nlohmann::json sample_item(const nlohmann::json& row, const char* id_column,
                           std::chrono::system_clock::time_point window_start);

// The search text of "q": lower case, without "%", "_" and "\", trimmed,
// at most 80 characters.
std::string search_text(std::string_view q);
// The chosen ids of "ids": the comma-separated parts that are exactly a
// hyphenated UUID (no trimming), the first 10.
std::vector<std::string> chosen_ids(std::string_view ids);

inline constexpr std::size_t kMaxSampleIds = 10;
inline constexpr std::size_t kBodyChars = 800;

}  // namespace tidepost::scenes::samples
