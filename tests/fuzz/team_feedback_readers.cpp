// The readers of the team feedback chat: what the chat workflow answers (a
// reply, quick replies and a team proposal), the chat turn the page sends
// and the confirmation it sends back, read against one fixed chat. Any value
// read gives a bounded result: a reply of at most 400 UTF-16 units, at most
// four quick replies of 16, a proposal of at most five visible label keys,
// a new label of 1 to 20 units without commas, a rule to keep, to add to an
// enabled rule with keys, or to create, instructions of 300 characters; and
// a proposal the page sends back unedited is read by the confirmation
// without a crash.
#include "check.hpp"

#include "api/http.hpp"
#include "core/util.hpp"
#include "feedback/team_proposal.hpp"
#include "feedback/team_request.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

using tidepost::fuzz::require;
namespace tf = tidepost::feedback::team_feedback;
namespace util = tidepost::core::util;
using nlohmann::json;

namespace {

const tf::Chat& fixed_chat() {
    static const tf::Chat c = [] {
        tf::Chat c;
        c.email_id = "7f7f7f7f-0000-4000-8000-000000000e02";
        c.subject = "订单 12345678 已发货";
        c.sender_address = "Notice@Shop.Example";
        c.label_keys = {"ship", "gone"};
        for (auto [key, name] : {std::pair{"bill", "账单"}, {"ship", "物流"}, {"News", "新闻"}, {"ads", "Ads"}, {"x,y", "逗号"}}) {
            tidepost::labels::catalog::Label l;
            l.key = key;
            l.name = name;
            c.labels.push_back(l);
        }
        c.flows = {tf::Flow{"r-on", "物流组", true, 10, {"ship"}, "p1"}, tf::Flow{"r-off", "停用", false, 20, {"bill"}, nullptr},
                   tf::Flow{"r-empty", "空", true, json("x"), {}, nullptr}};
        tf::settle(c);
        return c;
    }();
    return c;
}

bool visible(const json& key) {
    const auto& labels = fixed_chat().labels;
    return key.is_string() && std::any_of(labels.begin(), labels.end(), [&](const auto& l) { return l.key == key.get<std::string>(); });
}

std::size_t units(const json& text) { return util::utf16_length(text.get_ref<const std::string&>()); }

void check_proposal(const json& p) {
    static const char* const kTypes[] = {"classification", "importance_action", "workflow", "mixed"};
    require(std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* t) { return p["issueType"] == t; }), "a known issue type");
    require(p["labels"].is_array() && p["labels"].size() <= tf::kMaxLabels, "at most five labels");
    for (const auto& k : p["labels"])
        require(visible(k) || std::find(fixed_chat().label_keys.begin(), fixed_chat().label_keys.end(), k.get<std::string>()) !=
                                  fixed_chat().label_keys.end(),
                "a label is visible or the e-mail's own");
    if (const auto& nl = p["newLabel"]; !nl.is_null()) {
        require(units(nl["name"]) >= 1 && units(nl["name"]) <= 20, "a new label's name holds 1 to 20 units");
        require(nl["name"].get<std::string>().find(',') == std::string::npos && nl["name"].get<std::string>().find("，") == std::string::npos,
                "a new label's name has no comma");
        require(units(nl["description"]) >= 1 && units(nl["description"]) <= 500, "a description holds 1 to 500 units");
    }
    const auto& wf = p["workflow"];
    if (wf["mode"] == "add") {
        require(wf["ruleId"] == "r-on", "only an enabled rule with keys is added to");
    } else if (wf["mode"] == "create") {
        require(units(wf["name"]) >= 1 && units(wf["name"]) <= 40 && wf["assigneeProfileId"] == "", "a rule to create has a name");
    } else {
        require(wf == json{{"mode", "keep"}} && p["workflowInstruction"] == "", "keep has no assignment instruction");
    }
    for (const char* m : {"classificationInstruction", "importanceActionInstruction", "workflowInstruction"})
        require(util::char_length(p[m].get_ref<const std::string&>()) <= tf::kInstructionChars, "an instruction holds at most 300 characters");
    require(util::char_length(p["subjectHint"].get_ref<const std::string&>()) <= tf::kSubjectHintChars, "a subject hint holds at most 200");
    // the page sends it back as it is, with the e-mail's id
    json back = p;
    back["emailId"] = fixed_chat().email_id;
    for (const char* role : {"team_admin", "member"}) (void)tf::read_confirm_request(back, role, "zh");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = tidepost::api::http::read_json(tidepost::fuzz::text(data, size));
    if (!value) return 0;
    const auto& chat = fixed_chat();
    for (const char* issue : {"classification", "mixed"}) {
        const json turn = tf::read_reply(*value, chat, issue);
        require(turn["reply"].is_string() && units(turn["reply"]) >= 1 && units(turn["reply"]) <= tf::kReplyUnits,
                "a reply holds 1 to 400 units");
        require(turn["replies"].is_array() && turn["replies"].size() <= tf::kQuickReplies, "at most four quick replies");
        for (const auto& r : turn["replies"]) require(r.is_string() && units(r) <= tf::kQuickReplyUnits, "a quick reply holds at most 16 units");
        if (!turn["proposal"].is_null()) check_proposal(turn["proposal"]);
    }
    if (auto p = tf::read_proposal(*value, chat, "workflow")) check_proposal(*p);
    // the page's chat turn and its confirmation
    if (auto turn = tf::read_chat_turn(*value, "en")) {
        require(turn->messages.size() <= tf::kMaxMessages, "at most 18 messages");
        (void)tf::infer_issue_type(turn->messages);
    }
    if (auto request = tf::read_confirm_request(*value, "team_admin", "en")) {
        require(request->email_id.size() == 36, "a confirmation names an e-mail");
        if (request->new_label) require(util::char_length(request->new_label->name) <= 20, "a new label's name holds at most 20");
    }
    return 0;
}
