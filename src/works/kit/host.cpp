/*
 * Answers the operations a kit script asks for, with JSON text in and JSON text out. Host::reply
 * parses the arguments, builds a Remote from the host's credentials, picks a branch by the
 * operation's name and wraps the result as "ok" or "error", so the script receives a failure as
 * data. Table requests go through Host::fetch, which checks address, method and prefer value
 * before the table service is called. Work that belongs to the rest of the program is reached
 * through the Services members, and each is tested for being set before it is called.
 */
#include "works/kit/host.hpp"

#include "account/ai.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "server/seal.hpp"
#include "server/serverdb.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cmath>
#include <limits>

namespace tidepost::works::kit {

using api::http::ApiError;
using nlohmann::json;

namespace {

using Outcome = std::expected<json, ApiError>;

// A member of the argument object when it is a text, else `fallback`.
std::string text_of(const json& args, const char* name, std::string_view fallback = {}) {
    if (args.is_object()) {
        auto it = args.find(name);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
}

// Unlike text_of, this keeps "not given" apart from an empty text. A member of another type counts
// as not given, so a request body must already be a text.
std::optional<std::string> optional_text(const json& args, const char* name) {
    if (args.is_object()) {
        auto it = args.find(name);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

// "at" as whole milliseconds: truncated, NaN and non-numbers 0, beyond the
// 64-bit range saturated.
std::int64_t millis_of(const json& args) {
    if (!args.is_object()) return 0;
    auto it = args.find("at");
    if (it == args.end() || !it->is_number()) return 0;
    // Integers are handled apart from doubles, which cannot hold every integer beyond 2^53. The
    // parser stores non-negative integers as unsigned, so a value may exceed the signed range and
    // is capped.
    if (it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(u);
        }
        return it->get<std::int64_t>();
    }
    const double d = it->get<double>();
    if (std::isnan(d)) return 0;
    // As a double this constant rounds to 2^63, the first value that no longer fits. Both bounds,
    // and NaN above, must be dealt with before the cast, which is undefined for values out of
    // range. In between, 1.9 gives 1 and -1.9 gives -1.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(d));
}

// The widest instants a wall clock is given for: the calendar's years
// -32767 to 32767, less a day at each end for the zone's offset.
constexpr std::int64_t kMinMillis = -1096193865600000LL + 86400000LL;
// The final 1 makes the bound inclusive: 971890963200000 is the first millisecond of year 32768,
// so the last accepted instant lies one day and one millisecond before it.
constexpr std::int64_t kMaxMillis = 971890963200000LL - 86400000LL - 1;

// One line: CR and LF become blanks.
std::string one_line(std::string text) {
    // The length does not change: a CR LF pair becomes two blanks.
    for (auto& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

}  // namespace

// Returns the reason a table path is refused, or nothing when it may be used. Control characters
// and "#" are refused anywhere in the text, the other forms only before the "?", so
// "emails?select=id" passes and a query value may contain "//" or "@".
std::optional<std::string_view> refused_table_path(std::string_view rest) {
    for (unsigned char c : rest) {
        if (c < 0x20 || c == 0x7f) return "control character";
        if (c == '#') return "#";
    }
    // Without a "?" find gives npos, and substr then takes the whole text.
    const std::string_view path = rest.substr(0, rest.find('?'));
    if (path.empty()) return "empty path";
    // the base address ends in "/": a leading "/" is a "//" across it
    if (path.front() == '/' || path.find("//") != std::string_view::npos) return "//";
    if (path.find('\\') != std::string_view::npos) return "\\";
    if (path.find('@') != std::string_view::npos) return "@";
    // The loop needs two characters after the "%", so a cut-off "%2" at the end is passed over.
    for (std::size_t i = 0; i + 2 < path.size(); ++i) {
        if (path[i] != '%') continue;
        // Setting bit 0x20 lowers a letter, so "%2E" and "%2e" are both caught as an encoded dot;
        // "%2f" and "%5c" stand for the two slashes.
        const char a = path[i + 1], b = static_cast<char>(path[i + 2] | 0x20);
        if ((a == '2' && (b == 'e' || b == 'f')) || (a == '5' && b == 'c')) return "encoded separator";
    }
    std::size_t start = 0;
    // Walks the segments between slashes. For "a/.." it sees "a", then start is 2 and the rest is
    // "..", which is refused. Moving start past the end of the last segment is what stops the
    // loop.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return "dot segment";
        start = end + 1;
    }
    return std::nullopt;
}

// Only sha256 is accepted. An encoding other than "base64url" or "base64" is not an error: the
// digest comes back as hex.
std::expected<json, ApiError> hash(std::string_view algorithm, std::string_view text, std::string_view encoding) {
    if (algorithm != "sha256") return std::unexpected(ApiError(400, fmt::format("桌面端不支持 {}", algorithm)));
    const std::string digest = core::util::sha256(text);
    if (encoding == "base64url") return server::seal::b64url_encode(digest);
    if (encoding == "base64") {
        // 32 digest bytes make 4 * 11 = 44 characters, and EVP_EncodeBlock adds a NUL, hence 45.
        // Its return value leaves the NUL out, so the text is exactly 44 long.
        unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
        const int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(digest.data()), SHA256_DIGEST_LENGTH);
        return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    }
    return core::util::hex(digest);
}

Host::Host(core::state::AppState state, account::remote::Credentials credentials, Services services)
    : state_(std::move(state)), credentials_(std::move(credentials)), services_(std::move(services)) {}

namespace {

// All three members are present in every error; code is null when the error has none, so the
// script can read them without testing.
json error_json(const ApiError& e) {
    return json{{"error", {{"message", e.message}, {"code", e.code ? json(*e.code) : json()}, {"status", e.status}}}};
}

}  // namespace

std::string Host::error_reply(const ApiError& e) { return core::util::json_text(error_json(e)); }

std::expected<json, ApiError> Host::fetch(const account::remote::Remote& remote, const json& args) const {
    const auto url = text_of(args, "url");
    // The slash belongs to the prefix, so a longer name that merely begins with the base does not
    // match.
    const std::string prefix = std::string(kSentinelBase) + "/";
    if (!url.starts_with(prefix)) return std::unexpected(ApiError(400, "后台任务只能访问数据表接口"));
    const std::string_view rest = std::string_view(url).substr(prefix.size());
    const auto prefer = optional_text(args, "prefer");
    // A bad path and a line break in prefer get the same answer as a foreign address; the reason
    // from refused_table_path is not passed on.
    if (refused_table_path(rest) || (prefer && prefer->find_first_of("\r\n") != std::string::npos)) {
        return std::unexpected(ApiError(400, "后台任务只能访问数据表接口"));
    }
    const auto method = text_of(args, "method", "GET");
    // The comparison is case-sensitive: "get" is refused, while a missing or non-text method
    // counts as GET.
    if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") {
        return std::unexpected(ApiError(400, "不支持的请求方法：" + method));
    }
    if (!services_.table) return std::unexpected(ApiError(503, "没有配置数据表接口地址"));
    // rest is a view into url, which lives until the function returns.
    auto answer = services_.table(remote, method, rest, optional_text(args, "body"),
                                  prefer ? std::optional<std::string_view>(*prefer) : std::nullopt);
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The script parses the body itself, and its parser recurses: a body
    // nested deeper than the one bound of outside JSON never reaches it.
    if (!core::util::json_depth_within(answer->body)) {
        return std::unexpected(
            ApiError(502, fmt::format("数据表返回的 JSON 嵌套太深（超过 {} 层）", core::util::kMaxJsonDepth))
                .with_code(account::remote::kUnreadableCode));
    }
    // The HTTP status is passed through as data. Only a failure of the table service itself, or a
    // body nested too deep, becomes an error here.
    return json{{"status", answer->status},
                {"headers", {{"content-range", answer->content_range ? json(*answer->content_range) : json()}}},
                {"body", std::move(answer->body)}};
}

std::string Host::reply(std::string_view op, std::string_view text) const {
    // Outside input: nested too deep, it counts as unparsable (null).
    json args;
    if (core::util::json_depth_within(text)) {
        args = json::parse(text.begin(), text.end(), nullptr, false);
        if (args.is_discarded()) args = nullptr;
    }
    // This comes before the operation is looked at, so without a server database even "uuid" and
    // "log" are answered with 503.
    if (!state_.server_db) return error_reply(ApiError(503, "没有配置数据表接口地址"));
    const account::remote::Remote remote{credentials_.token, credentials_.scope.clone(), state_.server_db};

    // The lambda lets each branch return a value or an error early, while the wrapping into reply
    // text stays in one place below.
    auto outcome = [&]() -> Outcome {
        if (op == "log") {
            const auto level = text_of(args, "level");
            // The levels "log" and "debug" are dropped without an error; any other level, or none,
            // is written.
            if (level != "log" && level != "debug") core::logging::write("[工作] " + one_line(text_of(args, "text")));
            return json(nullptr);
        }
        if (op == "uuid") return core::util::new_id();
        if (op == "hash") return hash(text_of(args, "algorithm"), text_of(args, "text"), text_of(args, "encoding"));
        if (op == "tz") {
            const auto zone = text_of(args, "zone");
            const auto at = millis_of(args);
            const bool in_range = at >= kMinMillis && at <= kMaxMillis;
            // An instant out of range is replaced by 0 so that the zone can still be checked. With
            // both wrong, the script hears about the zone first, and the wall time computed for 0
            // is never returned.
            auto wall = services_.zone_time ? services_.zone_time(zone, in_range ? at : 0) : std::nullopt;
            if (!wall) {
                return std::unexpected(ApiError(400, "Invalid time zone specified: " + zone).with_code("RangeError"));
            }
            if (!in_range) return std::unexpected(ApiError(400, "Invalid time value"));
            return json(*wall);
        }
        if (op == "fetch" && args.is_array()) {
            // Requests the script started together (none waits for another's
            // answer), sent at the same time: one reply each, in order,
            // {"ok": answer} or {"error": ...}.
            if (args.size() > kFetchList)
                return std::unexpected(ApiError(400, fmt::format("一次最多发 {} 个数据表请求", kFetchList)));
            std::vector<account::remote::Task<json>> tasks;
            for (const auto& one : args) {
                // Each task holds references to remote and to its element of args, so both must
                // stay unchanged until parallel has returned. A failed request becomes its own
                // entry and leaves the others alone; only an error from parallel itself fails the
                // list.
                tasks.push_back([this, &remote, &one]() -> Outcome {
                    auto answer = fetch(remote, one);
                    if (!answer) return error_json(answer.error());
                    return json{{"ok", std::move(*answer)}};
                });
            }
            auto replies = account::remote::parallel(std::move(tasks));
            if (!replies) return std::unexpected(std::move(replies.error()));
            return json(std::move(*replies));
        }
        if (op == "fetch") return fetch(remote, args);
        if (op == "attachments") {
            // Without this service the list is simply empty, whereas "extract" and
            // "previewScreening" answer 400 when theirs is not set.
            if (!services_.attachments) return json::array();
            return json(services_.attachments(state_, remote, text_of(args, "emailId")));
        }
        if (op == "extract") {
            const auto kind = text_of(args, "kind");
            const account::ai::Feature* feature = kind == "bill"   ? &account::ai::BILL_EXTRACTION
                                                  : kind == "trip" ? &account::ai::TRIP_EXTRACTION
                                                  : kind == "custom" ? &account::ai::CUSTOM_EXTRACTION
                                                                     : nullptr;
            if (!feature) return std::unexpected(ApiError(400, "不认识的读邮件插件：" + kind));
            if (!services_.extract) return std::unexpected(ApiError(400, fmt::format("桌面端没有 {}", op)));
            json input = args.is_object() && args.contains("input") ? args["input"] : json();
            // Any mode other than "preview" runs as "execute", a missing one included. The two
            // empty ids are filled from the input's e-mail below, before input is moved into the
            // call.
            Extraction run{feature->workflow, feature->key, {}, {}, text_of(args, "mode") == "preview" ? "preview" : "execute"};
            if (input.is_object() && input.contains("email")) {
                run.email_id = text_of(input["email"], "id");
                run.team_id = text_of(input["email"], "team_id");
            }
            return services_.extract(state_, remote, run, std::move(input));
        }
        if (op == "previewScreening") {
            // The team must be the one in the host's credentials; another team gets the 404 of an
            // e-mail that was not found.
            if (text_of(args, "teamId") != credentials_.scope.team_id) return std::unexpected(ApiError(404, "未找到该邮件"));
            if (!services_.preview) return std::unexpected(ApiError(400, fmt::format("桌面端没有 {}", op)));
            json guidance = args.is_object() && args.contains("guidance") ? args["guidance"] : json();
            return services_.preview(state_, remote, text_of(args, "emailId"), guidance);
        }
        return std::unexpected(ApiError(400, fmt::format("桌面端没有 {}", op)));
    }();
    if (!outcome) return error_reply(outcome.error());
    return core::util::json_text(json{{"ok", std::move(*outcome)}});
}

}  // namespace tidepost::works::kit
