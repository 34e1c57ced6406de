/*
 * Carries one AI call through a fixed line of steps: find the organisation that pays, check its
 * balance, build the envelope, send it, and read the reply. invoke_with drives these steps, and an
 * earlier failure ends the call before the gateway is reached. The request id is a hash of the
 * canonical JSON text unless the caller brings an id. Failures found by this code end as one of
 * the codes in the error table, while failures of the team and balance lookups pass through
 * unchanged. A feature may then run the error through api_copy to swap in text for the user's
 * language.
 */
#include "account/ai.hpp"

#include "account/remote.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "server/serverdb.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace tidepost::account::ai {

namespace {

// The first row of the table built from this type doubles as the fallback for unknown codes, so
// the order of the rows matters there.
struct CodeRow {
    std::string_view code;
    std::uint16_t status;
    std::string_view text;
};

// The AI error table: status and default text of each code.
constexpr std::array<CodeRow, 10> kErrors = {{
    {"AI_SERVICE_UNAVAILABLE", 503, "AI 服务暂时不可用，请稍后再试"},
    {"AI_TOKEN_EXHAUSTED", 402, "AI 积分已用完，请联系管理员购买或升级套餐"},
    {"AI_REQUEST_IN_PROGRESS", 409, "AI 请求正在处理中，请稍后再试"},
    {"AI_REQUEST_CONFLICT", 409, "AI 请求状态冲突，请刷新后重试"},
    {"AI_REQUEST_INVALID", 400, "AI 请求参数不正确，请刷新后重试"},
    {"AI_RESULT_INVALID", 502, "AI 服务返回结果无效，请稍后再试"},
    {"AI_TIMEOUT_UNCERTAIN", 504, "AI 服务响应超时，请稍后查询处理结果"},
    {"AI_TIMEOUT", 504, "AI 服务响应超时，请稍后再试"},
    {"AI_RATE_LIMITED", 429, "AI 服务繁忙，请稍后再试"},
    {"AI_FORBIDDEN", 403, "你不能使用这个账户的 AI 功能"},
}};

// Both tables cover the same ten codes. A code added to the error table alone would keep its
// original message in api_copy, whatever the language.
struct CopyRow {
    std::string_view code;
    std::string_view zh;
    std::string_view en;
};

// The texts shown by features that answer in the user's language; several
// differ from the error table on purpose (they name what the user can do).
constexpr std::array<CopyRow, 10> kCopy = {{
    {"AI_TOKEN_EXHAUSTED", "AI Token 已用完，请联系管理员购买流量包",
     "AI tokens are used up. Ask an admin to buy a token pack"},
    {"AI_SERVICE_UNAVAILABLE", "AI 服务暂时不可用，请稍后再试", "AI is temporarily unavailable. Try again later"},
    {"AI_REQUEST_IN_PROGRESS", "AI 请求正在处理中，请稍后再试",
     "The AI request is still in progress. Try again later"},
    {"AI_REQUEST_CONFLICT", "请求重复，请重新发起一次", "This request was already used. Start it again"},
    {"AI_REQUEST_INVALID", "AI 请求参数不正确，请刷新后重试", "The AI request is invalid. Refresh and try again"},
    {"AI_RESULT_INVALID", "AI 服务返回结果无效，请稍后再试", "AI returned an invalid result. Try again later"},
    {"AI_TIMEOUT_UNCERTAIN", "AI 服务响应超时，请稍后查询处理结果",
     "The AI request timed out. Check the result again later"},
    {"AI_TIMEOUT", "方案较复杂，请精简要求后重试", "This plan is too large. Shorten the request and try again"},
    {"AI_RATE_LIMITED", "模型这次太忙，请稍后再试", "The model is busy right now. Try again in a moment"},
    {"AI_FORBIDDEN", "你不能使用这个账户的 AI 功能，请刷新后重试",
     "You can't use AI in this account. Refresh and try again"},
}};

// Returns a reference into the constant table, so it stays valid for callers. An unlisted code
// gets row 0, which is why "AI_SERVICE_UNAVAILABLE" has to stay first.
const CodeRow& row_of(std::string_view code) {
    for (const auto& r : kErrors)
        if (r.code == code) return r;
    return kErrors[0];
}

// The first `n` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    // `i` counts bytes while `count` counts characters, so a cut never lands inside a multi-byte
    // character. With "积分a" and n = 2, `i` goes 0, 3, 6 and the first six bytes are returned.
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) i += core::util::next_char(text, i).second;
    return std::string(text.substr(0, i));
}

std::string as_json_text(const nlohmann::json& v) {
    return core::util::json_text(v);
}

// Appends to `out` and recurses into members and elements. {"b":[2,1],"a":null} becomes
// {"a":null,"b":[2,1]}: members are ordered by key, but array elements keep their order, so
// reordering an array gives a different text and a different request id.
void write_stable(const nlohmann::json& v, std::string& out) {
    if (v.is_object()) {
        // The object type keeps its members ordered by key bytes already;
        // walking it in order is the sort.
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            out += as_json_text(it.key());
            out += ':';
            write_stable(it.value(), out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            write_stable(e, out);
        }
        out += ']';
    } else {
        out += as_json_text(v);
    }
}

// The failure's text with its causes, each after ": ".
std::string with_causes(const server::zentrel::Error& e) {
    // With one part empty the other stands alone, so no stray ": " appears.
    if (e.cause.empty()) return e.message;
    if (e.message.empty()) return e.cause;
    return e.message + ": " + e.cause;
}

// Only `text` is lowered, so `needle` must already be in lower case. Bytes outside A to Z,
// including UTF-8 sequences, stay as they are.
bool contains_ascii_ci(std::string_view text, std::string_view needle) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find(needle) != std::string::npos;
}

}  // namespace

// The query already limits the team to active ones, and the organisation is then compared with the
// caller's scope. A team that is absent, inactive or owned by another organisation gives the same
// error, so the caller can't tell which it was. A failed lookup keeps its own error.
std::expected<std::string, api::http::ApiError> billing_organization(const account::remote::Remote& remote,
                                                                std::string_view team_id) {
    if (team_id.empty()) return std::unexpected(error("AI_REQUEST_INVALID", "AI 业务调用缺少团队编号"));
    server::serverdb::Query q;
    q.param("select", "id,organization_id").filter("id", "eq", team_id).filter("status", "eq", "active");
    auto row = remote.row("teams", q);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row && row->has_value()) {
        const auto* org = api::http::text_member(**row, "organization_id");
        if (org && *org == remote.scope.organization_id) return *org;
    }
    return std::unexpected(error("AI_REQUEST_INVALID", "团队与付款账号不匹配"));
}

// A failed call is returned as an error and not as false, so an outage isn't reported as used-up
// credit. A reply of an unexpected shape does count as no credit.
std::expected<bool, api::http::ApiError> has_balance(const account::remote::Remote& remote, std::string_view tenant_id) {
    static constexpr std::string_view kFunction = "check_ai_token_balance";
    auto reply = remote.rpc(kFunction, nlohmann::json{{"p_tenant_id", std::string(tenant_id)}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto result = server::serverdb::rpc_result(*reply, kFunction);
    if (!result.is_object()) return false;
    auto it = result.find("available");
    return it != result.end() && *it == true;
}

std::expected<nlohmann::json, api::http::ApiError> invoke_with(const server::zentrel::Zentrel& gateway,
                                                         const account::remote::Remote& remote, const Feature& feature,
                                                         const Invocation& inv, const nlohmann::json& input,
                                                         std::optional<std::string> caller_id) {
    auto tenant = billing_organization(remote, inv.team_id);
    if (!tenant) return std::unexpected(std::move(tenant.error()));
    auto credit = has_balance(remote, *tenant);
    if (!credit) return std::unexpected(std::move(credit.error()));
    if (!*credit)
        return std::unexpected(api::http::ApiError(402, "AI 积分已用完，请联系管理员购买或升级套餐").with_code("AI_TOKEN_EXHAUSTED"));

    // The tenant is part of the hashed content, so the id can't be computed before the
    // organisation is known. Errors returned from here on carry it.
    const std::string rid = request_id(feature, *tenant, inv, input, caller_id);
    nlohmann::json envelope = nlohmann::json::object();
    envelope["request_id"] = rid;
    envelope["tenant_id"] = *tenant;
    envelope["team_id"] = inv.team_id;
    // Without an actor the member is still sent, as an explicit null.
    envelope["actor_id"] = inv.actor_id ? nlohmann::json(*inv.actor_id) : nlohmann::json(nullptr);
    envelope["mode"] = inv.mode;
    envelope["resource"] = {{"type", inv.resource_type}, {"id", inv.resource_id}};
    envelope["input"] = input;

    auto reply = gateway.send(feature.workflow, envelope, remote.token);
    if (!reply) {
        // The causes are joined in because the words that reveal a time-out may stand only in the
        // cause.
        auto text = with_causes(reply.error());
        core::logging::write("[AI] {} {}：{}", feature.workflow, rid, text);
        // Whether the workflow finished is unknown after a time-out: the
        // page is told to look for the result rather than to ask again.
        if (contains_ascii_ci(text, "timeout") || text.find("timed out") != std::string::npos)
            return std::unexpected(
                api::http::ApiError(504, "AI 服务响应超时，请稍后查询处理结果").with_code("AI_TIMEOUT_UNCERTAIN").with_request_id(rid));
        return std::unexpected(error("AI_SERVICE_UNAVAILABLE").with_request_id(rid));
    }
    const auto& body = reply->body;
    // Tested before `success` and `code` are read, so a refusal by the gateway isn't taken for the
    // workflow's own answer.
    if (auto fault = server::zentrel::gateway_fault(body)) {
        // A session fault here does not sign out: the AI route is not the
        // place to judge the sign-in, the next authed call will.
        core::logging::write("[AI] {} {} 被网关拦下：{}", feature.workflow, rid,
                       fault->session_invalid() ? std::string("SessionInvalid")
                                                : fmt::format("Unavailable({})", fault->code));
        return std::unexpected(error("AI_SERVICE_UNAVAILABLE").with_request_id(rid));
    }
    // Both the JSON true and the string "true" count, but only together with a 2xx status. A 200
    // with success false goes on to the error mapping below.
    const auto& success = api::http::member_or_null(body, "success");
    bool ok = success == true || success == "true";
    if (reply->status >= 200 && reply->status <= 299 && ok) {
        const auto& data = api::http::member_or_null(body, "data");
        if (data.is_object()) return data;
        return std::unexpected(error("AI_RESULT_INVALID", "AI 服务没有返回有效业务结果").with_request_id(rid));
    }
    const auto* code_v = api::http::text_member(body, "code");
    // A reply without a text code is treated as an unavailable service.
    std::string code = code_v ? *code_v : "AI_SERVICE_UNAVAILABLE";
    const auto& message_v = api::http::member_or_null(body, "message");
    if (code != "AI_TOKEN_EXHAUSTED")
        core::logging::write("[AI] {} {} 返回 HTTP {}：{} {}", feature.workflow, rid, reply->status, code, as_json_text(message_v));
    // The view points into the reply body, which outlives the call to error(), where the text is
    // copied. The status comes from the table and not from the reply: HTTP 500 with code
    // "AI_RATE_LIMITED" is returned as 429.
    std::optional<std::string_view> message;
    if (const auto* text = api::http::text_member(body, "message")) message = *text;
    return std::unexpected(error(code, message).with_request_id(rid));
}

std::string stable_json(const nlohmann::json& value) {
    std::string out;
    write_stable(value, out);
    return out;
}

std::string request_id(const Feature& feature, std::string_view tenant_id, const Invocation& inv,
                       const nlohmann::json& input, const std::optional<std::string>& caller_id) {
    if (caller_id) {
        // A caller id of blanks only trims to nothing and falls through to the computed id.
        auto own = first_chars(core::util::trim(*caller_id), 200);
        if (!own.empty()) return own;
    }
    // Team and actor are left out of the hash, so two members of one organisation who ask the same
    // thing about the same resource share an id. Adding a member here changes every computed id.
    nlohmann::json call = nlohmann::json::object();
    call["tenant_id"] = std::string(tenant_id);
    call["feature"] = std::string(feature.key);
    call["mode"] = inv.mode;
    call["resource"] = {{"type", inv.resource_type}, {"id", inv.resource_id}};
    call["input"] = input;
    auto text = stable_json(call);
    auto id = std::string(feature.key) + ":" + core::util::sha256_hex(text);
    // For "reply_draft" this is 11 characters, a colon and 64 hex digits, 76 in all, so the cut
    // takes effect only with a very long key.
    return first_chars(id, 200);
}

// An unknown code is replaced by the fallback row's code, yet a usable message given with it is
// kept. An unknown code with a message of blanks gives 503, "AI_SERVICE_UNAVAILABLE" and the
// default text.
api::http::ApiError error(std::string_view code, std::optional<std::string_view> message) {
    const auto& row = row_of(code);
    std::string text;
    if (message) text = first_chars(core::util::trim(*message), 300);
    if (text.empty()) text = std::string(row.text);
    return api::http::ApiError(row.status, std::move(text)).with_code(row.code);
}

// Replaces the message only; status, code and request id stay. A message that came from the
// workflow is overwritten too.
api::http::ApiError api_copy(std::string_view lang, api::http::ApiError err) {
    if (!err.code) return err;
    for (const auto& r : kCopy) {
        if (r.code == *err.code) {
            err.message = std::string(lang == "en" ? r.en : r.zh);
            break;
        }
    }
    return err;
}

}  // namespace tidepost::account::ai
