#include "support/gateway_reply_draft.hpp"

#include "support/gateway.hpp"

#include <deque>
#include <mutex>

namespace tidepost::testsupport {

using nlohmann::json;

void serve_sent_mail(Gateway& gw) {
    gw.declare("sent_email_messages",
               "id text, organization_id text, team_id text, mailbox_id text, source_email_message_id text, sent_by text, "
               "reply_mode text, to_recipients jsonb, cc_recipients jsonb, bcc_recipients jsonb, subject text, body_text text, "
               "body_html text, attachments jsonb, rfc_message_id text, signature_text text, status text, "
               "sent_at timestamptz, error_message text, created_at timestamptz");
}

struct ReplyDraftService::State {
    mutable std::mutex mu;
    std::deque<Answer> queued;
    std::vector<json> calls;
};

std::string ReplyDraftService::plain_draft(const json& input) {
    const auto subject = input.is_object() ? input.value("subject", std::string()) : std::string();
    return "您好，\n\n来信收到" + (subject.empty() ? std::string() : "（" + subject + "）") + "，我们会尽快处理并回复您。\n\n谢谢！";
}

ReplyDraftService::ReplyDraftService(Gateway& gateway) : state_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = state_;
    Gateway* gw = &gateway;
    gateway.on_workflow("morvane-reply-draft", [weak, gw](const Call& call) {
        if (!call.token || !gw->live(*call.token))
            return Answer::json({{"success", false}, {"code", "SESSION_INVALID"}, {"message", "登录已失效"}}, 401);
        auto st = weak.lock();
        if (!st) return Answer::json({{"success", false}, {"code", "AI_SERVICE_UNAVAILABLE"}}, 503);
        std::lock_guard lock(st->mu);
        st->calls.push_back(call.body);
        if (!st->queued.empty()) {
            auto a = std::move(st->queued.front());
            st->queued.pop_front();
            return a;
        }
        const json input = call.body.is_object() ? call.body.value("input", json::object()) : json::object();
        return Answer::json({{"success", true}, {"data", {{"draft", plain_draft(input)}, {"note", ""}}}});
    });
}

ReplyDraftService::~ReplyDraftService() = default;

void ReplyDraftService::push(Answer answer) {
    std::lock_guard lock(state_->mu);
    state_->queued.push_back(std::move(answer));
}

void ReplyDraftService::push_draft(std::string draft, std::string note) {
    push(Answer::json({{"success", true}, {"data", {{"draft", std::move(draft)}, {"note", std::move(note)}}}}));
}

void ReplyDraftService::push_blank() { push_draft(" \n\t ", ""); }

void ReplyDraftService::push_credit_used_up() {
    push(Answer::json({{"success", false}, {"code", "AI_TOKEN_EXHAUSTED"}, {"message", "AI 积分已用完"}}, 402));
}

std::vector<json> ReplyDraftService::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

}  // namespace tidepost::testsupport
