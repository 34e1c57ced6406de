/*
 * Fakes the attachment side of the gateway: the uniqueness rules and default columns of its
 * tables, two AI workflows and three password workflows. An AI call is recorded and takes its
 * scripted answer under a lock, then sleeps and replies outside it, with a plain answer built from
 * the input when nothing is scripted. Remembered passwords live in two places, joined by the row
 * id: the table row says where a password applies, the private map holds its text. The handlers
 * share ownership of that state with the object that registered them, so they can still run after
 * it is gone.
 */
#include "support/gateway_attachments.hpp"

#include "core/util.hpp"
#include "server/seal.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include <mutex>
#include <thread>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

// The unique key of a remembered password: team, sender domain, mailbox
// and keyword, where a null mailbox or keyword is one value like any other.
std::optional<std::string> password_memory_key(const json& row) {
    // Gives a missing or null member the bare mark \x01 and a present one "=" plus its JSON text,
    // so no real value can look like a missing one. Team "t1", domain "a.com", no mailbox and
    // keyword "inv" give ="t1", ="a.com", \x01 and ="inv". JSON text escapes control characters,
    // so the \x1f between the parts cannot occur inside a part.
    const auto part = [&](const char* name) {
        const auto it = row.find(name);
        return it == row.end() || it->is_null() ? std::string("\x01") : "=" + it->dump();
    };
    if (!row.is_object()) return std::nullopt;
    return part("team_id") + "\x1f" + part("sender_domain") + "\x1f" + part("mailbox_id") + "\x1f" + part("filename_keyword");
}

}  // namespace

void serve_attachments(Gateway& gw) {
    gw.unique("email_attachments", {"email_message_id", "content_hash", "filename"});
    // one record per team, sender domain, mailbox and keyword, a missing
    // mailbox or keyword counting as one value of its own
    gw.unique_by("attachment_password_memory", "attachment_password_memory_scope_key", password_memory_key);
    gw.defaults("email_attachments", {{"analysis_summary", ""},
                                      {"analysis_labels", nlohmann::json::array()},
                                      {"analysis_entities", nlohmann::json::object()},
                                      {"password_required", false},
                                      {"scan_suspected", false},
                                      {"processing_attempts", 0},
                                      {"updated_at", "now()"}});
}

// One mutex covers the script and the call log, because gateway calls and the test's own calls can
// reach both at once.
struct AttachmentWorkflow::State {
    mutable std::mutex mu;
    ScriptedAnswers script;
    std::vector<nlohmann::json> calls;
};

AttachmentWorkflow::AttachmentWorkflow(Gateway& gw, std::string workflow, Plain plain) : state_(std::make_shared<State>()) {
    // The handler holds its own copy of the shared pointer, not `this`, so it does not depend on
    // the lifetime of the workflow object.
    gw.on_workflow(workflow, [state = state_, plain = std::move(plain)](const Call& call) {
        std::chrono::milliseconds delay;
        std::optional<Answer> scripted;
        {
            // Logging the call and taking its answer happen in one locked step, so the n-th logged
            // call gets the n-th queued answer. The delay is copied out and slept after the lock
            // is released; sleeping inside would block other calls and a test that wants to read
            // `calls`.
            std::lock_guard lock(state->mu);
            state->calls.push_back(call.body);
            delay = state->script.delay;
            scripted = state->script.next();
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        if (scripted) return *scripted;
        // A body that is not an object, or has no "input", reaches `plain` as an empty object. An
        // "input" of another type is passed on as it is, so `plain` has to check the type itself.
        const auto input = call.body.is_object() ? call.body.value("input", json::object()) : json::object();
        return Answer::json({{"success", true}, {"data", plain(input)}});
    });
}

void AttachmentWorkflow::push_data(nlohmann::json data) {
    std::lock_guard lock(state_->mu);
    state_->script.queue.push_back(Answer::json({{"success", true}, {"data", std::move(data)}}));
}

void AttachmentWorkflow::push_error(std::string code, std::string message, int status) {
    std::lock_guard lock(state_->mu);
    state_->script.queue.push_back(
        Answer::json({{"success", false}, {"code", std::move(code)}, {"message", std::move(message)}}, status));
}

void AttachmentWorkflow::apply(const WorkflowScript& script) {
    std::lock_guard lock(state_->mu);
    state_->script.apply(script);
}

// Returns a copy made under the lock, so a caller can walk it while further calls arrive.
std::vector<nlohmann::json> AttachmentWorkflow::calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

namespace {

// Checks the type at each step down to input.attachment.filename and gives an empty name when one
// fails, so an odd input still gets an answer, with nothing between the title marks.
std::string attachment_name(const json& input) {
    if (input.is_object())
        if (auto a = input.find("attachment"); a != input.end() && a->is_object())
            if (auto n = a->find("filename"); n != a->end() && n->is_string()) return n->get<std::string>();
    return {};
}

}  // namespace

AttachmentAnalysis::AttachmentAnalysis(Gateway& gw)
    : AttachmentWorkflow(gw, "morvane-attachment-analysis", [](const json& input) {
          return json{{"summary", "《" + attachment_name(input) + "》已读"},
                      {"labels", json::array()},
                      {"risk_level", "low"},
                      {"entities", json::object()},
                      {"reason", "附件内容普通"}};
      }) {}

AttachmentVision::AttachmentVision(Gateway& gw)
    : AttachmentWorkflow(gw, "morvane-attachment-vision", [](const json& input) {
          return json{{"text", "扫描件《" + attachment_name(input) + "》：发票金额 1280 元"}, {"truncated", false}};
      }) {}

// `passwords` is keyed by the "id" of the row in `attachment_password_memory`; the row itself
// never carries the password. `gw` is not owned and has to outlive calls to `add`.
struct AttachmentPasswords::State {
    Gateway* gw = nullptr;
    std::mutex mu;
    std::map<std::string, std::string> passwords;  // by memory id
};

namespace {

// Treats an absent, null or non-text member, and an object that is not one, as empty text, so the
// handlers need only one check for "not given".
std::string text_in(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string domain_of(const std::string& address) {
    const auto at = address.rfind('@');
    return core::util::ascii_lower(at == std::string::npos ? address : address.substr(at + 1));
}

// The attachment row of the caller's space and its e-mail, or none.
std::optional<std::pair<json, json>> attachment_of(Gateway& gw, const MailboxWorkflows::Owner& owner, const std::string& id) {
    // Filtering by organisation makes another organisation's attachment look the same as one that
    // does not exist. A missing e-mail becomes an empty object, which later reads as an empty
    // mailbox and domain.
    auto rows = gw.select("email_attachments", {{"id.eq", id}, {"organization_id.eq", owner.organization_id}});
    if (rows.empty()) return std::nullopt;
    auto emails = gw.select("email_messages", {{"id.eq", text_in(rows.front(), "email_message_id")}});
    return std::pair{rows.front(), emails.empty() ? json::object() : emails.front()};
}

}  // namespace

AttachmentPasswords::AttachmentPasswords(Gateway& gw, MailboxWorkflows::OwnerOf guard) : state_(std::make_shared<State>()) {
    state_->gw = &gw;
    gw.on_workflow("desktop-attachment-password-remember", [&gw, guard, state = state_](const Call& call) {
        auto owner = guard(call);
        if (!owner) return Answer::json({{"error", "SESSION_INVALID"}, {"message", "登录已失效"}}, 401);
        const auto client_key = text_in(call.body, "client_key");
        auto opened = gw.open_from(client_key, server::seal::Purpose::AttachmentSave, text_in(call.body, "sealed_password"));
        if (!opened) return Answer::refused(400, "密码解不开");
        // Parsing with exceptions off turns broken text into a discarded value; `text_in` reads
        // that as empty, so it ends in the empty-password refusal below.
        auto plain = json::parse(*opened, nullptr, false);
        const auto password = text_in(plain, "password");
        if (password.empty()) return Answer::refused(400, "密码不能为空");
        auto found = attachment_of(gw, *owner, text_in(call.body, "attachment_id"));
        if (!found) return Answer::refused(404, "附件不存在");
        const auto& [attachment, email] = *found;
        // Only a JSON true widens the record to the team; the text "true" or the number 1 leaves
        // it tied to the mailbox.
        const bool team_wide = call.body.value("team_wide", json(false)) == json(true);
        // A keyword that is present but not text is stored as "", which is a different scope key
        // from the null of an absent one, though the candidates workflow lets both match any file
        // name.
        json row = {{"id", core::util::new_id()},
                    {"organization_id", owner->organization_id},
                    {"team_id", owner->team_id},
                    {"mailbox_id", team_wide ? json() : json(text_in(email, "mailbox_id"))},
                    {"sender_domain", domain_of(text_in(email, "sender_address"))},
                    {"filename_keyword", call.body.contains("keyword") ? json(text_in(call.body, "keyword")) : json()},
                    {"hit_count", 0},
                    {"created_by", owner->profile_id.empty() ? json() : json(owner->profile_id)},
                    {"created_at", core::util::now_iso()},
                    {"updated_at", core::util::now_iso()}};
        {
            std::lock_guard lock(state->mu);
            // The same password already kept for this team and domain ends the call as "skipped",
            // whatever its mailbox or keyword. This runs before the scope check, so a new keyword
            // with a known password adds no second row.
            for (const auto& [id, kept] : state->passwords)
                if (kept == password && !gw.select("attachment_password_memory",
                                                   {{"id.eq", id}, {"team_id.eq", owner->team_id},
                                                    {"sender_domain.eq", row["sender_domain"].get<std::string>()}})
                                                .empty())
                    return Answer::json({{"success", true}, {"result", "skipped"}});
            // the record of the same domain, mailbox and keyword takes the new password
            const auto key = password_memory_key(row);
            // The scope key is unique in the table, so a second row for it cannot be added. The
            // existing row keeps its id and hit count, and only the password in memory is
            // replaced.
            for (const auto& kept : gw.select("attachment_password_memory", {{"team_id.eq", owner->team_id}}))
                if (password_memory_key(kept) == key) {
                    state->passwords[text_in(kept, "id")] = password;
                    return Answer::json({{"success", true}, {"result", "updated"}});
                }
            state->passwords[row["id"].get<std::string>()] = password;
        }
        // The password went into the map first, so a lookup that sees this row also finds its
        // password.
        gw.seed("attachment_password_memory", {row});
        return Answer::json({{"success", true}, {"result", "created"}});
    });
    gw.on_workflow("desktop-attachment-password-candidates", [&gw, guard, state = state_](const Call& call) {
        auto owner = guard(call);
        if (!owner) return Answer::json({{"error", "SESSION_INVALID"}, {"message", "登录已失效"}}, 401);
        auto found = attachment_of(gw, *owner, text_in(call.body, "attachment_id"));
        if (!found) return Answer::refused(404, "附件不存在");
        const auto& [attachment, email] = *found;
        const auto filename = core::util::to_lower(text_in(attachment, "filename"));
        auto rows = gw.select("attachment_password_memory",
                              {{"organization_id.eq", owner->organization_id}, {"team_id.eq", owner->team_id},
                               {"sender_domain.eq", domain_of(text_in(email, "sender_address"))}});
        // Both sides are in lower case here: keyword "INV" keeps "Invoice.pdf" and drops
        // "report.pdf". A row without a keyword stays.
        std::erase_if(rows, [&](const json& r) {
            const auto keyword = core::util::to_lower(text_in(r, "filename_keyword"));
            return !keyword.empty() && filename.find(keyword) == std::string::npos;
        });
        // Hit counts 2, 5 and 5 come out as the older 5, the newer 5, then 2. Creation times are
        // compared as text, which needs them in one ISO format.
        std::stable_sort(rows.begin(), rows.end(), [](const json& a, const json& b) {
            const auto ha = a.value("hit_count", json(0)), hb = b.value("hit_count", json(0));
            if (ha != hb) return ha > hb;
            return text_in(a, "created_at") < text_in(b, "created_at");
        });
        json list = json::array();
        {
            std::lock_guard lock(state->mu);
            // Keeps the sorted order and passes over rows with no password in memory, such as rows
            // put straight into the table.
            for (const auto& r : rows)
                if (auto it = state->passwords.find(text_in(r, "id")); it != state->passwords.end())
                    list.push_back({{"id", it->first}, {"password", it->second}});
        }
        // With nothing to offer, the answer has no "sealed" member, and the caller's key is not
        // looked at.
        if (list.empty()) return Answer::json({{"success", true}});
        auto sealed = gw.seal_for(text_in(call.body, "client_key"), server::seal::Purpose::AttachmentCandidates,
                                  json{{"candidates", list}}.dump());
        if (!sealed) return Answer::refused(400, "client_key 不对");
        return Answer::json({{"success", true}, {"sealed", *sealed}, {"seal_key", gw.seal_public_key()}});
    });
    gw.on_workflow("desktop-attachment-password-used", [&gw, guard](const Call& call) {
        auto owner = guard(call);
        if (!owner) return Answer::json({{"error", "SESSION_INVALID"}, {"message", "登录已失效"}}, 401);
        const auto id = text_in(call.body, "memory_id");
        bool hit = false;
        // Id and team must both match, so a record of another team is answered 404 like an unknown
        // one. `hit` carries the result out of the update callback.
        gw.update("attachment_password_memory", [&](std::vector<json>& rows) {
            for (auto& r : rows)
                if (text_in(r, "id") == id && text_in(r, "team_id") == owner->team_id) {
                    // A row without a count starts from 0, so its first use stores 1.
                    r["hit_count"] = r.value("hit_count", json(0)).get<std::int64_t>() + 1;
                    r["last_used_at"] = core::util::now_iso();
                    hit = true;
                }
        });
        if (!hit) return Answer::refused(404, "记录不存在");
        return Answer::json({{"success", true}});
    });
}

// Stores the password before the row, in the same order as the remember workflow, and releases the
// lock before calling the gateway.
void AttachmentPasswords::add(const json& row, std::string password) {
    {
        std::lock_guard lock(state_->mu);
        state_->passwords[text_in(row, "id")] = std::move(password);
    }
    state_->gw->seed("attachment_password_memory", {row});
}

}  // namespace tidepost::testsupport
