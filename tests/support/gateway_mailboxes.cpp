/*
 * Plays the server's part in storing mailboxes: the rules of the mail tables and the two workflows
 * that take in and hand out passwords. Both workflows first ask owner_of for the caller's space
 * and then work on the rows of that team. Saving opens the sealed password and keeps it in State
 * under the id of the mailbox row; the credentials call joins rows and passwords again by that id
 * and seals them for the caller's key. The rows themselves live in the gateway's table, so a test
 * can seed them with add() or let the save workflow create them.
 */
#include "support/gateway_mailboxes.hpp"

#include "core/util.hpp"
#include "server/seal.hpp"
#include "support/gateway.hpp"

#include <set>

namespace tidepost::testsupport {

using nlohmann::json;

// Shared by the object and both workflow handlers. `mu` guards `passwords` alone; the other
// members are set during construction and only read afterwards. The gateway is held by plain
// pointer and must outlive every use.
struct MailboxWorkflows::State {
    Gateway* gateway = nullptr;
    OwnerOf owner_of;
    std::string organization_id;  // of rows added without one
    mutable std::mutex mu;
    // Keyed by the id of the mailbox row; no entry means that no password was saved.
    std::map<std::string, std::string> passwords;
};

namespace {

// Absent, null and non-text members all read as empty, so callers treat "not given" and "given
// empty" alike.
std::string text(const json& body, const char* key) {
    return body.is_object() && body.contains(key) && body.at(key).is_string() ? body.at(key).get<std::string>() : "";
}

Answer not_signed_in() { return Answer::json({{"error", "SESSION_INVALID"}}, 401); }

// A removed mailbox takes its mail with it, and the mail every row that
// refers to it (read states, events, screening jobs, attachments): the
// server's keys cascade.
void remove_mailbox_mail(const json& mailbox, Gateway::Tables& tables) {
    const json id = mailbox.value("id", json());
    // A null id would equal the missing "mailbox_id" of every e-mail without a mailbox, and those
    // would all be removed.
    if (!id.is_string()) return;
    std::set<std::string> gone;
    auto& emails = tables["email_messages"];
    // The test also collects the ids of what it removes, for the sweep over the other tables. An
    // e-mail without a text id is removed too, but no row can refer to it.
    std::erase_if(emails, [&](const json& e) {
        if (e.value("mailbox_id", json()) != id) return false;
        if (auto eid = e.value("id", json()); eid.is_string()) gone.insert(eid.get<std::string>());
        return true;
    });
    if (gone.empty()) return;
    // Goes through every table rather than a fixed list, so a new table that carries
    // "email_message_id" is covered without a change here.
    for (auto& [name, rows] : tables)
        std::erase_if(rows, [&](const json& r) {
            auto ref = r.is_object() ? r.value("email_message_id", json()) : json();
            return ref.is_string() && gone.contains(ref.get<std::string>());
        });
}

}  // namespace

void serve_mail_tables(Gateway& gw) {
    // one live signature per organisation and address; deleted rows take no part
    gw.unique_by("mailbox_signatures", "mailbox_signatures_live_key", [](const json& row) -> std::optional<std::string> {
        if (row.contains("deleted_at") && !row.at("deleted_at").is_null()) return std::nullopt;
        // Both parts are dumped as JSON, which escapes line breaks inside texts, so the separator
        // cannot occur in either part and two different pairs cannot give the same key.
        return row.value("organization_id", json()).dump() + "\n" + row.value("mailbox_email", json()).dump();
    });
    gw.on_delete("mailbox_connections", remove_mailbox_mail);
}

MailboxWorkflows::MailboxWorkflows(Gateway& gateway, std::string organization_id, std::string personal_team_id)
    : MailboxWorkflows(gateway, [organization_id, personal_team_id](const Call& call) -> std::optional<Owner> {
          auto space = text(call.body, "space_id");
          return Owner{organization_id, space.empty() ? personal_team_id : space};
      }) {
    // The handler above holds its own copy, so moving from the parameter is fine. This value
    // serves add(); with the other constructor it stays empty.
    state_->organization_id = std::move(organization_id);
}

MailboxWorkflows::MailboxWorkflows(Gateway& gateway, OwnerOf owner_of) : state_(std::make_shared<State>()) {
    state_->gateway = &gateway;
    state_->owner_of = std::move(owner_of);
    // The handlers capture this pointer instead of `this`, which keeps State alive for calls that
    // arrive after the object is gone.
    auto st = state_;

    gateway.on_workflow("desktop-mailbox-credentials", [st](const Call& call) {
        const auto owner = st->owner_of(call);
        if (!owner) return not_signed_in();
        const auto& team = owner->team_id;
        const auto only = text(call.body, "mailbox_id");
        json mailboxes = json::array();
        json passwords = json::object();
        for (const auto& row : st->gateway->rows("mailbox_connections")) {
            if (row.value("team_id", json()) != json(team)) continue;
            const auto id = row.value("id", std::string());
            // Without "mailbox_id" the answer covers all mailboxes of the space.
            if (!only.empty() && id != only) continue;
            mailboxes.push_back({{"id", id}, {"email", row.value("email", json())}, {"status", row.value("status", json())},
                                 {"settings", row.value("settings", json())}});
            std::lock_guard lock(st->mu);
            // A mailbox without a saved password is still listed in the answer, but has no entry
            // among the sealed passwords.
            if (auto pw = st->passwords.find(id); pw != st->passwords.end()) passwords[id] = pw->second;
        }
        auto sealed = st->gateway->seal_for(text(call.body, "client_key"), server::seal::Purpose::Credentials, passwords.dump());
        if (!sealed) return Answer::json({{"success", false}, {"error", sealed.error()}}, 400);
        return Answer::json({{"success", true}, {"seal_key", st->gateway->seal_public_key()}, {"sealed", *sealed},
                             {"mailboxes", mailboxes}});
    });

    gateway.on_workflow("desktop-mailbox-save", [st](const Call& call) {
        const auto owner = st->owner_of(call);
        if (!owner) return not_signed_in();
        // The password is opened and checked before the table is touched, so a refused call leaves
        // the stored row and the old password as they were.
        auto opened = st->gateway->open_from(text(call.body, "client_key"), server::seal::Purpose::Save,
                                             text(call.body, "sealed_password"));
        if (!opened) return Answer::json({{"success", false}, {"error", "密码解不开"}}, 400);
        // With exceptions off, malformed JSON yields a value that is not an object, and the check
        // below answers 400.
        auto sealed = json::parse(*opened, nullptr, false);
        if (!sealed.is_object() || !sealed.contains("password") || !sealed.at("password").is_string())
            return Answer::json({{"success", false}, {"error", "密码格式不对"}}, 400);
        const auto& team = owner->team_id;
        const auto email = text(call.body, "email");
        // The call's names become those of the stored row, such as "smtp_host" to "smtpHost"; a
        // field not sent is stored as null. The whole object replaces the old settings, so a login
        // saved earlier is dropped unless it is sent again.
        json settings = {{"host", call.body.value("host", json())},          {"port", call.body.value("port", json())},
                         {"secure", call.body.value("secure", json())},      {"smtpHost", call.body.value("smtp_host", json())},
                         {"smtpPort", call.body.value("smtp_port", json())}, {"smtpSecurity", call.body.value("smtp_security", json())}};
        if (call.body.contains("login")) settings["login"] = call.body.at("login");  // a login typed in capitals
        if (call.body.contains("authserv_id")) settings["authservId"] = call.body.at("authserv_id");  // the receiving server's id
        std::string id;
        // Lookup and insert share one update. Saving the same address twice in a team keeps one
        // row and its id; the second save replaces the settings and sets the status back to
        // connected. Addresses are compared exactly, case included.
        st->gateway->update("mailbox_connections", [&](std::vector<json>& rows) {
            for (auto& row : rows) {
                if (row.value("team_id", json()) == json(team) && row.value("email", json()) == json(email)) {
                    id = row.value("id", std::string());
                    row["settings"] = settings;
                    row["status"] = "connected";
                    return;
                }
            }
            id = core::util::new_id();
            rows.push_back({{"id", id}, {"organization_id", owner->organization_id}, {"team_id", team}, {"provider", "imap"},
                            {"email", email}, {"status", "connected"}, {"settings", settings}, {"last_synced_at", nullptr},
                            {"last_error", nullptr}, {"created_at", core::util::now_iso()}, {"updated_at", core::util::now_iso()}});
        });
        // Taken only after the update has returned: the code here never calls the gateway while
        // holding `mu`. A credentials call in between may see the row with its previous password
        // or none.
        std::lock_guard lock(st->mu);
        st->passwords[id] = sealed.at("password").get<std::string>();
        return Answer::json({{"success", true}, {"mailbox_id", id}});
    });
}

// The caller supplies "id", which password() looks up, and "team_id", by which the credentials
// workflow picks rows; neither is filled in here.
void MailboxWorkflows::add(const json& row, std::optional<std::string> password) {
    json r = row;
    if (!r.contains("organization_id")) r["organization_id"] = state_->organization_id;
    for (const char* key : {"last_synced_at", "last_error"})
        if (!r.contains(key)) r[key] = nullptr;
    if (!r.contains("provider")) r["provider"] = "imap";
    if (!r.contains("created_at")) r["created_at"] = core::util::now_iso();
    state_->gateway->seed("mailbox_connections", {r});
    if (password) {
        std::lock_guard lock(state_->mu);
        state_->passwords[r.value("id", std::string())] = *password;
    }
}

std::optional<std::string> MailboxWorkflows::password(const std::string& mailbox_id) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->passwords.find(mailbox_id);
    if (it == state_->passwords.end()) return std::nullopt;
    return it->second;
}

// Uses the same member names as the save workflow stores, so seeded and saved rows look alike to a
// reader.
json MailboxWorkflows::settings(const std::string& host, std::uint16_t port, bool secure) {
    return {{"host", host},
            {"port", port},
            {"secure", secure},
            {"smtpHost", "smtp.tidepost.test"},
            {"smtpPort", 465},
            {"smtpSecurity", "tls"}};
}

}  // namespace tidepost::testsupport
