// The screening tests' world: the whole stand-in with the screening tables,
// the guidance versions, the screening workflow and the label classifier;
// Sam signed in to a team whose desktop screening is on and whose
// organisation has the smart-classification app; helpers that put an
// e-mail on the server and its body in the local database. `desktop` makes
// a second computer signed in to the same team.
#pragma once

#include "account/remote.hpp"
#include "core/util.hpp"
#include "mail/mailbox.hpp"
#include "server/serverdb.hpp"
#include "server/session.hpp"
#include "server/zentrel.hpp"
#include "support/api_state.hpp"
#include "support/gateway_guidance.hpp"
#include "support/gateway_screening.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tidepost::screening::testing {

using nlohmann::json;

// The account, the seeded rows and the local database must agree on these ids: the teams row, the
// app purchase, the labels and the mail all carry them.
inline constexpr const char* kOrg = "org-s";
inline constexpr const char* kTeam = "5a5a5a5a-0000-4000-8000-000000000001";
inline constexpr const char* kMailbox = "mb-1";

// Member order matters: ai, zul, state and gw are built from `w`, so `w` has to be declared before
// them.
struct World {
    testsupport::SignedInWorld w;
    testsupport::ScreeningService ai{w.gw};
    testsupport::ZulService zul{w.gw};
    core::state::AppState& state = w.state;
    testsupport::Gateway& gw = w.gw;
    // Counts the local rows. mail() reads it before local() raises it, so the first e-mail is
    // received at 08:00:00 with local uid 1, and the 62nd at 08:01:01 with uid 62.
    int uid = 0;

    // `personal` changes just the "space_kind" of the teams row; the account still lists the space
    // among its teams, with the same ids and roles.
    explicit World(bool personal = false) {
        testsupport::log_text();
        testsupport::serve_screening(gw);
        testsupport::serve_guidance(gw);
        // The account is in place before signed_in_as names its address below.
        w.accounts.add(json{{"email", "sam@example.com"},
                            {"profileId", "p-sam"},
                            {"name", "Sam"},
                            {"code", "123456"},
                            {"desktopScreening", true},
                            {"teams",
                             {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "组"}, {"chainRole", "team_admin"},
                               {"tenantRole", "owner"}}}}});
        w.signed_in_as("sam@example.com");
        gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "组"}, {"status", "active"},
                           {"space_kind", personal ? "personal" : "team"}}});
        gw.seed("organization_app_purchases", {{{"id", "ap-1"}, {"organization_id", kOrg}, {"app_id", "smart-inbox"}, {"enabled", true}}});
        local_mailbox(state);
    }

    // A failed connect throws with the gateway's message, so a test stops there instead of reading
    // an empty result.
    account::remote::Remote remote() {
        auto r = account::remote::connect(state);
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }

    // Static, and given the state, so that Desktop can add the same mailbox to its own database
    // without going through a World's state.
    static void local_mailbox(const core::state::AppState& s) {
        auto conn = s.db.conn();
        // ?2 stands for both created_at and updated_at, so the two times are equal.
        if (!conn || !conn->execute("INSERT INTO mailbox_connections (id, email, status, settings, created_at, updated_at, server_linked, team_id) "
                                    "VALUES (?1, 'sam@example.com', 'connected', '{}', ?2, ?2, 1, ?3)",
                                    kMailbox, core::util::now_iso(), kTeam))
            throw std::runtime_error("cannot add the local mailbox");
    }

    // The e-mail on the server ("pending", "triaging") and in `s`'s local
    // database with its body.
    void mail(const std::string& id, json extra = json::object(), const std::string& body = "正文",
              const core::state::AppState* s = nullptr) {
        // The defaults of a fresh e-mail. The clock in "received_at" follows `uid`, so later
        // e-mails have later times until it wraps after 3600.
        json row = {{"id", id},
                    {"organization_id", kOrg},
                    {"team_id", kTeam},
                    {"mailbox_id", kMailbox},
                    {"sender_name", "客户"},
                    {"sender_address", "client@customer.example"},
                    {"subject", "询价 " + id},
                    {"received_at", fmt::format("2025-03-01T08:{:02}:{:02}.000Z", (uid / 60) % 60, uid % 60)},
                    {"processing_status", "pending"},
                    {"handling_state", "triaging"},
                    {"ai_labels", json::array()}};
        // `extra` wins over the defaults and may add columns, but it reaches the server's row
        // alone: another "mailbox_id" in it leaves the local row under kMailbox.
        row.update(extra);
        gw.seed("email_messages", {row});
        // With a Desktop's state as `s` the body goes to that computer's database and the world's
        // own stays without it.
        local(id, body, s ? *s : state);
    }

    // Adds the local row without a server row. The uid comes from the World's one counter, so rows
    // keep distinct uids even when they go to different databases. The received time is the same
    // for them all, unlike the server's.
    void local(const std::string& id, const std::string& body, const core::state::AppState& s) {
        auto conn = s.db.conn();
        if (!conn || !conn->execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at, body_text) "
                                    "VALUES (?1, ?2, 'INBOX', 1, ?3, '2025-03-01T08:00:00.000Z', '2025-03-01T08:00:00.000Z', ?4)",
                                    id, kMailbox, static_cast<std::int64_t>(++uid), body))
            throw std::runtime_error("cannot add the local e-mail");
    }

    // The local copy of `id` gets these raw message bytes.
    void raw(const std::string& id, const std::string& bytes) {
        // An UPDATE, so the e-mail must have been added by mail() or local() first. The blob
        // merely points into `bytes`, which lives until the call is done.
        auto conn = state.db.conn();
        const core::db::BlobView blob{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
        if (!conn || !conn->execute("UPDATE email_messages SET raw = ?2 WHERE id = ?1", id, blob))
            throw std::runtime_error("cannot store the raw message");
    }

    // at(0) throws when the server has no such e-mail.
    json email(const std::string& id) { return gw.select("email_messages", {{"id.eq", id}}).at(0); }
    // Null JSON when the e-mail has no job, so a test can tell "no job" from a job row.
    json job(const std::string& id) {
        auto rows = gw.select("email_ai_jobs", {{"email_message_id.eq", id}});
        return rows.empty() ? json() : rows.front();
    }
    // The sort order is the number of labels already there, so labels sort as they were added: 0,
    // 1, 2. The id is "id-" plus the key, which lets `extra` name a parent as "id-" and the
    // parent's key.
    void label(const std::string& key, const std::string& name, json extra = json::object()) {
        json r = {{"id", "id-" + key}, {"organization_id", kOrg}, {"team_id", kTeam}, {"key", key}, {"name", name},
                  {"enabled", true}, {"sort_order", static_cast<int>(gw.rows("email_labels").size())}};
        r.update(extra);
        gw.seed("email_labels", {r});
    }
};

// A second computer signed in as Sam to the same team, with its own local
// database (the mailbox known there too).
struct Desktop {
    // Declared before `state`, hence destroyed after it: the directory is still there while the
    // state is being torn down.
    testsupport::TempDir dir{"second-desktop"};
    core::state::AppState state;

    Desktop(World& world) {
        state = testsupport::make_state(dir.path());
        // The gateway and the table base are those of the world, so both computers see the same
        // server rows. The gateway is set first because the session below takes its workflow
        // address from it.
        state.gateway = std::make_shared<server::zentrel::Zentrel>(world.gw.origin(), world.gw.project());
        state.server_db = std::make_shared<server::serverdb::ServerDb>(world.gw.table_base());
        state.session = std::make_shared<server::session::Session>(state.gateway->workflow_base(),
                                                                   server::session::Persistence::memory());
        // A token of its own for Sam's account; the random id at the end keeps several Desktops of
        // one world apart.
        state.session->save(server::session::Tokens::make("sam@example.com", world.w.accounts.issue_token("sam@example.com"),
                                                          3600, "rt-second-" + core::util::new_id()));
        state.mailboxes = std::make_shared<mail::MailboxCache>();
        World::local_mailbox(state);
    }
};

}  // namespace tidepost::screening::testing
