/*
 * Turns an e-mail and its AI analysis into a handling decision, without I/O. Policy::decide tries
 * its sources in order and returns at the first that applies: a proved platform notice, an
 * enforcement finding, a matching team rule, and last initial_decision. That fallback weighs
 * action type, importance and, through is_no_reply, the sender address. A platform claim counts
 * here only if email.dkim_pass was filled beforehand.
 */
#include "screening/policy.hpp"

#include "core/util.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tidepost::screening::policy {

namespace {

std::string_view action_label(std::string_view action) {
    if (action == "reply_required") return "需回信";
    if (action == "action_required") return "需内部动作";
    if (action == "fyi") return "仅知会";
    if (action == "noise") return "营销与自动通知";
    return "";
}

// Digits are no boundary on this side, though they are after the word: "noreply2@" can match,
// while "2noreply@" cannot.
bool word_boundary_before(std::string_view a, std::size_t at) {
    if (at == 0) return true;
    const char c = a[at - 1];
    return c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
}

bool word_boundary_after(std::string_view a, std::size_t at) {
    if (at == a.size()) return true;
    const char c = a[at];
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '@' || c == '_';
}

bool is_separator(char c) { return c == '-' || c == '.' || c == '_'; }

// The length of the word `parts` (with optional single separators between
// them) starting at `at`, or none.
std::optional<std::size_t> word_at(std::string_view a, std::size_t at, std::initializer_list<std::string_view> parts) {
    std::size_t i = at;
    bool first = true;
    for (auto part : parts) {
        if (!first && i < a.size() && is_separator(a[i])) ++i;
        first = false;
        if (a.substr(i, part.size()) != part) return std::nullopt;
        i += part.size();
    }
    return i - at;
}

}  // namespace

bool Policy::claims_platform(const email::Email& email) const {
    if (email.platform) return true;
    return platform_sender && core::util::to_lower(core::util::trim(email.sender_address)) == *platform_sender;
}

bool Policy::is_platform_notification(const email::Email& email) const {
    if (!platform_sender || !claims_platform(email)) return false;
    const auto at = platform_sender->rfind('@');
    if (at == std::string::npos || at + 1 == platform_sender->size()) return false;
    const std::string_view domain = std::string_view(*platform_sender).substr(at + 1);
    // The domain must be equal as a whole; a passing signature of a subdomain or parent domain
    // does not prove the claim.
    return std::find(email.dkim_pass.begin(), email.dkim_pass.end(), domain) != email.dkim_pass.end();
}

bool is_no_reply(std::string_view address) {
    const auto a = core::util::to_lower(core::util::trim(address));
    if (a.find('@') == std::string::npos) return false;
    for (std::size_t at = 0; at < a.size(); ++at) {
        if (!word_boundary_before(a, at)) continue;
        for (auto word : {word_at(a, at, {"no", "reply"}), word_at(a, at, {"do", "not", "reply"})})
            if (word && word_boundary_after(a, at + *word)) return true;
    }
    return false;
}

Decision initial_decision(const Policy& policy, const email::Email& email, const analysis::Analysis& analysis) {
    if (!analysis.action_type) return {"triaging", "ai", "AI 没有给出是否需要处理", std::nullopt};
    const auto& action = *analysis.action_type;
    const auto label = action_label(action);
    if (action == "reply_required" || action == "action_required")
        return {"open", "ai", fmt::format("AI 判定：{}", label), std::nullopt};
    if (action == "fyi" || action == "noise") {
        // Tested before auto_archive, so an important mail waits for a person even when its sender
        // is a no-reply address.
        if (analysis.importance == "high" || analysis.importance == "urgent")
            return {"triaging", "ai", "AI 认为重要但无需动作，请人工判断", std::nullopt};
        if (policy.auto_archive && is_no_reply(email.sender_address))
            return {"no_action", "ai", fmt::format("AI 判定：{}（系统自动发信地址）", label), std::nullopt};
        return {"triaging", "ai", fmt::format("AI 建议无需处理（{}），请确认", label), std::nullopt};
    }
    return {"triaging", "ai", "AI 没有给出是否需要处理", std::nullopt};
}

Decision Policy::decide(const email::Email& email, const analysis::Analysis& analysis,
                        const std::vector<std::string>& labels) const {
    if (is_platform_notification(email)) return {"no_action", "system", std::string(kPlatformReason), std::nullopt};
    // A missing enforcement value and "none" both fall through to the rules.
    if (analysis.enforcement && *analysis.enforcement != "none")
        return {"open", "ai", "强制保护：有强制后果", "enforcement"};
    // The first matching rule ends the search and its name goes into the reason, so the order of
    // the vector decides which rule is quoted.
    for (const auto& rule : rules)
        if (rule.conditions.matches(email.sender_address, email.subject, labels))
            return {"no_action", "rule", fmt::format("命中自动无需处理规则「{}」", rule.name), std::nullopt};
    return initial_decision(*this, email, analysis);
}

}  // namespace tidepost::screening::policy
