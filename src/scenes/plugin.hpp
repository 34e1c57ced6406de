// The local API answers about one custom plug-in: reading it
// (GET /api/user-scenes/{id}) and trying a definition on the space's recent
// mail (POST /api/user-scenes/{id}/preview). Both pass the plug-in entry
// gate first and check the id's form before any server request.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace tidepost::scenes::plugin {

// 200 {"item": the plug-in's reply shape}; 404 "插件不存在" for an id that
// is not a UUID, an unknown plug-in or one the caller may not see.
api::http::Result get(const core::state::AppState& state, std::string_view id);

// 200 {"count", "samples"}: which of the space's e-mails of the last 30 days
// (the newest 400, deleted ones left out) the body's "definition" (else the
// stored one) recognises, with the first 8 as samples. Nothing is written
// and no model is asked. 400 with the validator's text for a definition
// that does not validate; 400 "请求格式不对" for a body over 1 MiB, before
// it is read; 404 "插件不存在" as for `get`.
api::http::Result preview(const core::state::AppState& state, std::string_view id, const api::http::Req& req);

// The largest request body a plug-in route reads.
inline constexpr std::size_t kMaxBody = 1 << 20;
// How far back, and how many e-mails, the preview reads.
inline constexpr int kPreviewDays = 30;
inline constexpr std::uint64_t kPreviewRows = 400;
inline constexpr std::size_t kPreviewSamples = 8;

// The body of a plug-in request as JSON: none when it is over kMaxBody
// (the caller answers the malformed-body error); an object without members
// when it is empty, not JSON or not an object.
std::optional<nlohmann::json> body_object(const api::http::Req& req);

}  // namespace tidepost::scenes::plugin
