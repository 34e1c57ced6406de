/*
 * Plays the label design side of the gateway for tests: it proposes label groups from mail
 * subjects, answers a chat about changing labels, and applies the agreed changes to the gateway's
 * tables. The proposing and chatting functions keep no state and are handed to the two scripted
 * workflows in State, through which tests push answers and read calls. A chat turn yields
 * operations in the form the apply step takes, temp ids included. The apply step works on copies
 * of the label, mail and audit tables, which apply_structure_adjustment makes inside gw.update and
 * writes back only after an ok reply.
 */
#include "support/gateway_label_design.hpp"

#include "support/gateway_trash.hpp"
#include "support/scripted_workflow.hpp"

#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

// Where `word` stands in `text` (ASCII case ignored), or npos.
std::size_t find_word(const std::string& text, const std::string& word) {
    // An empty word would be found at 0 in every text, so it counts as absent; otherwise a label
    // without a name would seem named by every chat message. The match is on substrings: "call" is
    // also found in "recall".
    if (word.empty()) return std::string::npos;
    return core::util::ascii_lower(text).find(core::util::ascii_lower(word));
}

// ---- the proposal ----

struct Topic {
    const char* word;   // found in a subject
    const char* label;  // the label proposed for it
    const char* group;
    const char* description;
};

// The order of the rows is the order in which groups and their labels come out. Rows are gathered
// by the text of `group`, so it must be spelled alike in each row of a group. One subject may
// match several rows.
constexpr Topic kTopics[] = {
    {"订单", "订单", "业务往来", "客户或供应商的采购订单、订单确认和变更"},
    {"报价", "报价", "业务往来", "报价单、价格调整和询价"},
    {"样品", "样品", "业务往来", "样品寄送和确认"},
    {"合同", "合同", "业务往来", "合同条款和修改意见"},
    {"agreement", "Agreement", "业务往来", "Agreements and contract drafts"},
    {"lead time", "Lead times", "业务往来", "Questions about lead times and delivery"},
    {"发票", "发票", "财务", "发票开具和寄送"},
    {"付款", "付款", "财务", "付款提醒和尾款"},
    {"invoice", "Invoice", "财务", "Invoices and overdue payments"},
    {"会议", "会议", "内部协作", "会议纪要和会议安排"},
    {"出差", "出差", "内部协作", "出差和行程安排"},
    {"call", "Calls", "内部协作", "Calls and their scheduling"},
    {"投诉", "客户投诉", "客户服务", "客户投诉和处理进展"},
    {"security", "Security", "通知", "Security and system updates"},
};

// Runs each topic over all subjects and gathers the hits per group. A label's count is its
// matching subjects, with at most three of them as examples; a topic without hits adds nothing, so
// a group made here has at least one child.
json propose(const json& input) {
    std::vector<std::string> subjects;
    for (const auto& e : input.value("sample_emails", json::array())) subjects.push_back(text_of(e, "subject"));
    std::vector<std::string> groups;
    std::map<std::string, json> children;  // group -> labels
    std::map<std::string, std::set<std::size_t>> covered;
    std::map<std::string, json> examples;
    for (const auto& t : kTopics) {
        json label_examples = json::array();
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            if (find_word(subjects[i], t.word) == std::string::npos) continue;
            ++count;
            // Indexes in a set count each mail once per group: a single subject with both 订单 and
            // 报价 gives two labels of count 1, but a group of count 1, not 2.
            covered[t.group].insert(i);
            if (label_examples.size() < 3) label_examples.push_back(subjects[i]);
        }
        if (count == 0) continue;
        if (std::find(groups.begin(), groups.end(), t.group) == groups.end()) groups.push_back(t.group);
        children[t.group].push_back({{"name", t.label}, {"description", t.description}, {"count", count},
                                     {"examples", label_examples}, {"recommended", true}, {"note", ""}});
        for (const auto& ex : label_examples)
            if (examples[t.group].size() < 3) examples[t.group].push_back(ex);
    }
    json out = json::array();
    for (const auto& g : groups)
        out.push_back({{"name", g}, {"description", "与「" + g + "」有关的邮件"}, {"count", covered[g].size()},
                       {"examples", examples[g]}, {"recommended", true}, {"note", "按邮件主题归纳"}, {"children", children[g]}});
    // Subjects that match no topic at all still give one group, not recommended and without
    // children. With no subjects the list stays empty.
    if (out.empty() && !subjects.empty()) {
        json ex = json::array();
        for (std::size_t i = 0; i < subjects.size() && i < 3; ++i) ex.push_back(subjects[i]);
        out.push_back({{"name", "其他邮件"}, {"description", "暂时归不到具体业务的邮件"}, {"count", subjects.size()},
                       {"examples", ex}, {"recommended", false}, {"note", "主题里没有认得出的业务词"}, {"children", json::array()}});
    }
    return {{"groups", out}};
}

// ---- the chat ----

json turn(const json& input) {
    // Each user message overwrites the one before, so only the last one is answered. Without any,
    // the text stays empty, names no label, and the turn ends in the not-ready answer.
    std::string message;
    for (const auto& m : input.value("messages", json::array()))
        if (text_of(m, "role") == "user") message = text_of(m, "content");
    const json labels = input.value("labels", json::array());
    // labels named in the message, by where they are named
    std::vector<std::pair<std::size_t, json>> named;
    for (const auto& l : labels)
        if (auto at = find_word(message, text_of(l, "name")); at != std::string::npos) named.emplace_back(at, l);
    // The order of mention decides which label is merged into which. The stable sort keeps catalog
    // order where two names start at the same place, as when one is the beginning of the other.
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto says = [&](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&](const char* w) { return find_word(message, w) != std::string::npos; });
    };

    // Merging is tried before grouping, so a message that fits both gets the merge. The first
    // label named is the source, which disappears, and the second is the target; further names are
    // ignored.
    if (says({"合并", "merge"}) && named.size() >= 2) {
        const auto& from = named[0].second;
        const auto& into = named[1].second;
        return {{"ready", true},
                {"reply", "好的，把「" + text_of(from, "name") + "」合并到「" + text_of(into, "name") + "」。"},
                {"replies", {"就这样", "再看看别的"}},
                {"operations", {{{"type", "merge"}, {"sourceKey", text_of(from, "key")}, {"targetKey", text_of(into, "key")},
                                 {"reason", "两个分类收的是同一类邮件"}}}}};
    }
    const auto open = message.find("「");
    const auto close = open == std::string::npos ? std::string::npos : message.find("」", open);
    if (says({"归到", "放到", "group"}) && !named.empty() && close != std::string::npos) {
        // Positions are bytes, and 「 takes 3 in UTF-8. In 把 A、B 归到「新分组」下 the marks stand at 16 and
        // 28, so 28 - 16 - 3 = 9 bytes are taken from 19: the three characters of the name.
        const std::string group = message.substr(open + 3, close - open - 3);
        json parent;
        json operations = json::array();
        // Only a top-level label can serve as the parent, as the apply step refuses any other. The
        // name must match exactly here, case included.
        for (const auto& l : labels)
            if (text_of(l, "name") == group && !l.value("parentKey", json()).is_string()) parent = l.value("key", json());
        if (parent.is_null()) {
            // The temp id stands in for the key that the apply step will draw. The create has to
            // come before the updates that use it, since temp ids are known only once their create
            // has been handled.
            parent = "group-1";
            operations.push_back({{"type", "create"}, {"tempId", "group-1"}, {"name", group}, {"description", ""},
                                  {"color", "teal"}, {"parentKey", nullptr}, {"reason", "新的上级分组"}});
        }
        // The group's own name stands in the message too, so an existing group label is among the
        // named ones. It is left out, as a label cannot be its own parent.
        for (const auto& [_, l] : named)
            if (text_of(l, "name") != group)
                operations.push_back({{"type", "update"}, {"key", text_of(l, "key")}, {"parentKey", parent},
                                      {"reason", "归到「" + group + "」下"}});
        return {{"ready", true},
                {"reply", "好的，把提到的分类归到「" + group + "」下。"},
                {"replies", {"就这样", "再看看别的"}},
                {"operations", operations}};
    }
    return LabelDesignService::not_ready_turn();
}

// ---- the server function ----

using Tables = std::map<std::string, std::vector<json>>;

bool visible_to(const json& label, const std::string& actor) {
    // Visibility other than "members" hides nothing, and neither does a members list that is
    // empty.
    if (label.value("visibility", json()) != "members") return true;
    auto ids = labels::catalog::string_list(label.value("visible_profile_ids", json()));
    return ids.empty() || std::find(ids.begin(), ids.end(), actor) != ids.end();
}

// The pointer goes into the vector, so adding or erasing a label makes it stale. Callers look up
// again for each operation and copy out what they need before changing the list.
json* label_with(std::vector<json>& labels, const json& args, const std::string& key) {
    for (auto& l : labels)
        if (in_space(l, args) && l.value("key", json()) == key) return &l;
    return nullptr;
}

// The key of the label with id `parent_id` among the space's labels.
json key_of_id(const std::vector<json>& labels, const json& args, const json& parent_id) {
    if (!parent_id.is_string()) return nullptr;
    for (const auto& l : labels)
        if (in_space(l, args) && l.value("id", json()) == parent_id) return l.value("key", json());
    return nullptr;
}

// Describes the space's labels in a form fit for comparing: sorted by key, so the order of rows
// does not matter, and with the parent key worked out from `parent_id` rather than read from the
// stored `parent_key`. An empty space gives an empty array, not null.
json snapshot(const std::vector<json>& labels, const json& args) {
    std::vector<json> entries;
    for (const auto& l : labels)
        if (in_space(l, args))
            entries.push_back({{"key", l.value("key", json())},
                               {"name", l.value("name", json(""))},
                               {"description", l.value("description", json(""))},
                               {"parentKey", key_of_id(labels, args, l.value("parent_id", json()))}});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const json& a, const json& b) { return a["key"].get<std::string>() < b["key"].get<std::string>(); });
    return entries;
}

bool has_children(const std::vector<json>& labels, const json& args, const json& label) {
    return std::any_of(labels.begin(), labels.end(), [&](const json& l) {
        return in_space(l, args) && l.value("parent_id", json()) == label.value("id", json());
    });
}

// Both names go through lower_full, so names differing only in case clash. A create passes null
// and is checked against every label of the space; an update passes the label's own id, so
// changing just the case of its name is allowed.
bool name_taken(const std::vector<json>& labels, const json& args, const std::string& name, const json& except_id) {
    return std::any_of(labels.begin(), labels.end(), [&](const json& l) {
        return in_space(l, args) && l.value("id", json()) != except_id &&
               core::util::lower_full(l.value("name", std::string())) == core::util::lower_full(name);
    });
}

// Makes `rows` what `worked` (a worked-out copy of them) holds, touching only
// the rows that differ: changed rows are replaced, removed ones erased, new
// ones appended. Rows are told apart by id.
void write_back(std::vector<json>& rows, const std::vector<json>& worked) {
    // Ids are dumped to text so that any JSON value can be a map key. With rows a, b, c and worked
    // a, c', d, row a is left alone, b is erased, c is replaced and d is appended.
    std::map<std::string, const json*> by_id;
    for (const auto& r : worked) by_id.emplace(r.value("id", json()).dump(), &r);
    std::set<std::string> seen;
    std::erase_if(rows, [&](json& r) {
        const auto id = r.value("id", json()).dump();
        seen.insert(id);
        auto it = by_id.find(id);
        if (it == by_id.end()) return true;
        if (*it->second != r) r = *it->second;
        return false;
    });
    for (const auto& r : worked)
        if (!seen.contains(r.value("id", json()).dump())) rows.push_back(r);
}

// The apply on copies of the tables; the reply, and the tables to keep when it is "ok".
json apply(Tables& tables, const json& args) {
    const std::string actor = args.value("p_actor_profile_id", std::string());
    const bool restrict = args.value("p_restrict_to_actor_visibility", json()) == true;
    const json operations = args.value("p_operations", json());
    // The steps below change the tables as they go and may refuse halfway, so the caller has to
    // throw the copies away on any reply that is not ok.
    if (!operations.is_array() || operations.empty()) return function_refusal("invalid_operations");
    auto& labels = tables["email_labels"];
    auto& emails = tables["email_messages"];
    auto& audits = tables["audit_logs"];
    // The caller sends the catalog it planned its changes on. Any difference in key, name,
    // description or parent means that someone changed the labels since, and nothing is applied.
    // For an empty space the caller must send an empty array; a missing snapshot is a conflict.
    if (args.value("p_catalog_snapshot", json()) != snapshot(labels, args)) return function_refusal("catalog_conflict");

    const auto in_space_count = std::count_if(labels.begin(), labels.end(), [&](const json& l) { return in_space(l, args); });
    const auto creates = std::count_if(operations.begin(), operations.end(), [](const json& op) { return op.value("type", json()) == "create"; });
    // Creates are counted up front and merges free no room: in a space already at the limit, a
    // list with one merge and one create is refused.
    if (static_cast<std::size_t>(in_space_count + creates) > labels::catalog::kCatalogLimit) return function_refusal("label_limit");

    // Temp ids are understood in `parentKey` and `p_target_label_keys`, which go through
    // `resolve`. The keys of an update or a merge are looked up as they are, so they must be those
    // of real labels.
    std::map<std::string, std::string> created;  // tempId -> key
    auto resolve = [&](const json& ref) -> json* {
        if (!ref.is_string()) return nullptr;
        auto key = ref.get<std::string>();
        if (auto it = created.find(key); it != created.end()) key = it->second;
        return label_with(labels, args, key);
    };
    auto may_touch = [&](const json* label) { return !restrict || visible_to(*label, actor); };
    // A parent must be a top-level label of the space.
    auto parent_of = [&](const json& ref, json& out_id) -> const char* {
        // Returns null when the parent is acceptable, else the refusal code. A null or empty
        // reference is acceptable and means the top level, which leaves `out_id` null.
        if (ref.is_null() || (ref.is_string() && ref.get<std::string>().empty())) {
            out_id = nullptr;
            return nullptr;
        }
        json* parent = resolve(ref);
        if (!parent || parent->value("parent_id", json()).is_string()) return "invalid_operations";
        if (!may_touch(parent)) return "permission_denied";
        out_id = parent->value("id", json());
        return nullptr;
    };
    const auto now = core::util::now_iso();
    // New labels go to the end: with sort orders 0, 1 and 4 in the space, the first create gets 5
    // and the next 6. An empty space starts at 0.
    std::int64_t next_order = 0;
    for (const auto& l : labels)
        if (in_space(l, args)) next_order = std::max(next_order, labels::catalog::count(l, "sort_order") + 1);

    for (const auto& op : operations) {
        const auto type = op.value("type", json());
        if (type == "create") {
            const auto name = op.value("name", std::string());
            const auto temp = op.value("tempId", std::string());
            // `labels` already holds what earlier operations made, so two creates in one list
            // cannot share a name either. A temp id used twice would make later references
            // ambiguous and is refused.
            if (name.empty() || temp.empty() || created.contains(temp) || name_taken(labels, args, name, nullptr))
                return function_refusal("invalid_operations");
            // The parent's id is copied out here because the push_back below may move the rows and
            // leave a pointer to the parent dangling.
            json parent_id;
            if (auto bad = parent_of(op.value("parentKey", json()), parent_id)) return function_refusal(bad);
            std::string key;
            // Draws again until no label of this space has the key, as mails refer to labels by
            // key.
            do key = labels::catalog::new_key();
            while (label_with(labels, args, key));
            created[temp] = key;
            labels.push_back({{"id", core::util::new_id()}, {"organization_id", args.value("p_organization_id", json())},
                              {"team_id", args.value("p_team_id", json())}, {"key", key}, {"name", name},
                              {"description", op.value("description", std::string())},
                              {"examples", ""}, {"color", op.value("color", std::string("violet"))},
                              {"enabled", true}, {"allow_overlap", true}, {"visibility", "everyone"},
                              {"visible_profile_ids", json::array()}, {"sort_order", next_order++},
                              {"parent_id", parent_id}, {"parent_key", key_of_id(labels, args, parent_id)},
                              {"created_by", actor}, {"updated_by", actor}, {"created_at", now}, {"updated_at", now}});
        } else if (type == "update") {
            json* label = label_with(labels, args, op.value("key", std::string()));
            if (!label) return function_refusal("invalid_operations");
            if (!may_touch(label)) return function_refusal("permission_denied");
            // Only fields present in the operation are changed; an absent one keeps its value.
            if (op.contains("name")) {
                const auto name = op.value("name", std::string());
                if (name.empty() || name_taken(labels, args, name, label->value("id", json()))) return function_refusal("invalid_operations");
                (*label)["name"] = name;
            }
            if (op.contains("description")) (*label)["description"] = op.value("description", std::string());
            if (op.contains("parentKey")) {
                // Here a null or empty `parentKey` moves the label to the top level, while leaving
                // the field out keeps its parent.
                json parent_id;
                if (auto bad = parent_of(op["parentKey"], parent_id)) return function_refusal(bad);
                // Keeps the tree at two levels: `parent_of` admits only top-level parents, and a
                // label with children of its own may not go below another. Moving to the top level
                // is open to it.
                if (parent_id == label->value("id", json()) || (parent_id.is_string() && has_children(labels, args, *label)))
                    return function_refusal("invalid_operations");
                (*label)["parent_id"] = parent_id;
            }
            (*label)["updated_by"] = actor;
            (*label)["updated_at"] = now;
        } else if (type == "merge") {
            json* from = label_with(labels, args, op.value("sourceKey", std::string()));
            json* into = label_with(labels, args, op.value("targetKey", std::string()));
            // Labels with children are refused on either side, so erasing the source never leaves
            // a child pointing at a missing parent.
            if (!from || !into || from == into || has_children(labels, args, *from) || has_children(labels, args, *into))
                return function_refusal("invalid_operations");
            if (!may_touch(from) || !may_touch(into)) return function_refusal("permission_denied");
            const auto source = from->value("key", std::string());
            const auto target = into->value("key", std::string());
            std::int64_t moved = 0;
            for (auto& e : emails) {
                if (!in_space(e, args)) continue;
                auto keys = labels::catalog::string_list(e.value("ai_labels", json()));
                if (std::find(keys.begin(), keys.end(), source) == keys.end()) continue;
                // The target takes the source's place and duplicates are dropped: merging a into c
                // turns [a, b, c] into [c, b]. Order is otherwise kept.
                json next = json::array();
                for (const auto& k : keys) {
                    const auto& kept = k == source ? target : k;
                    if (std::find(next.begin(), next.end(), kept) == next.end()) next.push_back(kept);
                }
                e["ai_labels"] = next;
                ++moved;
            }
            audits.push_back({{"id", core::util::new_id()}, {"organization_id", args.value("p_organization_id", json())},
                              {"team_id", args.value("p_team_id", json())}, {"actor_profile_id", actor}, {"action", "email_label.merge"},
                              {"resource_type", "email_label"}, {"resource_id", target},
                              {"changes", {{"source", source}, {"sourceName", from->value("name", json(""))}, {"target", target},
                                           {"targetName", into->value("name", json(""))}, {"sourceType", "ai_adjust"},
                                           {"emails", moved}}},
                              {"created_at", now}});
            // The id is copied first because erasing shifts the rows that `from` and `into` point
            // at; neither may be used afterwards.
            const auto gone = from->value("id", json());
            std::erase_if(labels, [&](const json& l) { return l.value("id", json()) == gone; });
        } else {
            // An unknown type refuses the whole list, operations already handled included. The
            // comparison heeds case, so "Create" ends up here.
            return function_refusal("invalid_operations");
        }
    }
    // parent keys follow parent ids
    for (auto& l : labels)
        if (in_space(l, args)) l["parent_key"] = key_of_id(labels, args, l.value("parent_id", json()));

    bool email_changed = false;
    // Setting the labels of one mail is optional and comes after all operations, so it sees the
    // finished catalog. A mail marked as deleted counts as not found.
    if (const auto& id = args.value("p_email_message_id", json()); id.is_string()) {
        auto e = std::find_if(emails.begin(), emails.end(), [&](const json& row) {
            return in_space(row, args) && row.value("id", json()) == id && row.value("deleted_at", json()).is_null();
        });
        if (e == emails.end()) return function_refusal("invalid_targets");
        std::vector<json> catalog;
        for (const auto& l : labels)
            if (in_space(l, args)) catalog.push_back(l);
        if (restrict) {
            // The mail's labels are about to be replaced as a whole, which would drop a label the
            // actor cannot see without their knowing. Keys that no longer have a label do not
            // block the change.
            for (const auto& key : labels::catalog::string_list(e->value("ai_labels", json()))) {
                const json* label = label_with(labels, args, key);
                if (label && !visible_to(*label, actor)) return function_refusal("permission_denied");
            }
        }
        // The list given replaces the mail's labels, in its order and without repeats; an empty
        // one clears them. A label merged away by this same request no longer resolves and gives
        // "invalid_targets".
        json target = json::array();
        for (const auto& ref : args.value("p_target_label_keys", json::array())) {
            json* label = resolve(ref);
            if (!label) return function_refusal("invalid_targets");
            if (!may_touch(label)) return function_refusal("permission_denied");
            if (std::find(target.begin(), target.end(), (*label)["key"]) == target.end()) target.push_back((*label)["key"]);
        }
        // Compared before the new list is stored, and against the labels as merges left them: a
        // mail with [a], a merge of a into b and a target of [b] reports no change. A different
        // order counts as a change.
        email_changed = e->value("ai_labels", json::array()) != target;
        (*e)["ai_labels"] = target;
        (*e)["labels_edited_at"] = now;
    }
    // One row for the whole request, in addition to the row each merge has already added.
    audits.push_back({{"id", core::util::new_id()}, {"organization_id", args.value("p_organization_id", json())}, {"team_id", args.value("p_team_id", json())},
                      {"actor_profile_id", actor}, {"action", "email_label_catalog.adjust"},
                      {"resource_type", "email_label_catalog"}, {"resource_id", args.value("p_team_id", json())},
                      {"changes", {{"operations", operations}, {"source", args.value("p_audit_source", json("ai_adjust"))},
                                   {"instruction", args.value("p_instruction", json(""))},
                                   {"email_message_id", args.value("p_email_message_id", json())}}},
                      {"created_at", now}});

    // Starts as an object so that a request without creates replies with {} instead of null.
    json keys = json::object();
    for (const auto& [temp, key] : created) keys[temp] = key;
    json after = json::array();
    // Has the same shape and order as the snapshot checked at the start, so a caller can send it
    // back with its next request.
    for (const auto& entry : snapshot(labels, args)) after.push_back(entry);
    return {{"ok", true}, {"applied", operations.size()}, {"created_keys", keys}, {"labels", after},
            {"email_changed", email_changed}, {"evidence_count", 0}};
}

}  // namespace

// The two workflows, played from their scripts.
struct LabelDesignService::State {
    ScriptedWorkflow suggest;
    ScriptedWorkflow adjust;

    explicit State(Gateway& gw) : suggest(gw, kSuggest, propose), adjust(gw, kAdjust, turn) {}
    // Any name other than kSuggest, a misspelt one included, leads to the adjust workflow.
    ScriptedWorkflow& of(const std::string& workflow) { return workflow == kSuggest ? suggest : adjust; }
};

LabelDesignService::LabelDesignService(Gateway& gw) : state_(std::make_shared<State>(gw)) {}

LabelDesignService::~LabelDesignService() = default;

void LabelDesignService::push(const std::string& workflow, Answer answer) { state_->of(workflow).push(std::move(answer)); }

void LabelDesignService::push_data(const std::string& workflow, json data) {
    state_->of(workflow).push_data(std::move(data));
}

// The body carries `success` false and the code; it takes the same way as any other answer pushed,
// with the status given.
void LabelDesignService::push_error(const std::string& workflow, std::string code, int status) {
    push(workflow, Answer::json({{"success", false}, {"code", std::move(code)}}, status));
}

std::vector<json> LabelDesignService::calls(const std::string& workflow) const { return state_->of(workflow).calls(); }

// A well-formed answer whose group counts are the sums of their children, 7 + 5 = 12 and 20 + 10 =
// 30. The second group leaves out color, examples and note, so a reader meets both full and sparse
// entries.
json LabelDesignService::groups_answer() {
    return {{"groups",
             {{{"name", "财务"}, {"description", "发票和付款"}, {"color", "amber"}, {"count", 12}, {"recommended", true},
               {"examples", {"发票已开具", "付款提醒"}}, {"note", "财务往来"},
               {"children", {{{"name", "发票"}, {"count", 7}}, {{"name", "付款"}, {"count", 5}}}}},
              {{"name", "业务往来"}, {"description", "订单和报价"}, {"count", 30}, {"recommended", true},
               {"children", {{{"name", "订单"}, {"count", 20}}, {{"name", "报价"}, {"count", 10}}}}}}}};
}

// An answer in another shape: "groups" is an empty object instead of a list, the entry stands
// under "suggestions", and its count is the text "4", not a number.
json LabelDesignService::suggestions_answer() {
    return {{"groups", json::object()},
            {"suggestions", {{{"name", "Newsletters"}, {"count", "4"}, {"recommended", false}, {"children", json::array()}}}}};
}

// Also what `turn` falls back to. The reply suggests the two phrasings it understands: a merge
// naming two labels, and a move to a group whose name stands in 「」.
json LabelDesignService::not_ready_turn() {
    return {{"ready", false},
            {"reply", "想怎么调整？可以说「把 A 合并到 B」，或者「把 A、B 归到「新分组」下」。"},
            {"replies", {"合并两个分类", "建一个新分组"}},
            {"operations", json::array()}};
}

// Mixes usable operations with ones that `apply` refuses: a type in the wrong case, an unknown key
// and a merge of a label with itself. Sent on unfiltered, the list as a whole fails. The fourth
// operation depends on the first, whose temp id it names as parent.
json LabelDesignService::mixed_turn(const std::string& key) {
    return {{"ready", true},
            {"reply", "这样调整"},
            {"replies", json::array()},
            {"operations",
             {{{"type", "create"}, {"tempId", "new-1"}, {"name", "新分组"}},
              {{"type", "Create"}, {"tempId", "new-2"}, {"name", "大小写不对"}},
              {{"type", "update"}, {"key", "no-such-label"}, {"name", "不存在"}},
              {{"type", "update"}, {"key", key}, {"parentKey", "new-1"}},
              {{"type", "merge"}, {"sourceKey", key}, {"targetKey", key}}}}};
}

json apply_structure_adjustment(Gateway& gw, const json& args, const std::function<void()>& while_applying) {
    // One transaction: the list is worked out on copies under the stand-in's
    // write lock, and only when all of it went through are the rows it
    // changed, added or removed written back; rows it left alone stay as
    // they are.
    static const std::vector<std::string> kTables = {"email_labels", "email_messages", "audit_logs"};
    json reply;
    gw.update(kTables, [&](Tables& tables) {
        Tables copy;
        for (const auto& name : kTables) copy[name] = tables[name];
        reply = apply(copy, args);
        // Leaving before the write-back is what undoes a refused request: the real tables have not
        // been touched so far.
        if (reply.value("ok", false) != true) return;
        // Runs only for a request that went through, still inside the update and before any row is
        // written, so a test can act at just that moment. If it throws, the write-back is skipped.
        if (while_applying) while_applying();
        for (const auto& name : kTables) write_back(tables[name], copy[name]);
    });
    return reply;
}

void serve_label_design(Gateway& gw, std::function<void()> while_applying) {
    // The hook is copied into the handler, so the caller's own may go away; the gateway is held by
    // reference.
    gw.on_rpc("apply_email_label_structure_adjustment", [&gw, while_applying](const json& args) {
        return apply_structure_adjustment(gw, args, while_applying);
    });
}

}  // namespace tidepost::testsupport
