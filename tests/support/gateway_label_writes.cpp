/*
 * Answers four label-writing calls from the gateway's own tables: deleting a label, merging two,
 * correcting an e-mail's labels, and creating a label together with a correction. E-mails refer to
 * labels only by key strings in `ai_labels`, so removing a label also means rewriting the e-mails
 * that carry its key. Each function settles its refusals before it changes a row, then writes
 * table by table through `gw.update`. Registration at the end binds the functions to their call
 * names and passes each result through the requested reply shape.
 */
#include "support/gateway_label_writes.hpp"

#include "support/gateway_mailboxes.hpp"
#include "support/gateway_rule_suggestions.hpp"

#include "core/util.hpp"
#include "labels/catalog/catalog.hpp"
#include "labels/corrections.hpp"

#include <algorithm>

namespace tidepost::testsupport {

namespace {

using nlohmann::json;

std::vector<std::string> keys_of(const json& row) { return labels::catalog::string_list(row.value("ai_labels", json())); }

bool carries(const json& row, const std::string& key) {
    auto keys = keys_of(row);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The space's label with `key`, if any.
std::optional<json> label_of(const Gateway& gw, const json& args, const std::string& key) {
    // A key identifies a label only within its space, so an equal key elsewhere is passed over.
    // The result is a copy of the row, which callers can still use after the table changes.
    for (const auto& l : gw.rows("email_labels"))
        if (in_space(l, args) && l.value("key", json()) == key) return l;
    return std::nullopt;
}

// The label passed in needs an id: a missing id and a missing `parent_id` both read as null and
// would compare equal, making every top-level label look like a child.
bool has_children(const Gateway& gw, const json& args, const json& label) {
    const auto rows = gw.rows("email_labels");
    return std::any_of(rows.begin(), rows.end(),
                       [&](const json& l) { return in_space(l, args) && l.value("parent_id", json()) == label.value("id", json()); });
}

// E-mails of the space carrying `key`, and rules whose label conditions name it.
json counts(const Gateway& gw, const json& args, const std::string& key) {
    // Run this before any relabelling, since afterwards no e-mail carries the key and the count
    // would be 0.
    std::int64_t emails = 0, rules = 0;
    for (const auto& e : gw.rows("email_messages"))
        if (in_space(e, args) && e.value("deleted_at", json()).is_null() && carries(e, key)) ++emails;
    // Disabled rules count too. Rules are only counted: deleting or merging a label leaves their
    // conditions as they were.
    for (const auto& r : gw.rows("mail_auto_no_action_rules")) {
        auto labels = labels::catalog::string_list(r.value("conditions", json::object()).value("labels", json()));
        if (in_space(r, args) && std::find(labels.begin(), labels.end(), key) != labels.end()) ++rules;
    }
    return {{"ok", true}, {"emails", emails}, {"alerts", 0}, {"rules", rules}, {"suggestions", 0}};
}

// Replaces `from` by `to` (none: drops it) in the space's e-mail labels.
void relabel(Gateway& gw, const json& args, const std::string& from, const std::optional<std::string>& to) {
    gw.update("email_messages", [&](std::vector<json>& rows) {
        for (auto& e : rows) {
            // Deleted e-mails are rewritten as well, unlike in `counts`: with the key on two live
            // e-mails and one deleted, the reply says 2 while three rows change. A restored e-mail
            // therefore doesn't bring back a key whose label is gone.
            if (!in_space(e, args) || !carries(e, from)) continue;
            json keys = json::array();
            for (const auto& k : keys_of(e)) {
                // The replacement takes the place of the old key, and a key already in the new
                // list is skipped. Merging a into c turns [a, b, c] into [c, b]; dropping a gives
                // [b, c].
                const std::string next = k == from && to ? *to : k;
                if ((k == from && !to) || std::find(keys.begin(), keys.end(), next) != keys.end()) continue;
                keys.push_back(next);
            }
            e["ai_labels"] = keys;
        }
    });
}

void drop_label(Gateway& gw, const json& label) {
    gw.update("email_labels", [&](std::vector<json>& rows) {
        // Matched by id, not key, because another space may hold a label with the same key.
        std::erase_if(rows, [&](const json& l) { return l.value("id", json()) == label.value("id", json()); });
    });
}

json delete_label(Gateway& gw, const json& args) {
    const auto key = args.value("p_key", std::string());
    auto label = label_of(gw, args, key);
    if (!label) return function_refusal("not_found");
    if (has_children(gw, args, *label)) return function_refusal("has_children");
    // The reply is built before the dry-run test, so a preview passes the same checks and gives
    // the same numbers as the real deletion. Leaving out `p_dry_run` means the deletion is carried
    // out.
    json reply = counts(gw, args, key);
    if (args.value("p_dry_run", false) != true) {
        // E-mails first, then the label: between the two updates a label may have no e-mails, but
        // no e-mail of the space names a label that has been removed.
        relabel(gw, args, key, std::nullopt);
        drop_label(gw, *label);
    }
    return reply;
}

json merge_labels(Gateway& gw, const json& args) {
    const auto source = args.value("p_source_key", std::string());
    const auto target = args.value("p_target_key", std::string());
    // Checked before either lookup, so equal keys answer "same" even if no such label exists. If
    // two different keys are both unknown, the target is reported.
    if (source == target) return function_refusal("same");
    auto into = label_of(gw, args, target);
    if (!into) return function_refusal("missing_target");
    auto from = label_of(gw, args, source);
    if (!from) return function_refusal("not_found");
    if (has_children(gw, args, *from) || has_children(gw, args, *into)) return function_refusal("has_children");
    // Only e-mails carrying the source are counted, as those are the ones rewritten; an e-mail
    // with just the target is neither counted nor touched.
    json reply = counts(gw, args, source);
    reply["workflows"] = 0;
    if (args.value("p_dry_run", false) != true) {
        relabel(gw, args, source, target);
        drop_label(gw, *from);
    }
    return reply;
}

// Whether `actor` manages the team the call speaks for: an active
// "team_admin" row of that team in `team_members`.
bool manages_team(const Gateway& gw, const json& args, const std::string& actor) {
    for (const auto& m : gw.select("team_members", {{"team_id.eq", args.value("p_team_id", std::string())},
                                                    {"profile_id.eq", actor},
                                                    {"status.eq", "active"}}))
        if (m.value("role", json()) == "team_admin") return true;
    return false;
}

json apply_correction(Gateway& gw, const json& args) {
    const auto target = labels::catalog::string_list(args.value("p_target_label_keys", json()));
    const auto actor = args.value("p_actor_profile_id", std::string());
    // a team manager sees every label of the team, members-only ones included
    const bool manager = manages_team(gw, args, actor);
    // Every key is checked before the e-mail is looked for, so one bad key leaves the e-mail
    // unchanged and is reported even when the e-mail is missing too. An empty target list passes
    // and clears the e-mail's labels.
    for (const auto& key : target) {
        auto label = label_of(gw, args, key);
        if (!label) return function_refusal("unknown_label");
        auto ids = labels::catalog::string_list(label->value("visible_profile_ids", json()));
        if (!manager && label->value("visibility", json()) == "members" && std::find(ids.begin(), ids.end(), actor) == ids.end())
            return function_refusal("permission_denied");
    }
    bool found = false;
    std::vector<std::string> source;
    gw.update("email_messages", [&](std::vector<json>& rows) {
        for (auto& e : rows) {
            if (!in_space(e, args) || e.value("id", json()) != args.value("p_email_message_id", json()) ||
                !e.value("deleted_at", json()).is_null())
                continue;
            // The old keys are taken inside the same update that overwrites them, because the
            // evidence and the reply both need the list from just before the change.
            source = keys_of(e);
            e["ai_labels"] = target;
            e["labels_edited_at"] = core::util::now_iso();
            found = true;
        }
    });
    if (!found) return function_refusal("email_not_found");
    file_rule_evidence(gw, args, args.value("p_email_message_id", std::string()), source, target);
    std::int64_t moved = 0;
    // Keys added plus keys removed: going from [a, b] to [b, c] gives 2.
    for (const auto& k : target) moved += std::find(source.begin(), source.end(), k) == source.end();
    for (const auto& k : source) moved += std::find(target.begin(), target.end(), k) == target.end();
    // `changed` compares the lists in order, so [a, b] becoming [b, a] is reported as changed with
    // an evidence count of 0.
    return {{"ok", true}, {"changed", source != target}, {"previous_label_keys", source}, {"target_label_keys", target},
            {"evidence_count", moved}};
}

// A new label of the space and the e-mail's correction to it, in one call:
// "duplicate_name" when a label of the space has the name (letter case
// ignored), "label_limit" when the e-mail would carry more than five labels.
json create_label_with_correction(Gateway& gw, const json& args) {
    // Trimmed before the checks, so a name of blanks alone is refused and surrounding blanks
    // neither hide a duplicate nor reach the stored label.
    const auto name = std::string(core::util::trim(args.value("p_name", std::string())));
    const auto description = args.value("p_description", std::string());
    const auto existing = labels::catalog::string_list(args.value("p_existing_target_label_keys", json()));
    const auto actor = args.value("p_actor_profile_id", std::string());
    if (name.empty()) return function_refusal("invalid_name");
    for (const auto& l : gw.rows("email_labels"))
        if (in_space(l, args) && core::util::lower_full(l.value("name", std::string())) == core::util::lower_full(name))
            return function_refusal("duplicate_name");
    // The limit is tested with >= because the new key is still to be added: four existing keys
    // pass and make five.
    if (existing.size() >= labels::corrections::kMaxLabels) return function_refusal("label_limit");
    for (const auto& key : existing)
        if (!label_of(gw, args, key)) return function_refusal("unknown_label");
    const auto email_id = args.value("p_email_message_id", std::string());
    // The e-mail is checked before the label is inserted. Found missing later, it would leave
    // behind a new label from a call that was refused.
    const auto emails = gw.select("email_messages", {{"id.eq", email_id}});
    if (emails.empty() || !in_space(emails[0], args) || !emails[0].value("deleted_at", json()).is_null())
        return function_refusal("email_not_found");
    const auto key = "c_" + core::util::new_id().substr(0, 8);
    const auto now = core::util::now_iso();
    gw.update("email_labels", [&](std::vector<json>& rows) {
        // The highest order is read in the same update that adds the row. Orders 3 and 7 give the
        // new label 8; the first label of a space gets 1.
        std::int64_t last = 0;
        for (const auto& l : rows)
            if (in_space(l, args)) last = std::max<std::int64_t>(last, l.value("sort_order", std::int64_t{0}));
        rows.push_back({{"id", core::util::new_id()},
                        {"organization_id", args.value("p_organization_id", json())},
                        {"team_id", args.value("p_team_id", json())},
                        {"key", key},
                        {"name", name},
                        {"description", description},
                        {"examples", ""},
                        {"color", "slate"},
                        {"enabled", true},
                        {"allow_overlap", true},
                        {"visibility", "everyone"},
                        {"visible_profile_ids", json::array()},
                        {"sort_order", last + 1},
                        {"created_by", actor.empty() ? json() : json(actor)},
                        {"created_at", now},
                        {"updated_at", now}});
    });
    // The e-mail's list is replaced by the keys sent plus the new one, not extended. If it carried
    // [a, b] and only a was sent, b is taken away and `evidence_count` is 2.
    std::vector<std::string> target = existing;
    target.push_back(key);
    std::vector<std::string> source;
    gw.update("email_messages", [&](std::vector<json>& rows) {
        for (auto& e : rows)
            if (e.value("id", json()) == email_id && in_space(e, args)) {
                source = keys_of(e);
                e["ai_labels"] = target;
                e["labels_edited_at"] = now;
            }
    });
    file_rule_evidence(gw, args, email_id, source, target);
    std::int64_t changed = 0;
    for (const auto& k : target) changed += std::find(source.begin(), source.end(), k) == source.end();
    for (const auto& k : source) changed += std::find(target.begin(), target.end(), k) == target.end();
    return {{"ok", true}, {"email_changed", source != target}, {"previous_labels", source}, {"labels", target},
            {"evidence_count", changed}};
}

}  // namespace

void serve_label_writes(Gateway& gw, ReplyShape shape) {
    serve_mail_tables(gw);  // email_handling_events, audit_logs
    serve_rule_suggestions(gw);
    auto serve = [&gw, shape](const std::string& name, json (*fn)(Gateway&, const json&)) {
        // The handler outlives this function, so it copies the name, shape and function pointer;
        // only the gateway is held by reference.
        gw.on_rpc(name, [&gw, shape, name, fn](const json& args) { return shaped_reply(shape, name, fn(gw, args)); });
    };
    serve("delete_email_label", delete_label);
    serve("merge_email_labels_with_rule_evidence", merge_labels);
    serve("apply_email_label_correction_with_evidence", apply_correction);
    serve("create_email_label_with_correction", create_label_with_correction);
    // Read once at registration, so rule rows that take these defaults share this time, whenever
    // they are inserted.
    const auto now = core::util::now_iso();
    gw.defaults("mail_auto_no_action_rules", {{"enabled", true}, {"priority", 100}, {"created_at", now}, {"updated_at", now}});
}

}  // namespace tidepost::testsupport
