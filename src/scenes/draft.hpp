// The rule draft of a custom plug-in: what every drafting starts from. The
// draft input is prepared from the user's one-line requirement, the chosen
// sample e-mails and typed sender addresses; the rule draft is then made
// from it without any model, by splitting words, ranking keywords and a few
// fixed patterns: a name, a description, an icon and a definition that the
// validator accepts. Creating a plug-in saves it at once; AI drafting starts
// from it and falls back to it.
//
// Pure functions; the patterns are the program's own, compiled once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::scenes::draft {

// What drafting reads. `prompt` refers to the caller's text, which must
// outlive the input.
struct DraftInput {
    std::vector<std::string> domains;           // company domains of the senders, else the fallback list
    std::vector<std::string> sender_addresses;  // the sender addresses worth keeping
    std::vector<std::string> subjects;          // one per sample e-mail, in order
    std::vector<std::string> bodies;            // one per sample e-mail: the start of its body, <= 800 characters
    std::string_view prompt;
};

struct Prepared {
    DraftInput input;
    std::vector<std::string> dropped_public;  // personal mailbox domains found among the senders
};

// The draft input from the prompt, sample e-mail rows (members
// "sender_address", "subject", "body_text", "body_preview"; a missing or
// non-text member counts as ""), the typed sender addresses and the domains
// to use when the senders give no company domain. Never fails.
Prepared prepare_draft(std::string_view prompt, const std::vector<nlohmann::json>& samples,
                       const std::vector<std::string>& typed_senders, std::vector<std::string> fallback_domains);

// The rule draft: {"name", "description", "icon", "definition"}. Never fails.
nlohmann::json fallback_draft(const DraftInput& input);

// The pieces of `text` between separators (Unicode white space and
// ",，。！？、"), in order, each trimmed; empty pieces included.
std::vector<std::string> split_words(std::string_view text);

// The caption of the action that closes a work, guessed from a text:
// "已缴费", "已还款", "已处理" or "完成".
std::string guess_done_label(std::string_view text);

// The icon the first matching guess gives, or "Tags".
std::string guess_icon(std::string_view text);

}  // namespace tidepost::scenes::draft
