// Reading what the gateway answers: the body of a workflow reply and of a
// table API answer becomes a JSON value, or the gateway's error. Both go
// through the program's one JSON reader (api::http::read_json), so a value
// nested deeper than it takes is refused before anything copies, prints or
// walks it, and the call it answers fails alone.
#pragma once

#include "server/serverdb.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

namespace tidepost::server::replies {

// The value of the reply of workflow `name` with `status` and `body`. Text
// that is not JSON (an empty body included) fails with "Zentrel 工作流 {name}
// 返回 HTTP {status}，内容不是 JSON：" and its first 200 characters; a value
// nested too deep with "…，内容嵌套太深（超过 64 层）".
std::expected<nlohmann::json, server::zentrel::Error> workflow_reply(std::string_view name, std::uint16_t status,
                                                                     std::string_view body);

// The value of a table API answer with `status` and `body`: null for an
// empty or blank 2xx body. A status that ServerDb::gateway_status makes
// other than 2xx fails with that status and the body as detail; a 2xx body
// that is not JSON fails with "返回的不是 JSON：" and its first 200
// characters, one nested too deep with "返回的 JSON 嵌套太深（超过 64 层）",
// both with the status (which callers answer as the gateway's fault).
std::expected<nlohmann::json, server::serverdb::DbError> table_answer(std::uint16_t status, std::string_view body);

}  // namespace tidepost::server::replies
