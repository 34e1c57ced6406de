/*
 * Names each AI call with an id and builds the errors the AI features answer with. request_id
 * takes the caller's own id or hashes the call, and relies on stable_json so that equal calls give
 * equal text. error looks a code up in the first table for its status and default text; api_copy
 * may later swap the message of such an error for one in the user's language from the second
 * table. The two tables are joined by the code text alone.
 */
#include "api/ai.hpp"

#include "util.hpp"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <array>

namespace tidepost::api::ai {

namespace {

// `text` is the default that error uses when the caller passes no message or a blank one.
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

// A row replaces the message only; the status stays the one the error already has.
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

const CodeRow& row_of(std::string_view code) {
    for (const auto& r : kErrors)
        if (r.code == code) return r;
    // An unknown code gets the first row, so the order of kErrors matters: its first entry is the
    // fallback, with status 503.
    return kErrors[0];
}

// The first `n` characters (Unicode scalar values) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    // `i` counts bytes and `count` counts characters, so the cut falls between characters and text
    // shorter than `n` comes back whole.
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) i += util::next_char(text, i).second;
    return std::string(text.substr(0, i));
}

// Appends compact JSON without spaces: {"b":1,"a":[true,null]} becomes {"a":[true,null],"b":1}.
void write_stable(const nlohmann::json& v, std::string& out) {
    if (v.is_object()) {
        // The object type keeps its members ordered by key bytes already;
        // walking it in order is the sort.
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ',';
            first = false;
            // With the replace handler, invalid UTF-8 in a key is written as U+FFFD; the default
            // handler would throw.
            out += nlohmann::json(it.key()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out += ':';
            write_stable(it.value(), out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        // Elements keep their order, so [1,2] and [2,1] give different texts and therefore
        // different request ids.
        for (const auto& e : v) {
            if (!first) out += ',';
            first = false;
            write_stable(e, out);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace

std::string stable_json(const nlohmann::json& value) {
    std::string out;
    write_stable(value, out);
    return out;
}

std::string request_id(const Feature& feature, std::string_view tenant_id, const Invocation& inv,
                       const nlohmann::json& input, const std::optional<std::string>& caller_id) {
    if (caller_id) {
        auto own = first_chars(util::trim(*caller_id), 200);
        // A caller id that is blank after trimming falls through to the hash.
        if (!own.empty()) return own;
    }
    nlohmann::json call = nlohmann::json::object();
    // Everything that tells one call from another goes into the hash: the same input for another
    // tenant, mode or resource gets another id.
    call["tenant_id"] = std::string(tenant_id);
    call["feature"] = std::string(feature.key);
    call["mode"] = inv.mode;
    call["resource"] = {{"type", inv.resource_type}, {"id", inv.resource_id}};
    call["input"] = input;
    auto text = stable_json(call);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The digest is 64 hex digits, 65 characters with the colon, so a feature key of up to 135
    // characters leaves it whole within the limit of 200.
    auto id = std::string(feature.key) + ":" +
              util::hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    return first_chars(id, 200);
}

http::ApiError error(std::string_view code, std::optional<std::string_view> message) {
    const auto& row = row_of(code);
    std::string text;
    if (message) text = first_chars(util::trim(*message), 300);
    if (text.empty()) text = std::string(row.text);
    // The code comes from the row, not from the argument, so an unknown code is answered as the
    // fallback row's code along with its status.
    return http::ApiError(row.status, std::move(text)).with_code(row.code);
}

// An error with no code, or with one that kCopy lacks, is returned unchanged. A `lang` other than
// exactly "en" gets the Chinese text.
http::ApiError api_copy(std::string_view lang, http::ApiError err) {
    if (!err.code) return err;
    for (const auto& r : kCopy) {
        if (r.code == *err.code) {
            err.message = std::string(lang == "en" ? r.en : r.zh);
            break;
        }
    }
    return err;
}

}  // namespace tidepost::api::ai
