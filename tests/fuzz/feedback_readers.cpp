// The readers of the personal feedback chat: what the page sends (a chat
// request, a proposal sent back for a trial or a confirmation) and what the
// chat workflow answers (a turn with its proposal), read against one fixed
// context. Any value read gives a bounded result: a reply of at most 400
// characters, at most four quick replies of 16, at most five label keys of
// labels the viewer sees and two rewrites, a rule of 300 characters,
// conflicts naming only rules of the other handling, the sender domain and
// the guidance version taken from the context, and a proposal written out
// reads again to the same kind, labels and text.
#include "check.hpp"

#include "api/http.hpp"
#include "core/util.hpp"
#include "feedback/proposal.hpp"
#include "feedback/turn.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

using tidepost::fuzz::require;
namespace fb = tidepost::feedback;
namespace util = tidepost::core::util;
using nlohmann::json;

namespace {

const fb::Context& fixed_context() {
    static const fb::Context c = [] {
        fb::Context c;
        c.id = "7f7f7f7f-0000-4000-8000-000000000e01";
        c.subject = "周报 第 123 期";
        c.sender_address = "reports@acme.example";
        c.sender_domain = "acme.example";
        c.handling_state = "pending";
        c.action_type = "action_required";
        c.ai_labels = {"work"};
        c.labels_before_edit = {"bills"};
        c.labels = {{"work", "工作", "工作上的邮件"},
                    {"bills", "账单", "账单和发票"},
                    {"News", "新闻", ""},
                    {"ads", "Ads", "广告\n\n促销"},
                    {"travel", "出行", "机票酒店"},
                    {"family", "家人", "家里的事"}};
        c.rules = {{"acme.example", "周报", "周报要看", "handle", 0}, {"", "", "广告不用管", "skip", 3}};
        c.guidance_version_id = "v-7";
        c.lang = "zh";
        return c;
    }();
    return c;
}

bool visible(const std::string& key) {
    const auto& labels = fixed_context().labels;
    return std::any_of(labels.begin(), labels.end(), [&](const fb::FeedbackLabel& l) { return l.key == key; });
}

void check_proposal(const fb::Proposal& p) {
    const auto& c = fixed_context();
    if (const auto* h = p.handling()) {
        require(h->handling == "handle" || h->handling == "skip", "a handling is handle or skip");
        require(!h->rule.empty() && util::char_length(h->rule) <= 300, "a rule holds 1 to 300 characters");
        require(util::char_length(h->subject_hint) <= 200, "a subject hint holds at most 200 characters");
        require(h->scope == "any" || h->scope == "domain", "a scope is any or domain");
        require(h->sender_domain == (h->scope == "domain" ? c.sender_domain : ""), "the sender domain is the context's");
        require(h->base_version_id == c.guidance_version_id, "the base version is the context's");
        for (auto id : h->conflicts)
            require(std::any_of(c.rules.begin(), c.rules.end(),
                                [&](const fb::Rule& r) { return r.number == id && r.handling != h->handling; }),
                    "a conflict names a rule of the other handling");
    } else {
        const auto& l = *p.labels();
        require(l.labels.size() <= fb::kMaxProposalLabels, "at most five labels");
        require(l.rewrites.size() <= fb::kMaxRewrites, "at most two rewrites");
        for (const auto& key : l.labels) require(visible(key), "a label is one the viewer sees");
        for (const auto& r : l.rewrites) {
            require(visible(r.label_key), "a rewrite names a label the viewer sees");
            require(!r.description.empty() && util::char_length(r.description) <= 500,
                    "a description holds 1 to 500 characters");
        }
        require(l.no_fit || (!l.labels.empty() && !l.rewrites.empty()), "a label proposal has labels and rewrites");
    }
    const json written = p.to_json();
    const auto again = fb::read_proposal(written, c);
    require(again.has_value(), "a proposal written out reads again");
    require((again->handling() != nullptr) == (p.handling() != nullptr), "read again it is of the same kind");
    if (p.labels()) require(again->labels()->labels == p.labels()->labels, "read again it has the same labels");
    require(again->to_json() == written, "read again it writes out the same");
}

void check_turn(const json& turn) {
    require(turn.is_object(), "a turn is an object");
    const auto& reply = turn["reply"];
    require(reply.is_string(), "a turn has a reply");
    const auto& text = reply.get_ref<const std::string&>();
    require(!text.empty() && util::char_length(text) <= fb::kReplyChars, "a reply holds 1 to 400 characters");
    const auto& replies = turn["replies"];
    require(replies.is_array() && replies.size() <= fb::kQuickReplies, "at most four quick replies");
    for (const auto& r : replies)
        require(r.is_string() && util::char_length(r.get_ref<const std::string&>()) <= fb::kQuickReplyChars,
                "a quick reply holds at most 16 characters");
    const auto& proposal = turn["proposal"];
    if (proposal.is_null()) return;
    const auto read = fb::read_proposal(proposal, fixed_context());
    require(read.has_value(), "a turn's proposal reads again");
    require(read->to_json() == proposal, "a turn's proposal is the one read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = tidepost::api::http::read_json(tidepost::fuzz::text(data, size));
    if (!value) return 0;
    const auto& c = fixed_context();
    // the chat workflow's answer, and the proposal as the page sends it back
    check_turn(fb::read_turn(*value, c));
    for (const json* v : {&*value, &tidepost::api::http::member_or_null(*value, "proposal")})
        if (auto p = fb::read_proposal(*v, c)) check_proposal(*p);
    (void)fb::same_rules_version(*value, c);
    if (auto p = fb::read_proposal(tidepost::api::http::member_or_null(*value, "proposal"), c); p && p->labels())
        (void)fb::same_label_rules(*value, p->labels()->rewrites, c.labels);
    // the page's chat request
    if (auto request = fb::read_chat_request(*value, "en")) {
        require(request->messages.size() <= fb::kMaxMessages, "at most 18 messages");
        for (const auto& m : request->messages)
            require(util::char_length(m["content"].get_ref<const std::string&>()) <= fb::kMessageChars,
                    "a message holds at most 500 characters");
    }
    return 0;
}
