/*
 * Reads the fields of a reply or forward from either of two body formats and assembles the
 * outgoing message. read() settles the format once: a multipart request fills form_, while other
 * requests leave it empty and at most fill body_. The accessors branch on form_, so their callers
 * mostly need not know which format came in.
 */
#include "outgoing/send_request.hpp"

#include "core/util.hpp"
#include "outgoing/delivery.hpp"

#include <fmt/core.h>

namespace tidepost::outgoing::send {

std::expected<RequestFields, api::http::ApiError> RequestFields::read(const api::http::Req& req,
                                                                  std::initializer_list<const char*> texts) {
    RequestFields f;
    if (req.is_multipart()) {
        auto form = req.form();
        // A form that does not parse is an error for the caller; a JSON body that does not is
        // treated as empty below.
        if (!form) return std::unexpected(std::move(form.error()));
        f.form_ = std::move(*form);
        return f;
    }
    if (req.body.empty()) return f;
    auto body = api::http::read_json(req.body, true);
    if (!body || !body->is_object()) return f;
    // One member of the wrong type discards the whole body: with "a" in `texts`, {"a": 5, "b":
    // "x"} loses "b" too. body_ is assigned only after the loop, so the early return leaves it an
    // empty object.
    for (const char* name : texts)
        if (auto it = body->find(name); it != body->end() && !it->is_string() && !it->is_null()) return f;
    f.body_ = std::move(*body);
    return f;
}

std::string RequestFields::text(const char* name) const {
    if (form_) {
        auto all = form_->texts(name);
        return all.empty() ? std::string() : std::string(core::util::trim(all.front()));
    }
    // A member not listed in `texts` may hold another type here and then reads as "".
    const auto* v = member(name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

const nlohmann::json* RequestFields::member(const char* name) const {
    if (form_) return nullptr;
    auto it = body_.find(name);
    // The pointer leads into body_ and is valid only while this object lives unchanged.
    return it == body_.end() || it->is_null() ? nullptr : &*it;
}

std::vector<std::string> RequestFields::texts(const char* name) const { return form_ ? form_->texts(name) : std::vector<std::string>{}; }

bool RequestFields::signature() const {
    // An absent field gives "", which is not "off", so the signature stays on by default.
    if (form_) return text("signature") != "off";
    const auto* s = member("signature");
    return !(s && ((s->is_boolean() && !s->get<bool>()) || (s->is_string() && s->get<std::string>() == "off")));
}

std::vector<const api::http::FormFile*> RequestFields::uploads() const {
    return form_ ? form_->files("attachments") : std::vector<const api::http::FormFile*>{};
}

bool written_too_long(std::string_view text, std::string_view html) {
    return core::util::char_length(text) > 100'000 || core::util::char_length(html) > 300'000;
}

std::optional<api::http::ApiError> missing_required(const core::db::Stmt& st, std::initializer_list<int> columns,
                                                    std::string_view id) {
    // The order of `columns` decides which one is named when several are NULL.
    for (int col : columns)
        if (st.is_null(col)) return api::http::ApiError::internal(fmt::format("邮件 {} 缺少必填字段 {}", id, st.column_name(col)));
    return std::nullopt;
}

mail::wire::smtp::Outgoing message_of(const SentRecordValues& values, std::string text, std::optional<std::string> html,
                                      std::vector<mail::wire::smtp::OutgoingAttachment> attachments,
                                      const std::optional<mail::wire::signature::OutgoingSignature>& signature) {
    mail::wire::smtp::Outgoing m;
    m.from = values.mailbox_address;
    m.to = values.to;
    m.cc = values.cc;
    m.bcc = values.bcc;
    m.subject = values.subject;
    m.text = std::move(text);
    m.html = std::move(html);
    m.attachments = std::move(attachments);
    // The signature's parts are copied, since `signature` is const, and follow the caller's
    // attachments.
    if (signature)
        for (const auto& part : signature->attachments) m.attachments.push_back(part);
    return m;
}

}  // namespace tidepost::outgoing::send
