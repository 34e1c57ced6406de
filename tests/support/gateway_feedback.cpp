/*
 * Plays both feedback chats from their input and carries out the two server functions on the
 * gateway's tables. The constructor ties each chat to its fallback answer and registers the
 * functions, whose callbacks share ownership of Kept with the object, so the seeds stay valid for
 * as long as either holds them. Each function checks that the rows still stand as the caller saw
 * them before it writes, and answers a mismatch with "ok": false. A seed is recorded only by a
 * call that succeeds, under Kept's own mutex, taken inside the gateway's update.
 */
#include "support/gateway_feedback.hpp"

#include "core/util.hpp"
#include "support/gateway.hpp"

#include <algorithm>
#include <initializer_list>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

constexpr const char* kPersonalChat = "morvane-personal-feedback-chat";
constexpr const char* kTeamChat = "morvane-feedback-chat";

bool feedback_of_team(const json& row, const std::string& org, const std::string& team) {
    return text_of(row, "organization_id") == org && text_of(row, "team_id") == team;
}

bool feedback_is_null(const json& row, const char* name) {
    auto it = row.find(name);
    return it == row.end() || it->is_null();
}

// Anything but an integer, a missing column included, reads as 0. The highest id or version number
// of an empty table is therefore 0, and the first new one is 1.
std::int64_t feedback_int_of(const json& row, const char* name) {
    auto it = row.find(name);
    return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Takes what follows the last '@', in lower case, and drops closing angle brackets, so a sender
// ending in "@Mail.Example>" gives "mail.example". Without an '@' the whole text counts as the
// domain.
std::string feedback_domain_of(const std::string& address) {
    const auto at = address.rfind('@');
    auto d = core::util::ascii_lower(at == std::string::npos ? address : address.substr(at + 1));
    while (!d.empty() && d.back() == '>') d.pop_back();
    return d;
}

// The dot put in front keeps the match to whole parts of the name: "news.shop.example" matches
// "shop.example", "myshop.example" does not. An empty domain on either side matches nothing.
bool feedback_domain_matches(const std::string& domain, const std::string& wanted) {
    if (domain.empty() || wanted.empty()) return false;
    return domain == wanted || domain.ends_with("." + wanted);
}

// The longest piece of the hint between masked numbers, lower-cased.
std::string feedback_hint_piece(const std::string& hint) {
    std::string best, cur;
    // The added '#' closes the last piece, so nothing is left to do after the loop. "Order ##
    // shipped today" gives "Order" (5), an empty piece and "shipped today" (13), and the last is
    // kept. Between pieces of equal length the first stays.
    for (char c : hint + "#") {
        if (c == '#') {
            if (core::util::trim(cur).size() > best.size()) best = std::string(core::util::trim(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    return core::util::lower_full(best);
}

// Recent mail the AI judged and a published handling rule speaks about
// goes back into the screening queue.
void feedback_requeue(Gateway::Tables& t, const std::string& org, const std::string& team, const json& seed) {
    const auto handling = text_of(seed, "handling");
    const auto domain = text_of(seed, "sender_domain");
    const auto piece = feedback_hint_piece(text_of(seed, "subject_hint"));
    const auto since = text_of(seed, "since");
    const auto current = text_of(seed, "current_email_id");
    const auto now = core::util::now_iso();
    auto& jobs = t["email_ai_jobs"];
    std::int64_t last = 0;
    // New job ids continue from the highest in the whole table, not from this organisation's
    // highest, so they cannot clash with another organisation's jobs.
    for (const auto& j : jobs) last = std::max(last, feedback_int_of(j, "id"));
    for (const auto& m : t["email_messages"]) {
        if (!feedback_of_team(m, org, team) || !feedback_is_null(m, "deleted_at") || text_of(m, "id") == current) continue;
        // The times are compared as text, which gives the right order only while both are written
        // in the same ISO form. An empty "since" sets no lower limit.
        if (text_of(m, "received_at") < since || text_of(m, "state_actor_type") != "ai") continue;
        const auto state = text_of(m, "handling_state");
        // A "skip" rule looks at mail that is "open"; any other handling looks at mail in
        // "triaging" or "no_action". Mail in another state keeps it and gets no job.
        if (handling == "skip" ? state != "open" : (state != "triaging" && state != "no_action")) continue;
        // A given domain decides alone, and the subject is then not looked at. Only without one
        // must the subject contain the hint's piece, both in lower case.
        if (!domain.empty() ? !feedback_domain_matches(feedback_domain_of(text_of(m, "sender_address")), domain)
                            : core::util::lower_full(text_of(m, "subject")).find(piece) == std::string::npos)
            continue;
        const auto id = text_of(m, "id");
        // An e-mail that has a job already gets that job set back to pending instead of a second
        // one. The search runs anew for each e-mail, because the push_back below can move the
        // jobs.
        auto job = std::find_if(jobs.begin(), jobs.end(), [&](const json& j) { return text_of(j, "email_message_id") == id; });
        if (job != jobs.end()) {
            (*job)["status"] = "pending";
            (*job)["available_at"] = now;
            (*job)["updated_at"] = now;
        } else {
            jobs.push_back({{"id", ++last},
                            {"organization_id", org},
                            {"email_message_id", id},
                            {"status", "pending"},
                            {"attempts", 0},
                            {"available_at", now},
                            {"created_at", now},
                            {"updated_at", now}});
        }
    }
}

// Publishes a rule in one update: it finds the space's active and draft rows, compares both with
// what the caller saw, archives the active one, syncs the draft, adds the new version and queues
// mail. Both checks come before the first write, so a refusal leaves the rows as they were.
json feedback_publish_rule(Gateway& gw, FeedbackChats::Kept& kept, const json& args) {
    const auto org = text_of(args, "p_organization_id"), team = text_of(args, "p_team_id");
    const auto actor = text_of(args, "p_actor_profile_id");
    json reply;
    gw.update({"ai_guidance_versions", "email_ai_jobs", "email_messages"}, [&](Gateway::Tables& t) {
        auto& versions = t["ai_guidance_versions"];
        // These point at rows inside the table, so their last use has to come before the push_back
        // below, which can move the rows.
        json* active = nullptr;
        json* draft = nullptr;
        std::int64_t last = 0;
        for (auto& r : versions) {
            if (!feedback_of_team(r, org, team)) continue;
            // Archived and draft rows count too, so the new number lies above all of this space's:
            // with 1 archived, 2 active and 3 as the draft, the new version is 4.
            last = std::max(last, feedback_int_of(r, "version_no"));
            if (text_of(r, "status") == "active") active = &r;
            if (text_of(r, "status") == "draft") draft = &r;
        }
        const json base = args.value("p_base_version_id", json());
        // Null stands for "none" on both sides. A first publication passes when no row is active
        // and p_base_version_id is missing or null; an id on one side only, or two different ids,
        // gives "base_changed".
        if ((active ? (*active)["id"] : json()) != base) {
            reply = {{"ok", false}, {"code", "base_changed"}};
            return;
        }
        const json draft_id = args.value("p_draft_id", json());
        // The id alone would not show that the draft was edited since the caller read it, so the
        // revision must match as well: a caller holding revision 4 is refused once the draft
        // stands at 5.
        if ((draft ? (*draft)["id"] : json()) != draft_id ||
            (draft && draft->value("revision", json()) != args.value("p_draft_revision", json()))) {
            reply = {{"ok", false}, {"code", "draft_changed"}};
            return;
        }
        const auto now = core::util::now_iso();
        // Stays null when nothing was active. The id is copied out because the new row names it as
        // its source and the reply returns it.
        json retired;
        if (active) {
            retired = (*active)["id"];
            (*active)["status"] = "archived";
            (*active)["retired_at"] = now;
            (*active)["updated_at"] = now;
        }
        bool synced = false;
        // Without an object in p_draft_content the draft keeps its content and revision, and
        // "draft_synced" is false. A synced draft goes up one revision, so a later call that still
        // holds the old number gets "draft_changed".
        if (draft && args.value("p_draft_content", json()).is_object()) {
            (*draft)["content"] = args["p_draft_content"];
            (*draft)["revision"] = feedback_int_of(*draft, "revision") + 1;
            (*draft)["updated_at"] = now;
            synced = true;
        }
        const auto id = core::util::new_id();
        versions.push_back({{"id", id},
                            {"organization_id", org},
                            {"team_id", team},
                            {"version_no", last + 1},
                            {"status", "active"},
                            {"content", args.value("p_content", json::object())},
                            {"revision", 1},
                            {"tested_at", nullptr},
                            {"tested_revision", nullptr},
                            {"test_summary", json::object()},
                            {"looser_seen_revision", nullptr},
                            {"source_version_id", retired},
                            {"notes", args.value("p_notes", json())},
                            {"created_by", actor.empty() ? json() : json(actor)},
                            {"created_at", now},
                            {"updated_at", now},
                            {"published_by", actor.empty() ? json() : json(actor)},
                            {"published_at", now},
                            {"retired_at", nullptr}});
        const json seed = args.value("p_seed", json::object());
        feedback_requeue(t, org, team, seed);
        {
            std::lock_guard lock(kept.mu);
            kept.seeds.push_back(seed);
        }
        reply = {{"ok", true},
                 {"version_id", id},
                 {"version_no", last + 1},
                 {"retired_version_id", retired},
                 {"draft_synced", synced}};
    });
    return reply;
}

// Works in two passes: the first finds each label and compares its description with the original
// the caller saw, the second writes. A single unknown key or changed description therefore refuses
// the whole set before a row is touched.
json feedback_apply_label_rule(Gateway& gw, FeedbackChats::Kept& kept, const json& args) {
    const auto org = text_of(args, "p_organization_id"), team = text_of(args, "p_team_id");
    const auto actor = text_of(args, "p_actor_profile_id");
    const json rewrites = args.value("p_rewrites", json::array());
    if (!rewrites.is_array() || rewrites.empty()) return {{"ok", false}, {"code", "invalid_rewrites"}};
    json reply;
    gw.update({"email_labels"}, [&](Gateway::Tables& t) {
        auto& labels = t["email_labels"];
        std::vector<json*> rows;
        for (const auto& r : rewrites) {
            const auto key = text_of(r, "key");
            auto row = std::find_if(labels.begin(), labels.end(),
                                    [&](const json& l) { return feedback_of_team(l, org, team) && text_of(l, "key") == key; });
            if (row == labels.end() || text_of(*row, "description") != text_of(r, "original")) {
                reply = {{"ok", false}, {"code", "rules_changed"}};
                return;
            }
            // The pointer stays good for the second pass, as no label is added or removed in
            // between.
            rows.push_back(&*row);
        }
        const auto now = core::util::now_iso();
        json changed = json::array();
        // Each rewrite has either added one row or ended the call, so both lists have the same
        // length and order, and index i joins a rewrite to its label.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            auto& row = *rows[i];
            // The old description has to be copied before the assignment below, or "before" would
            // show the new text.
            changed.push_back({{"key", row["key"]},
                               {"name", row.value("name", json())},
                               {"before", row.value("description", json())},
                               {"after", rewrites[i]["description"]}});
            row["description"] = rewrites[i]["description"];
            row["updated_by"] = actor.empty() ? json() : json(actor);
            row["updated_at"] = now;
        }
        {
            std::lock_guard lock(kept.mu);
            kept.seeds.push_back(args.value("p_seed", json::object()));
        }
        reply = {{"ok", true}, {"labels", std::move(changed)}, {"run_id", core::util::new_id()}};
    });
    return reply;
}

}  // namespace

FeedbackChats::FeedbackChats(Gateway& gateway)
    : personal_(gateway, kPersonalChat, plain_answer), team_(gateway, kTeamChat, team_answer), kept_(std::make_shared<Kept>()) {
    gateway.on_rpc("publish_personal_guidance_rule",
                   [&gateway, kept = kept_](const json& args) { return feedback_publish_rule(gateway, *kept, args); });
    gateway.on_rpc("apply_personal_label_rule",
                   [&gateway, kept = kept_](const json& args) { return feedback_apply_label_rule(gateway, *kept, args); });
}

FeedbackChats::~FeedbackChats() = default;

void FeedbackChats::push(Answer answer) { personal_.push(std::move(answer)); }
void FeedbackChats::push_data(json data) { personal_.push_data(std::move(data)); }
std::vector<json> FeedbackChats::calls() const { return personal_.calls(); }
void FeedbackChats::push_team(Answer answer) { team_.push(std::move(answer)); }
void FeedbackChats::push_team_data(json data) { team_.push_data(std::move(data)); }
std::vector<json> FeedbackChats::team_calls() const { return team_.calls(); }

namespace {

// What the user's turns say is wrong, read the way the assistant would: the
// categories, the importance or handling, the assignment rule, or "several"
// without saying which.
struct Complaint {
    bool classification = false, importance = false, workflow = false, several = false;
    // The flag "several" is left out of the sum, since it names no area.
    int areas() const { return int(classification) + int(importance) + int(workflow); }
};

Complaint complaint_of(const json& messages) {
    std::string said;
    // The assistant's turns must stay out: the question team_answer asks contains "分类" and "交给"
    // itself, and would set two flags the user never raised.
    for (const auto& m : messages)
        if (m.is_object() && m.value("role", "") == "user") said += m.value("content", "") + "\n";
    const auto lower = core::util::lower_full(said);
    // A word also matches inside a longer one, so "handl" finds "handle" and "handling". One
    // message can set more than one flag: "wrong label, and the owner too" sets classification and
    // workflow, which makes two areas.
    const auto any = [&](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&](const char* w) { return lower.find(w) != std::string::npos; });
    };
    Complaint c;
    c.classification = any({"分类", "标签", "categor", "label"});
    c.importance = any({"重要", "紧急", "处理", "回复", "无需", "important", "urgent", "handl", "reply"});
    c.workflow = any({"规则", "工作流", "负责人", "派单", "交给", "rule", "workflow", "assignee", "owner"});
    c.several = any({"多处", "都不对", "several", "multiple"});
    return c;
}

}  // namespace

json FeedbackChats::team_answer(const json& input) {
    const json chat = input.value("chat", json::object());
    const json messages = input.value("messages", json::array());
    std::size_t users = 0;
    for (const auto& m : messages)
        if (m.is_object() && m.value("role", "") == "user") ++users;
    const Complaint said = complaint_of(messages);
    // A question only when the user has not yet said what is wrong: an area
    // the user already named is never asked about again.
    if (said.areas() == 0 && users < 2) {
        if (said.several)
            return {{"reply", "哪几处不对？"}, {"replies", {"分类和负责人都不对", "分类和处理都不对"}}, {"proposal", nullptr}};
        return {{"reply", "明白了。是分类不对，还是该交给别人？"}, {"replies", {"分类打错了", "该交给别人"}}, {"proposal", nullptr}};
    }
    // the first label the e-mail lacks, by name; else its own first key
    const json keys = chat.value("labelKeys", json::array());
    std::string name;
    for (const auto& l : chat.value("labels", json::array()))
        if (std::find(keys.begin(), keys.end(), l.value("key", json())) == keys.end()) {
            name = l.value("name", "");
            break;
        }
    const std::string subject = chat.value("subject", "");
    const std::string target = name.empty() ? std::string("这一类") : name;
    // With labels A and B on offer and only A's key on the e-mail, name is "B", the proposal's
    // label is "B" and the workflow to create is "B跟进". When no name was found, the e-mail's own
    // keys are proposed and the texts say "这一类".
    const json labels = name.empty() ? keys : json::array({name});
    const json create = {{"mode", "create"}, {"name", target + "跟进"}};
    const std::string classify = "主题像「" + subject + "」的邮件分到「" + target + "」";
    json proposal = {{"labels", labels}, {"newLabel", nullptr}, {"workflow", {{"mode", "keep"}}}, {"subjectHint", subject}};
    std::string reply;
    // Zero areas lands here too: a user who still names nothing on the second turn gets the mixed
    // proposal instead of another question. It carries all three instructions even when just two
    // areas were named.
    if (said.areas() != 1) {
        reply = "好的，我整理了一个方案，确认后生效。";
        proposal["issueType"] = "mixed";
        proposal["workflow"] = create;
        proposal["classificationInstruction"] = classify;
        proposal["importanceActionInstruction"] = "这类邮件要尽快回复";
        proposal["workflowInstruction"] = "这类邮件交给专人跟进";
    } else if (said.classification) {
        reply = "好的，这类邮件以后分到「" + target + "」。确认后生效。";
        proposal["issueType"] = "classification";
        proposal["classificationInstruction"] = classify;
    } else if (said.importance) {
        reply = "好的，这类邮件以后都要尽快回复。确认后生效。";
        proposal["issueType"] = "importance_action";
        proposal["importanceActionInstruction"] = "这类邮件要尽快回复";
    } else {
        reply = "好的，这类邮件以后交给专人跟进。确认后生效。";
        proposal["issueType"] = "workflow";
        // A complaint about the assignment alone does not refile the e-mail: its own labels are
        // proposed, and the lacking one only if it has none.
        proposal["labels"] = keys.empty() ? labels : keys;
        proposal["workflow"] = create;
        proposal["workflowInstruction"] = "这类邮件交给专人跟进";
    }
    return {{"reply", reply}, {"replies", json::array()}, {"proposal", std::move(proposal)}};
}

std::vector<json> FeedbackChats::seeds() const {
    // The copy is made under the lock, as a server function may be adding a seed at the same time.
    std::lock_guard lock(kept_->mu);
    return kept_->seeds;
}

// Goes by the number of user turns, not by their wording: below two it asks about the senders,
// from two on "issue" decides between a label rule and a handling rule. Any issue other than
// "label", or none, leads to a handling rule.
json FeedbackChats::plain_answer(const json& input) {
    const json chat = input.value("chat", json::object());
    std::size_t users = 0;
    for (const auto& m : input.value("messages", json::array()))
        if (m.is_object() && m.value("role", "") == "user") ++users;
    const bool en = input.value("lang", "") == "en";
    const bool label = input.value("issue", json()) == "label";
    if (users < 2)
        return {{"reply", en ? "Got it. Should this apply to every sender or only this one?" : "明白了。这条对所有发件人都适用，还是只对这个发件人？"},
                {"replies", en ? json{"Only this sender", "Everyone"} : json{"只对这个发件人", "所有人"}},
                {"proposal", nullptr}};
    if (label) {
        const json labels = chat.value("labels", json::array());
        const json names = chat.value("labelNames", json::array());
        for (const auto& l : labels) {
            // Labels the e-mail has are told by name here, while team_answer tells them by key.
            if (std::find(names.begin(), names.end(), l.value("name", json())) != names.end()) continue;
            const auto key = l.value("key", "");
            // The new description is the old text with one line about this subject added, so what
            // the label already covers is kept.
            return {{"reply", en ? "I'll file mail like this there." : "以后这类邮件分到这里。"},
                    {"replies", json::array()},
                    {"proposal",
                     {{"issue", "label"},
                      {"labels", {key}},
                      {"rewrites",
                       {{{"labelKey", key},
                         {"description", l.value("description", "") + "\n包括主题像「" + chat.value("subject", "") + "」的邮件"}}}},
                      {"noFit", false}}}};
        }
        // Reached when the e-mail has every label on offer, or when none is on offer.
        return {{"reply", en ? "None of the categories fits." : "现有分类都不合适。"},
                {"replies", json::array()},
                {"proposal", {{"issue", "label"}, {"labels", json::array()}, {"rewrites", json::array()}, {"noFit", true}}}};
    }
    // The proposal turns the present handling round: "handle" yields a "skip" rule, and anything
    // else, a missing value included, yields a "handle" rule. Its scope is the sender's domain, or
    // "any" when that is empty.
    const bool skip = chat.value("handling", json()) == "handle";
    const auto domain = chat.value("senderDomain", "");
    return {{"reply", en ? "Here is a rule for mail like this." : "以后这类邮件按这条处理。"},
            {"replies", json::array()},
            {"proposal",
             {{"issue", "handling"},
              {"handling", skip ? "skip" : "handle"},
              {"rule", skip ? "来自 " + domain + " 的通知类邮件不用处理" : "来自 " + domain + " 的邮件都要处理"},
              {"scope", domain.empty() ? "any" : "domain"},
              {"subjectHint", ""},
              {"conflicts", json::array()}}}};
}

// Only "error" comes with a failing status; the other answers have a good envelope and well-formed
// JSON, so the trouble lies in "data" alone. A kind that none of the tests below matches gets the
// deep answer.
Answer FeedbackChats::hostile(const std::string& kind) {
    if (kind == "prose") return Answer::json({{"success", true}, {"data", "当然可以！我觉得这封邮件其实不用处理。"}});
    if (kind == "error")
        return Answer::json({{"success", false}, {"code", "AI_TIMEOUT"}, {"message", "model timed out"}}, 504);
    if (kind == "huge")
        return Answer::json({{"success", true},
                             {"data", {{"reply", std::string(5 * 1024 * 1024, 'a')}, {"replies", json::array()}}}});
    if (kind == "labels") {
        json labels = json::array();
        for (int i = 0; i < 10000; ++i) labels.push_back("label-" + std::to_string(i));
        return Answer::json({{"success", true},
                             {"data",
                              {{"reply", "好的"},
                               {"proposal", {{"issue", "label"}, {"labels", std::move(labels)}, {"noFit", true}}}}}});
    }
    // "deep": written by hand, since nesting this deep would overflow a JSON writer's stack.
    std::string body = R"({"success":true,"data":{"reply":"好的","proposal":)";
    body.append(200000, '[');
    // There must be as many closing brackets as opening ones, or the reader would meet a syntax
    // error instead of the depth. The "}}" then closes "data" and the envelope.
    body.append(200000, ']');
    body += "}}";
    return Answer::text(std::move(body), 200, "application/json");
}

}  // namespace tidepost::testsupport
