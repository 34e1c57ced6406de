// The reading of a raw received message, by the same entry the sync uses,
// and the narrower readers of the same bytes (preview, attachments, inline
// images, header test, the receiving server's DKIM results): any bytes
// give a record or nothing, the readers agree on how many attachments
// there are and what they hold, and what they give as text is valid UTF-8.
#include "check.hpp"

#include "core/util.hpp"
#include "mail/wire/auth_results.hpp"
#include "mail/wire/parse.hpp"

using tidepost::fuzz::require;
namespace parse = tidepost::mail::wire::parse;
namespace util = tidepost::core::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto raw = tidepost::fuzz::text(data, size);
    (void)parse::has_header(raw, "Message-ID");
    namespace auth = tidepost::mail::wire::auth_results;
    const auto id = auth::receiving_authserv_id(raw);
    require(id.empty() || (id.back() != '.' && util::ascii_lower(id) == id), "a server id is lower case, without a trailing dot");
    for (const auto& domain : auth::trusted_dkim_pass_domains(raw, {id}))
        require(!domain.empty() && domain.back() != '.' && util::ascii_lower(domain) == domain,
                "a vouched domain is lower case, without a trailing dot");
    auto contents = parse::attachment_contents(raw);
    (void)parse::cid_sources(raw);
    auto e = parse::parse(raw);
    if (!e) {
        require(contents.empty(), "a message that does not parse has no attachments");
        return 0;
    }
    require(util::utf8_valid(e->subject), "the subject is valid UTF-8");
    require(util::utf8_valid(e->body_text), "the body text is valid UTF-8");
    auto preview = parse::preview(e->body_text);
    require(util::utf8_valid(preview) && util::char_length(preview) <= 200, "the preview is at most 200 characters");
    require(contents.size() == e->attachments.size(), "both attachment readers see the same parts");
    for (std::size_t i = 0; i < e->attachments.size(); ++i) {
        const auto& a = e->attachments[i];
        require(a.index == i, "attachments are numbered in order");
        require(util::utf8_valid(a.name) && !a.name.empty(), "every attachment has a name");
        require(a.size == contents[i].size(), "the recorded size is the decoded size");
        if (i < 4) require(parse::attachment(raw, i) == contents[i], "one attachment is what the list holds");
    }
    require(!parse::attachment(raw, e->attachments.size()), "no attachment past the last");
    return 0;
}
