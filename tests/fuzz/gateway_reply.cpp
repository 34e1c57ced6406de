// The readers of what the gateway answers: a workflow reply and a table API
// answer (the first byte picks the HTTP status, the rest is the body). Any
// body gives a value or the gateway's error; a value read nests no deeper
// than the JSON reader's limit, so copying, printing and the readers that
// walk it (the fault code, the server function unwrapping, member reads)
// stay within the stack.
#include "check.hpp"

#include "api/http.hpp"
#include "core/util.hpp"
#include "server/replies.hpp"
#include "server/serverdb.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

using tidepost::fuzz::require;
namespace util = tidepost::core::util;
namespace zentrel = tidepost::server::zentrel;
namespace serverdb = tidepost::server::serverdb;

namespace {

// The deepest nesting of `value`, counted without recursion.
std::size_t depth_of(const nlohmann::json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&value, 0}};
    while (!stack.empty()) {
        auto [v, d] = stack.back();
        stack.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) stack.emplace_back(&child, d + 1);
    }
    return deepest;
}

void use(const nlohmann::json& value) {
    require(depth_of(value) <= util::kMaxJsonDepth, "a value read nests within the limit");
    nlohmann::json copy = value;
    require(copy == value, "a value read copies");
    auto again = tidepost::api::http::read_json(util::json_text(copy));
    require(again.has_value(), "a value read, written out, reads back");
    (void)zentrel::gateway_fault(value);
    (void)serverdb::rpc_result(value, "check_ai_token_balance");
    (void)tidepost::api::http::text_member(value, "code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::array<std::uint16_t, 8> statuses = {200, 201, 204, 400, 401, 404, 500, 502};
    const auto status = statuses[data[0] % statuses.size()];
    auto body = tidepost::fuzz::text(data + 1, size - 1);

    auto reply = tidepost::server::replies::workflow_reply("fuzz", status, body);
    if (reply) use(*reply);
    else require(!reply.error().message.empty(), "a refused reply says why");

    auto answer = tidepost::server::replies::table_answer(status, body);
    if (answer) {
        require(status >= 200 && status <= 299, "only a 2xx answer gives a value");
        use(*answer);
    } else {
        require(answer.error().status != 0, "a refused answer keeps its status");
    }
    require(!reply || answer || !(status >= 200 && status <= 299) || serverdb::ServerDb::gateway_status(status, body) != status,
            "a 2xx body the workflow reader takes, the table reader takes");
    return 0;
}
