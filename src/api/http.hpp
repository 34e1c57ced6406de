// The request and answer types of the local API: the raw HTTP request and
// answer as a shell hands them over, the parsed request `Req` every handler
// reads (segments, query, JSON body, multipart form), the handler results
// `Resp` and `ApiError`, and the conversion of a result into the HTTP answer
// with the fixed headers every local API answer carries.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tidepost::core::db { struct Error; }

namespace tidepost::api::http {

// Header list in the order given; names compared without letter case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name`, or nothing.
const std::string* find_header(const Headers& headers, std::string_view name);

// A request as a shell receives it (scheme request or loopback HTTP).
struct Request {
    std::string method;
    std::string uri;  // absolute ("quillhub://localhost/api/x?y") or a path ("/api/x?y")
    Headers headers;
    std::string body;
};

// An answer as a shell sends it.
struct Response {
    std::uint16_t status = 200;
    Headers headers;
    std::string body;

    const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// A failure the page is to see. The envelope reads {"code", "error", "request_id"}.
struct ApiError {
    std::string message;
    std::optional<std::string> request_id;
    std::optional<std::string> code;
    std::uint16_t status = 500;

    // A status outside 100..999 becomes 500; no code, no request id.
    ApiError(long status, std::string message);

    ApiError with_request_id(std::string_view id) &&;
    ApiError with_code(std::string_view code) &&;

    // The error envelope: "error", plus "code" and "request_id" when set.
    nlohmann::json body() const;

    // An internal failure: logs "[API] " + text (the error with its causes,
    // each after ": ") and answers it as a 500.
    static ApiError internal(std::string_view text_with_causes);
    static ApiError from_db(const core::db::Error& e);
};

// A handler's successful answer: a JSON document or a file.
struct Resp {
    struct Json {
        nlohmann::json value;
        std::uint16_t status = 200;
    };
    struct File {
        std::string bytes;
        std::string content_type;  // sent as is
        std::string file_name;     // Unicode
        bool is_inline = false;    // shown in place rather than offered as a download
    };
    std::variant<Json, File> v;

    static Resp json(nlohmann::json value, std::uint16_t status = 200);
    static Resp file(std::string bytes, std::string content_type, std::string file_name, bool is_inline);

    const Json* as_json() const { return std::get_if<Json>(&v); }
    const File* as_file() const { return std::get_if<File>(&v); }
};

using Result = std::expected<Resp, ApiError>;

// One uploaded file of a multipart form.
struct FormFile {
    std::string field;
    std::string file_name;
    std::string content_type;  // lower case without parameters; "application/octet-stream" when none parses
    std::string bytes;
};

// A parsed multipart/form-data body.
struct Form {
    std::vector<std::pair<std::string, std::string>> text_fields;
    std::vector<FormFile> file_fields;

    // Every value sent under `name`, in order.
    std::vector<std::string> texts(std::string_view name) const;
    // The non-empty files sent under `name`, in order.
    std::vector<const FormFile*> files(std::string_view name) const;
};

// The parsed local API request.
struct Req {
    std::vector<std::string> segments;              // decoded path segments after "/api/", no empty ones
    std::string content_type;                       // "" when absent or not printable ASCII
    std::string body;
    std::string method;                             // as sent ("GET", "POST", ... or any token)
    std::map<std::string, std::string> query_params;  // decoded; the last value of a repeated name wins
    std::string lang = "zh";                        // "en" or "zh"

    // Nothing when the path does not begin "/api/" (letter case counts).
    static std::optional<Req> from_http(Request&& request);

    // The parameter trimmed of white space; nothing when missing or blank.
    std::optional<std::string> query(std::string_view name) const;
    // The body as one JSON text (read by `read_json`); nothing when empty,
    // invalid or nested too deep.
    std::optional<nlohmann::json> json() const;
    // Whether the body may be handed to a handler: not a JSON text nested
    // deeper than the reader takes (multipart bodies are not JSON).
    bool body_within_limits() const;
    // The content type begins "multipart/form-data" (any letter case).
    bool is_multipart() const;
    // Parses the body (a copy) as multipart/form-data. Fails 400 "请求格式不对"
    // for a malformed body or content type, 400 "附件读取失败" when a file part is cut short.
    std::expected<Form, ApiError> form() const;
};

// The one reader of JSON from the page (request bodies, desktop command
// arguments): one document with only white space around it, arrays and
// objects nested at most core::util::kMaxJsonDepth deep; with
// `unique_names`, no object names a member twice. Nothing otherwise.
std::optional<nlohmann::json> read_json(std::string_view text, bool unique_names = false);
// The answer to a body the reader refuses: 400 "请求格式不对".
ApiError malformed_body();

// Readers of one member of a JSON value (a page body, a gateway reply, a
// server row); a value that is not an object has no members.
// The member `name` when it is a text; else none.
const std::string* text_member(const nlohmann::json& value, const char* name);
// The member `name` when it is a text; else "".
std::string text_or_empty(const nlohmann::json& value, const char* name);
// The member `name`; null when it is missing.
const nlohmann::json& member_or_null(const nlohmann::json& value, const char* name);

// One path segment decoded as the value of a one-field form ("+" kept).
std::string percent_decode(std::string_view segment);

// application/x-www-form-urlencoded parsing: "&"-separated pairs, "+" as a
// blank, percent escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> urlencoded_parse(std::string_view text);
// (Its serializer is core::util::urlencoded_serialize.)

// Builds one answer with the fixed headers; refuses a status outside
// 100..999 and header values holding control characters.
class Builder {
public:
    explicit Builder(long status);
    Builder& header(std::string name, std::string value);
    // The answer, or nothing when a status or header value was refused.
    std::optional<Response> body(std::string bytes);

private:
    long status_;
    Headers headers_;
    bool refused_ = false;
};
Builder builder(long status);

// The Content-Disposition value of a file answer.
std::string content_disposition(std::string_view file_name, bool is_inline);

// The HTTP answer of a handler result; never fails (a refused answer becomes an empty 500).
Response into_http(const Result& result);

// Sets "x-tidepost-owner" (form-encoded key; empty when nobody is signed in).
void set_owner(Response& r, const std::optional<std::string>& owner);
// Sets "x-tidepost-took" to the decimal milliseconds.
void set_took(Response& r, unsigned __int128 millis);

}  // namespace tidepost::api::http
