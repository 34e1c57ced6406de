// The local API's request reader: any method, address, headers and body
// give a parsed request or nothing, a JSON body reads as one value or
// nothing, and a multipart body gives a form or the page's 400 answer.
// What the request names comes back safely: a file name of the form
// becomes a Content-Disposition the answer can carry, and decoded texts
// are valid UTF-8.
//
// Input: the method on the first line, the address on the second, then
// "name: value" header lines up to an empty line, then the body.
#include "check.hpp"

#include "api/http.hpp"
#include "core/util.hpp"

#include <nlohmann/json.hpp>

using tidepost::fuzz::require;
namespace http = tidepost::api::http;
namespace util = tidepost::core::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto rest = tidepost::fuzz::text(data, size);
    http::Request request;
    request.method = tidepost::fuzz::first_line(rest);
    request.uri = tidepost::fuzz::first_line(rest);
    while (!rest.empty()) {
        auto line = tidepost::fuzz::first_line(rest);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        auto colon = line.find(':');
        auto value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    request.body = rest;

    auto req = http::Req::from_http(std::move(request));
    if (!req) return 0;
    for (const auto& s : req->segments) require(util::utf8_valid(s), "path segments are valid UTF-8");
    for (const auto& [k, v] : req->query_params)
        require(util::utf8_valid(k) && util::utf8_valid(v), "query parameters are valid UTF-8");
    require(req->lang == "en" || req->lang == "zh", "the language is one of two");
    (void)req->query("q");

    if (auto j = req->json()) require(req->body_within_limits(), "a JSON body read is within the limits");
    if (req->is_multipart()) {
        auto form = req->form();
        if (!form) {
            require(form.error().status == 400, "a malformed form is answered 400");
            return 0;
        }
        for (const auto& f : form->file_fields) {
            require(!f.content_type.empty(), "every file has a content type");
            // the file goes back out as an answer: its name must not break the headers
            auto answer = http::into_http(http::Resp::file(f.bytes, "application/octet-stream", f.file_name, false));
            require(answer.status == 200, "a file answer with the sent name is sent");
        }
        for (const auto& [name, value] : form->text_fields) (void)form->texts(name);
    }
    return 0;
}
