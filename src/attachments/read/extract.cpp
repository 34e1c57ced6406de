// The program's entry to the readers.
#include "attachments/read/extract.hpp"

#include "attachments/read/reader.hpp"
#include "attachments/read/text.hpp"

namespace tidepost::attachments::read {

// Answers what it can in this process and sends the rest to a reader as a Request. Files without a
// route, oversized files and plain text never reach run_reader. Results have two layers: the outer
// error means no reply was had, while the inner outcome speaks of the file itself.
Extracted extract(std::string_view file_name, std::string_view content_type, std::string_view content,
                  const std::optional<std::string>& password) {
    return extract_at(file_name, content_type, content, password, 0);
}

Extracted extract_at(std::string_view file_name, std::string_view content_type, std::string_view content,
                     const std::optional<std::string>& password, int depth) {
    auto how = route(file_name, content_type);
    if (how == Route::None) return Outcome(std::nullopt);
    // Wrapping in Outcome puts the failure in the inner layer, so the caller stores it instead of
    // trying again.
    if (content.size() > kMaxInput) return Outcome(std::unexpected(too_large(content.size())));
    if (how == Route::Text) return Outcome(decode_text(content));
    Request r;
    r.op = Request::Op::Extract;
    r.file_name = file_name;
    r.content_type = content_type;
    r.content = content;
    r.password = password;
    // decode_request accepts only 0 or 1, so a deeper value makes the whole request undecodable.
    r.depth = depth;
    auto reply = run_reader(r);
    if (!reply) return std::unexpected(reply.error());
    return std::move(reply->outcome);
}

std::expected<std::optional<std::size_t>, std::string> pdf_pages(std::string_view content) {
    // Here an oversized PDF merely has no page count; the password trial below reports the same
    // case as a failed outcome.
    if (content.size() > kMaxInput) return std::nullopt;
    Request r;
    r.op = Request::Op::Pages;
    r.content = content;
    auto reply = run_reader(r);
    if (!reply) return std::unexpected(reply.error());
    return reply->pages;
}

std::expected<Trial, std::string> try_pdf_passwords(std::string_view content, const std::vector<std::string>& passwords) {
    if (content.size() > kMaxInput) return Trial{std::unexpected(too_large(content.size())), 0};
    Request r;
    r.op = Request::Op::Passwords;
    r.content = content;
    r.passwords = passwords;
    auto reply = run_reader(r);
    if (!reply) return std::unexpected(reply.error());
    return Trial{std::move(reply->outcome), reply->index};
}

}  // namespace tidepost::attachments::read
