/*
 * Scripts the reply-draft AI workflow for tests: the push calls wrap their answers and hand them
 * to one ScriptedWorkflow, which also keeps the received envelopes and gets a lambda over
 * plain_draft as its default answer.
 */
#include "support/gateway_reply_draft.hpp"

#include "support/gateway.hpp"

namespace tidepost::testsupport {

using nlohmann::json;

std::string ReplyDraftService::plain_draft(const json& input) {
    // An input that is not an object counts as having no subject. With the subject "Hi" the reply
    // says "来信收到（Hi）"; with none the brackets are left out too.
    const auto subject = input.is_object() ? input.value("subject", std::string()) : std::string();
    return "您好，\n\n来信收到" + (subject.empty() ? std::string() : "（" + subject + "）") + "，我们会尽快处理并回复您。\n\n谢谢！";
}

ReplyDraftService::ReplyDraftService(Gateway& gateway)
    : workflow_(gateway, "morvane-reply-draft", [](const json& input) { return json{{"draft", plain_draft(input)}, {"note", ""}}; }) {}

ReplyDraftService::~ReplyDraftService() = default;

void ReplyDraftService::push(Answer answer) { workflow_.push(std::move(answer)); }

void ReplyDraftService::push_draft(std::string draft, std::string note) {
    push(Answer::json({{"success", true}, {"data", {{"draft", std::move(draft)}, {"note", std::move(note)}}}}));
}

void ReplyDraftService::push_blank() { push_draft(" \n\t ", ""); }

void ReplyDraftService::push_credit_used_up() {
    push(Answer::json({{"success", false}, {"code", "AI_TOKEN_EXHAUSTED"}, {"message", "AI 积分已用完"}}, 402));
}

std::vector<json> ReplyDraftService::calls() const { return workflow_.calls(); }

}  // namespace tidepost::testsupport
