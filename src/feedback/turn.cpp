/*
 * Turns untrusted JSON into bounded chat data and builds the chat's answers as objects with reply,
 * replies and proposal. read_chat_request checks the incoming body and stops at the first error.
 * opening_turn writes the first question from the context alone, and read_turn does the same job
 * for a workflow result, falling back to a fixed question when that result is unusable. The
 * functions share no state; what they need comes in through their arguments.
 */
#include "feedback/turn.hpp"

#include "core/util.hpp"
#include "feedback/proposal.hpp"

#include <algorithm>

namespace tidepost::feedback {

using nlohmann::json;
namespace util = core::util;

namespace {

constexpr Pair kExplain{"我来说明", "Let me explain"};
constexpr Pair kBadConversation{"对话内容不对，请重新打开聊天", "The conversation looks wrong. Please reopen the chat."};

// Replaces the first occurrence only, and returns a text without the placeholder unchanged, so a
// template may leave it out in one language.
std::string fill(std::string text, std::string_view name, std::string_view value) {
    if (auto at = text.find(name); at != std::string::npos) text.replace(at, name.size(), value);
    return text;
}

}  // namespace

std::expected<ChatRequest, Error> read_chat_request(const json& body, std::string_view lang) {
    ChatRequest r;
    auto id = read_email_id(body, lang);
    if (!id) return std::unexpected(std::move(id.error()));
    r.email_id = std::move(*id);
    const auto& issue = api::http::member_or_null(body, "issue");
    // Null and the empty string both mean that no issue was chosen and leave r.issue unset. Other
    // strings and other types are refused.
    if (issue.is_string() && (issue == "handling" || issue == "label"))
        r.issue = issue.get<std::string>();
    else if (!issue.is_null() && !(issue.is_string() && issue.get_ref<const std::string&>().empty()))
        return std::unexpected(Error(400, Pair{"问题类型只能是「要不要处理」或「分类不对」",
                                               "The issue can only be about action or category"}
                                              .in(lang)));
    // A body without "messages" is valid and leaves the list empty with from_user false. If the
    // key is there it must hold an array, so an explicit null is refused.
    if (body.is_object() && body.contains("messages")) {
        const auto& messages = body["messages"];
        if (!messages.is_array()) return std::unexpected(Error(400, kBadConversation.in(lang)));
        std::size_t users = 0;
        for (const auto& m : messages) {
            const auto* role = api::http::text_member(m, "role");
            const auto* content = api::http::text_member(m, "content");
            if (!role || (*role != "user" && *role != "assistant") || !content || util::trim(*content).empty())
                return std::unexpected(Error(400, kBadConversation.in(lang)));
            if (*role == "user") ++users;
            // An overlong message is cut to 500 characters, not refused. Rebuilding the object
            // also drops members other than role and content.
            r.messages.push_back({{"role", *role}, {"content", util::char_prefix(util::trim(*content), kMessageChars)}});
        }
        // The limits are tested after the loop, so a malformed message is reported before an
        // overlong conversation. Eight user and nine assistant messages pass; a ninth user message
        // fails, whatever the total.
        if (users > kMaxUserMessages || r.messages.size() > kMaxMessages)
            return std::unexpected(Error(400, Pair{"这轮对话已经够长了，请确认方案或重新开始",
                                                   "This conversation is long enough. Confirm the plan or start over."}
                                                  .in(lang)));
        r.from_user = users > 0;
    }
    return r;
}

// The cases are tried in order: a label issue, an existing work, a "no_action" state, then a
// general question. Only "label" is tested for, so "handling" and no issue take the same path.
json opening_turn(const Context& c, const std::optional<std::string>& issue) {
    const auto& lang = c.lang;
    const bool en = lang == "en";
    json replies = json::array();
    std::string reply;
    // Without a sender domain the reply is left out, since its text would keep a bare placeholder.
    const auto domain_reply = [&](Pair pair) {
        if (!c.sender_domain.empty()) replies.push_back(fill(pair.in(lang), "{domain}", c.sender_domain));
    };
    if (issue == "label") {
        reply = fill(Pair{"这封现在分在『{labels}』。应该分到哪一类？",
                          "This email is filed under \"{labels}\". Which category should it be in?"}
                         .in(lang),
                     "{labels}", c.label_names());
        // Offers up to three labels the AI did not give this e-mail. The closing "let me explain"
        // reply then makes four at most.
        for (const auto& l : c.labels) {
            if (replies.size() == 3) break;
            if (std::find(c.ai_labels.begin(), c.ai_labels.end(), l.key) == c.ai_labels.end()) replies.push_back(l.name);
        }
    } else if (c.work_title) {
        reply = fill(Pair{"这封判成了需要处理，所以建了一项工作『{title}』。以后这类邮件怎么处理？",
                          "This email was marked as needing action, so it became the task \"{title}\". How should "
                          "emails like this be handled from now on?"}
                         .in(lang),
                     "{title}", *c.work_title);
        replies.push_back(Pair{"这类都不用处理", "None of these need action"}.in(lang));
        domain_reply(Pair{"只有 {domain} 发来的不用", "Only ones from {domain} don't"});
    } else if (c.handling_state == "no_action") {
        reply = Pair{"这封判成了不用处理。以后这类邮件都要处理吗？",
                     "This email was marked as no action needed. Should emails like this need action from now on?"}
                    .in(lang);
        replies.push_back(Pair{"这类都要处理", "All of these need action"}.in(lang));
        domain_reply(Pair{"只有 {domain} 发来的要处理", "Only ones from {domain} do"});
    } else {
        // Either sign is enough for the "no action" wording: the state is "done", or the action
        // type maps to "skip".
        const bool skip = c.handling_state == "done" || handling_of_action(c.action_type) == "skip";
        const std::string verdict = skip ? (en ? "needs no action" : "不用") : (en ? "needs action" : "需要");
        reply = fill(fill(Pair{"这封现在分在『{labels}』，{verdict}处理。你觉得哪里不对？",
                               "This email is filed under \"{labels}\" and {verdict}. What looks wrong?"}
                              .in(lang),
                          "{labels}", c.label_names()),
                     "{verdict}", verdict);
        replies.push_back(Pair{"要不要处理判错了", "Wrong about action"}.in(lang));
        replies.push_back(Pair{"分类不对", "Wrong category"}.in(lang));
    }
    replies.push_back(kExplain.in(lang));
    return {{"reply", std::move(reply)}, {"replies", std::move(replies)}, {"proposal", nullptr}};
}

json read_turn(const json& result, const Context& c) {
    const auto* raw = api::http::text_member(result, "reply");
    // Trimming comes before the cut, so leading blanks do not use up the 400 characters and a
    // reply of blanks becomes empty and leads to the fallback.
    const std::string reply = raw ? util::char_prefix(util::trim(*raw), kReplyChars) : std::string();
    if (!result.is_object() || reply.empty())
        return {{"reply", Pair{"我没听清。用一句话说说这封哪里不对。",
                               "I didn't catch that. In one sentence, what's wrong with this email?"}
                              .in(c.lang)},
                {"replies", json::array({kExplain.in(c.lang)})},
                {"proposal", nullptr}};
    const auto proposal = read_proposal(api::http::member_or_null(result, "proposal"), c);
    json replies = json::array();
    const auto& offered = api::http::member_or_null(result, "replies");
    // Quick replies are read only when no valid proposal came with the turn. A proposal that
    // read_proposal rejects therefore still leaves the user with the offered replies.
    if (!proposal && offered.is_array()) {
        for (const auto& r : offered) {
            // The limit counts accepted replies, so blanks and non-strings are skipped without
            // taking one of the four places.
            if (replies.size() == kQuickReplies) break;
            if (!r.is_string()) continue;
            const auto text = util::trim(r.get_ref<const std::string&>());
            if (!text.empty()) replies.push_back(util::char_prefix(text, kQuickReplyChars));
        }
    }
    return {{"reply", reply}, {"replies", std::move(replies)}, {"proposal", proposal ? proposal->to_json() : json()}};
}

}  // namespace tidepost::feedback
