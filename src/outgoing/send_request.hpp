// What reply and forward share in reading their request and building their
// message: the fields of a JSON body or a multipart form, the signature
// switch, the uploads, the check of a stored row's required columns, and
// the message made from the sent-record values.
#pragma once

#include "api/http.hpp"
#include "core/db.hpp"
#include "mail/wire/signature.hpp"
#include "mail/wire/smtp.hpp"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::outgoing::send {

struct SentRecordValues;

// The request's fields. A JSON body counts as empty when it does not read,
// names a member twice or holds a member of `texts` that is neither a text
// nor null; null members count as absent.
class RequestFields {
public:
    static std::expected<RequestFields, api::http::ApiError> read(const api::http::Req& req,
                                                              std::initializer_list<const char*> texts);

    bool is_form() const { return form_.has_value(); }
    // A form's first value of `name`, trimmed; a JSON member's text (not
    // trimmed); "" when absent.
    std::string text(const char* name) const;
    // The JSON member, none when absent or null (no members in a form).
    const nlohmann::json* member(const char* name) const;
    // Every value a form sent under `name`.
    std::vector<std::string> texts(const char* name) const;
    // The signature is left out by the form's "off" or the JSON false or "off".
    bool signature() const;
    // The non-empty files of the form field "attachments" (none for JSON).
    std::vector<const api::http::FormFile*> uploads() const;

private:
    std::optional<api::http::Form> form_;
    nlohmann::json body_ = nlohmann::json::object();
};

// Whether the written text (over 100,000 characters) or its HTML form
// (over 300,000) is longer than a reply or forward takes.
bool written_too_long(std::string_view text, std::string_view html);

// A 500 naming the first of `columns` that is NULL in the row of `st`.
std::optional<api::http::ApiError> missing_required(const core::db::Stmt& st, std::initializer_list<int> columns,
                                                    std::string_view id);

// The message of the values: from the mailbox, to the three lists, with the
// values' subject, the given bodies and attachments, and then the
// signature's inline images.
mail::wire::smtp::Outgoing message_of(const SentRecordValues& values, std::string text, std::optional<std::string> html,
                                      std::vector<mail::wire::smtp::OutgoingAttachment> attachments,
                                      const std::optional<mail::wire::signature::OutgoingSignature>& signature);

}  // namespace tidepost::outgoing::send
