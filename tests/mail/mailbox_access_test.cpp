// The local mailbox mirror on a real database file: mirroring the server's
// list into the space's rows, adopting a newly saved mailbox, and linking a
// local row to its server id with its messages.
#include "mail/mailbox_access.hpp"

#include "server/seal.hpp"
#include "support/api_state.hpp"
#include "support/gateway.hpp"
#include "support/gateway_mailboxes.hpp"
#include "support/mail_space.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace tidepost::mail::mailbox_access {
namespace {

using testsupport::TempDir;
using nlohmann::json;

// Ids of two spaces. Whether one is the personal space is decided by the flag given to scope_of,
// not by the id.
constexpr const char* kPersonal = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTeam = "22222222-2222-4222-8222-222222222222";

// The personal flag matters to mirror(): in a personal space it may take over rows that have no
// space, in a team space it leaves them alone.
account::remote::Scope scope_of(const char* team, bool personal) {
    account::remote::Scope s;
    s.team_id = team;
    s.personal = personal;
    s.team_role = "team_admin";
    return s;
}

// Builds one entry of the server's list. The address and status are passed on as given, so tests
// can hand in odd ones such as "CONNECTED" or an empty status.
mail::ServerMailbox server_mailbox(std::string id, std::string email, std::string status = "connected") {
    mail::ServerMailbox m;
    m.id = std::move(id);
    m.email = std::move(email);
    m.status = std::move(status);
    // A marker text that the first mirror test searches for in the local rows.
    m.password = "never stored";
    m.settings = json{{"host", "imap.example.test"}, {"port", 993}, {"secure", true},
                      {"smtpHost", "smtp.example.test"}, {"smtpPort", 465}, {"smtpSecurity", "tls"}};
    return m;
}

// Sets up local rows with SQL, runs mirror(), adopt_local() or link(), and compares what the
// tables hold afterwards. The tests look through conn, while mirror() and adopt_local() get the
// state.
class Mirror : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = state.db.conn();
        ASSERT_TRUE(c);
        conn = std::move(*c);
    }

    // Status 'error' and settings {"old":true} are markers: a row that still shows them was kept
    // or renamed, one that shows other values was rewritten. linked and team are set separately,
    // because the rules treat the combinations differently.
    void add_row(const std::string& id, const std::string& email, std::optional<std::string> team, bool linked,
                 const std::string& created = "2024-01-01T00:00:00.000Z") {
        ASSERT_TRUE(conn.execute("INSERT INTO mailbox_connections (id, email, status, settings, created_at, updated_at, server_linked, team_id) "
                                 "VALUES (?1, ?2, 'error', '{\"old\":true}', ?3, ?3, ?4, ?5)",
                                 id, email, created, linked, team));
    }
    // Adds one received and one sent mail, the latter with "sent-" before the id, so a test can
    // see whether both tables follow when a mailbox changes its id or is deleted.
    void add_mail(const std::string& mailbox_id, const std::string& id) {
        ASSERT_TRUE(conn.execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, created_at) "
                                 "VALUES (?1, ?2, 'INBOX', 1, ?3, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
                                 id, mailbox_id, static_cast<std::int64_t>(std::hash<std::string>{}(id) % 100000)));
        ASSERT_TRUE(conn.execute("INSERT INTO sent_email_messages (id, mailbox_id, reply_mode, subject, body_text, status, created_at) "
                                 "VALUES (?1, ?2, 'reply', 's', 'b', 'sent', '2024-01-01T00:00:00.000Z')",
                                 "sent-" + id, mailbox_id));
    }
    std::int64_t count(const std::string& sql) {
        auto r = conn.scalar(sql);
        EXPECT_TRUE(r) << r.error().text();
        // A failed query is recorded and gives -1, as does a NULL, so neither can pass for a real
        // count of 0.
        return r && *r ? **r : -1;
    }
    // "id|email|status|linked|team" of every row, by id.
    std::vector<std::string> rows() {
        auto st = conn.query("SELECT id, email, status, server_linked, ifnull(team_id, '-') FROM mailbox_connections ORDER BY id");
        std::vector<std::string> out;
        // A failed step ends the loop like the last row does. The list then comes out short and
        // the comparison in the test fails.
        while (st && st->step().value_or(false))
            out.push_back(st->text(0) + "|" + st->text(1) + "|" + st->text(2) + "|" + st->text(3) + "|" + st->text(4));
        return out;
    }
    std::string settings_of(const std::string& id) {
        auto st = conn.query("SELECT settings FROM mailbox_connections WHERE id = ?1", id);
        return st && st->step().value_or(false) ? st->text(0) : "<none>";
    }

    TempDir dir{"tidepost-mirror"};
    // Built from dir, which therefore has to be declared first. conn comes last and so is closed
    // before the state goes.
    core::state::AppState state = testsupport::make_state(dir.path());
    core::db::Conn conn;
};

TEST_F(Mirror, FollowsTheServerListOfTheSpace) {
    add_row("srv-a", "a@example.test", kTeam, true);                 // same id, other space: moved here
    add_row("local-b", "b@example.test", std::nullopt, false);       // unlinked, no space: renamed to the server id
    add_row("old-c", "c@example.test", kPersonal, true);             // linked, same address, other id: replaced
    add_row("gone-d", "d@example.test", kPersonal, true);            // linked, not listed any more: deleted
    add_row("team-e", "e@example.test", kTeam, true);                // another space: kept
    add_row("local-f", "f@example.test", std::nullopt, false);       // unlinked, not listed: kept
    // Every row gets mail, so the checks below can tell a row renamed with its messages from one
    // deleted and inserted again.
    for (auto id : {"srv-a", "local-b", "old-c", "gone-d", "team-e", "local-f"}) add_mail(id, std::string("m-") + id);

    // The four entries are a known id, an address held by an unlinked row, an address held by a
    // linked row under another id, and a new mailbox. gone-d is the row of this space that no
    // entry matches.
    auto r = mirror(state,
                    {server_mailbox("srv-a", "a@example.test", "paused"), server_mailbox("srv-b", "b@example.test", "CONNECTED"),
                     server_mailbox("srv-c", "c@example.test", ""), server_mailbox("srv-g", "g@example.test", "syncing")},
                    scope_of(kPersonal, true));
    ASSERT_TRUE(r) << r.error().message;

    // The empty status of srv-c becomes connected. srv-b was sent as "CONNECTED" but still shows
    // error, since linking leaves the old row's status in place.
    EXPECT_EQ(rows(), (std::vector<std::string>{
                          "local-f|f@example.test|error|0|-",
                          "srv-a|a@example.test|paused|1|" + std::string(kPersonal),
                          "srv-b|b@example.test|error|1|" + std::string(kPersonal),  // linked: address and status kept
                          "srv-c|c@example.test|connected|1|" + std::string(kPersonal),
                          "srv-g|g@example.test|syncing|1|" + std::string(kPersonal),
                          "team-e|e@example.test|error|1|" + std::string(kTeam),
                      }));
    // The message keeps its own id m-local-b and just points at the new mailbox id. The sent mail
    // moves the same way.
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE mailbox_id = 'srv-b' AND id = 'm-local-b'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM sent_email_messages WHERE mailbox_id = 'srv-b'"), 1);
    // Replacing old-c and deleting gone-d takes their messages along, so a wrong match here costs
    // the user local mail.
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE id IN ('m-old-c', 'm-gone-d')"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE id IN ('m-srv-a', 'm-team-e', 'm-local-f')"), 3);
    // A row found by its id gets the server's settings, while the one linked by address, srv-b,
    // keeps its old ones. The JSON library sorts object keys, which fixes the order in the text.
    EXPECT_EQ(settings_of("srv-a"), R"({"host":"imap.example.test","port":993,"secure":true,"smtpHost":"smtp.example.test","smtpPort":465,"smtpSecurity":"tls"})");
    EXPECT_EQ(settings_of("srv-b"), R"({"old":true})");
    for (const auto& row : rows()) EXPECT_EQ(row.find("never stored"), std::string::npos);
}

TEST_F(Mirror, ATeamSpaceDoesNotTakeRowsWithoutASpace) {
    add_row("local-b", "b@example.test", std::nullopt, false);
    add_row("linked-x", "x@example.test", std::nullopt, true);
    ASSERT_TRUE(mirror(state, {server_mailbox("srv-b", "b@example.test")}, scope_of(kTeam, false)));
    // The address of srv-b matches local-b, yet a separate row is inserted, because local-b has no
    // space and this is a team space. In the personal space of the test above, such a row was
    // renamed.
    EXPECT_EQ(rows(), (std::vector<std::string>{"linked-x|x@example.test|error|1|-", "local-b|b@example.test|error|0|-",
                                                "srv-b|b@example.test|connected|1|" + std::string(kTeam)}));

    // An empty list removes the space's linked rows only.
    ASSERT_TRUE(mirror(state, {}, scope_of(kTeam, false)));
    // srv-b goes because it is linked and belongs to this team. linked-x is linked too but has no
    // space, so the empty list does not reach it.
    EXPECT_EQ(rows(), (std::vector<std::string>{"linked-x|x@example.test|error|1|-", "local-b|b@example.test|error|0|-"}));
}

// The three cases run on one database in turn, and each starts from the rows the previous one
// left.
TEST_F(Mirror, AdoptUpdatesLinksOrInserts) {
    mail::ServerSettings settings;
    settings.host = "imap.example.test";
    settings.port = 993;
    settings.smtp_host = "smtp.example.test";
    settings.smtp_port = 465;
    const auto personal = scope_of(kPersonal, true);

    // An id with a row: only that row is rewritten.
    add_row("srv-1", "one@example.test", kTeam, true);
    // The id is looked up before the address: the row gets the new address, connected status and
    // the personal space, although it was saved under the team with another address.
    ASSERT_TRUE(adopt_local(state, "srv-1", "one-new@example.test", settings, personal));
    EXPECT_EQ(rows(), (std::vector<std::string>{"srv-1|one-new@example.test|connected|1|" + std::string(kPersonal)}));

    // Two rows of the address in the space: the unlinked one is taken over.
    add_row("linked-2", "two@example.test", std::nullopt, true, "2023-01-01T00:00:00.000Z");
    add_row("local-2", "two@example.test", kPersonal, false);
    add_mail("local-2", "m-2");
    ASSERT_TRUE(adopt_local(state, "srv-2", "two@example.test", settings, personal));
    // Taking over local-2 means renaming it to srv-2, so its message is found under the new id.
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE mailbox_id = 'srv-2'"), 1);
    // Both rows exist afterwards: the linked one belongs to another server id and is left alone
    // while an unlinked row is available.
    EXPECT_EQ(count("SELECT count(*) FROM mailbox_connections WHERE id IN ('linked-2', 'srv-2')"), 2);
    // Adopting writes the settings just saved, unlike mirror(), which keeps the old settings when
    // it links a row by address.
    EXPECT_EQ(settings_of("srv-2"), settings.to_value().dump());

    // Only a linked row of the address: replaced with its messages.
    add_mail("linked-2", "m-3");
    // Removes the row of the previous case, so linked-2 is the one row left with this address.
    ASSERT_TRUE(conn.execute("DELETE FROM mailbox_connections WHERE id = 'srv-2'"));
    ASSERT_TRUE(adopt_local(state, "srv-3", "two@example.test", settings, personal));
    // linked-2 already stands for a different server mailbox, so its mail is not carried over to
    // srv-3: row and messages are deleted and a new row is inserted.
    EXPECT_EQ(count("SELECT count(*) FROM mailbox_connections WHERE id = 'linked-2'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE id = 'm-3'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM mailbox_connections WHERE id = 'srv-3' AND status = 'connected'"), 1);
}

TEST_F(Mirror, AFailedLinkLeavesEverythingUnderTheOldIdWithForeignKeysOn) {
    add_row("local-1", "one@example.test", std::nullopt, false);
    add_mail("local-1", "m-1");
    // The trigger aborts the step that moves the sent mail, so link() fails partway. Whatever it
    // has changed by then must be rolled back, or mail would be split between two ids.
    ASSERT_TRUE(conn.exec("CREATE TRIGGER no_move BEFORE UPDATE OF mailbox_id ON sent_email_messages "
                          "BEGIN SELECT RAISE(ABORT, 'cannot move'); END"));
    auto r = link(conn, "local-1", "srv-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 500);
    EXPECT_EQ(rows(), (std::vector<std::string>{"local-1|one@example.test|error|0|-"}));
    // The received mail is still under local-1 too, so the move is all or nothing across the
    // tables.
    EXPECT_EQ(count("SELECT count(*) FROM email_messages WHERE mailbox_id = 'local-1'"), 1);
    // SQLite keeps this setting for each connection, so it is read on the same conn that link()
    // used. Left off after a failure, later deletes on it would no longer follow foreign keys.
    EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
}

TEST(JsonValue, ReadsTextHoldingJson) {
    // Text is parsed as JSON, so "5" becomes the number 5. Text that does not parse becomes null,
    // and values that are not text come back unchanged.
    EXPECT_EQ(json_value(json("5")), json(5));
    EXPECT_EQ(json_value(json("abc")), json());
    EXPECT_EQ(json_value(json(5)), json(5));
    EXPECT_EQ(json_value(json(R"([{"id":"x"}])")), json::parse(R"([{"id":"x"}])"));
    EXPECT_EQ(json_value(json::object()), json::object());
}

// ---------------------------------------------------------------------------
// The server's records, against the gateway stand-in.

TEST(ReadCredentials, OpensTheMapAndRefusesAnswersThatWouldEmptyTheSpace) {
    testsupport::SignedInWorld world;
    testsupport::Gateway& gateway = world.gw;
    auto key = server::seal::ClientKey::generate();
    ASSERT_TRUE(key);
    auto sealed = [&](const json& map) { return *gateway.seal_for(key->public_key_text(), server::seal::Purpose::Credentials, map.dump()); };
    // A good answer except for "mailboxes", which each case adds or leaves out through with().
    json ok = {{"success", true}, {"seal_key", gateway.seal_public_key()}, {"sealed", sealed({{"m1", "pw1"}})}};

    // base is taken by value, so ok stays unchanged and calls can be nested to alter two members.
    auto with = [&](json base, const char* member, json v) {
        if (v.is_discarded()) base.erase(member);
        else base[member] = std::move(v);
        return base;
    };
    // A discarded value is the sign to erase the member. Null would not do, since it is a value an
    // answer could carry.
    const json drop = json::value_t::discarded;
    struct Case {
        const char* name;
        json answer;
        int status;  // 0: read
        std::size_t mailboxes = 0;
    };
    // Four entries but two mailboxes: the empty id and the missing id are skipped. m2 stays
    // although it has no address and its settings are not JSON.
    const json list = json::array({{{"id", "m1"}, {"email", " Ann@X.COM "}, {"status", "connected"}, {"settings", R"({"host":"h"})"}},
                                   {{"id", ""}, {"email", "skipped@x.com"}},
                                   {{"email", "no-id@x.com"}},
                                   {{"id", "m2"}, {"settings", "not json"}}});
    // An empty array is a real answer of no mailboxes, while a missing or unreadable list must be
    // a 502. mirror() deletes the linked rows of the space that are not listed, so reading a
    // broken answer as empty would delete local mail.
    const std::vector<Case> cases = {
        {"array", with(ok, "mailboxes", list), 0, 2},
        {"array as JSON text", with(ok, "mailboxes", list.dump()), 0, 2},
        {"empty array", with(ok, "mailboxes", json::array()), 0, 0},
        {"mailboxes missing", with(ok, "mailboxes", drop), 502},
        {"mailboxes an object", with(ok, "mailboxes", json::object()), 502},
        {"mailboxes text that is not JSON", with(ok, "mailboxes", "[oops"), 502},
        {"sealed missing", with(with(ok, "mailboxes", json::array()), "sealed", drop), 502},
        {"a password that is not text", with(with(ok, "mailboxes", json::array()), "sealed", sealed({{"m1", "pw"}, {"m2", 5}})), 502},
    };
    for (const auto& c : cases) {
        auto r = read_credentials(c.answer, *key);
        if (c.status) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().status, c.status) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        ASSERT_EQ(r->mailboxes.size(), c.mailboxes) << c.name;
        if (c.mailboxes) {
            EXPECT_EQ(r->mailboxes[0].email, "ann@x.com");
            EXPECT_EQ(r->mailboxes[0].password, "pw1");
            EXPECT_EQ(r->mailboxes[0].settings, json({{"host", "h"}}));
            // m2 is not in the sealed map. That leaves its password unset and does not fail the
            // whole answer, unlike a password that is not text.
            EXPECT_EQ(r->mailboxes[1].password, std::nullopt);
            // The settings text "not json" ends as null, in line with json_value.
            EXPECT_TRUE(r->mailboxes[1].settings.is_null());
        }
    }
}

class ServerRecords : public ::testing::Test {
protected:
    void SetUp() override { testsupport::sign_in_to(world, space); }
    void add(const std::string& id, const std::string& team, std::optional<std::string> password = "pw") {
        workflows.add({{"id", id}, {"team_id", team}, {"email", id + "@example.test"}, {"status", "connected"},
                       {"settings", testsupport::MailboxWorkflows::settings("imap.example.test", 993)}},
                      std::move(password));
    }
    // Tests take this number before and after a call to tell an answer from the cache from one
    // that asked the server.
    std::size_t credential_calls() { return gateway.log_for(gateway.workflow_path("desktop-mailbox-credentials")).size(); }
    std::int64_t local_rows() {
        auto conn = state.db.conn();
        return **conn->scalar("SELECT count(*) FROM mailbox_connections");
    }

    // The references below bind into this object, so it has to be constructed before them.
    // workflows in turn needs gateway and space.
    testsupport::SignedInWorld world;
    testsupport::Gateway& gateway = world.gw;
    testsupport::SpaceSpec space;
    // A second space with its own organization and team id, used to hold foreign records and as
    // the target of a switch.
    testsupport::SpaceSpec other{"org-2", "99999999-9999-4999-8999-999999999999", false, "team_admin", "Other"};
    testsupport::MailboxWorkflows workflows{gateway, space.organization_id, "personal-unused"};
    testsupport::TempDir& dir = world.dir;
    core::state::AppState& state = world.state;
};

TEST_F(ServerRecords, RefreshFillsCacheAndMirrorUnlessTheSpaceChangedMeanwhile) {
    add("m1", space.team_id);
    add("m2", other.team_id);
    auto list = refresh(state);
    ASSERT_TRUE(list) << list.error().message;
    // m2 belongs to the other space and is left out of the list.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(state.mailboxes->all().size(), 1u);
    EXPECT_EQ(local_rows(), 1);

    // The user switches space while the answer is on its way.
    state.mailboxes->clear();
    // Holds the request at the gateway until release(), so the switch is sure to fall between the
    // question and its answer.
    gateway.inject(testsupport::Fault::held(gateway.workflow_path("desktop-mailbox-credentials")));
    // Starts as a 500, so the check for 409 cannot pass unless the thread has stored a result.
    std::expected<std::vector<mail::ServerMailbox>, api::http::ApiError> raced = std::unexpected(api::http::ApiError(500, ""));
    std::thread t([&] { raced = refresh(state); });
    // Waits until the request has arrived. Switching earlier could let refresh() start in the new
    // space and find nothing changed.
    ASSERT_TRUE(gateway.wait_held(1));
    testsupport::enter(state, other);
    gateway.release();
    // The thread writes raced without a lock, so it may be read only after the join.
    t.join();
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error().status, 409);
    EXPECT_EQ(raced.error().message, "已切换空间，稍后重新同步");
    // The late answer belongs to the space the user left. Neither its mailboxes nor its sealing
    // key may enter the cache, which now serves the new space.
    EXPECT_TRUE(state.mailboxes->all().empty());
    EXPECT_FALSE(state.mailboxes->seal_key());

    // The same check guards the cache when the sealing key fills it.
    gateway.inject(testsupport::Fault::held(gateway.workflow_path("desktop-mailbox-credentials")));
    std::expected<std::string, api::http::ApiError> key = std::unexpected(api::http::ApiError(500, ""));
    std::thread k([&] { key = seal_key(state); });
    ASSERT_TRUE(gateway.wait_held(1));
    // The current space is other by now, so going back to space is the switch this time.
    testsupport::enter(state, space);
    gateway.release();
    k.join();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().status, 409);
    EXPECT_TRUE(state.mailboxes->all().empty());

    // Without a switch it loads the cache once and then answers from it.
    auto calls = credential_calls();
    ASSERT_TRUE(seal_key(state));
    ASSERT_TRUE(seal_key(state));
    // Two calls cost one request: the first fills the cache with mailboxes and key, the second
    // finds the key there.
    EXPECT_EQ(credential_calls(), calls + 1);
    EXPECT_EQ(state.mailboxes->all().size(), 1u);
    EXPECT_EQ(local_rows(), 1) << "no mirror from the sealing key";
}

TEST_F(ServerRecords, AnAnswerWithoutItsListKeepsTheLocalMail) {
    add("m1", space.team_id);
    ASSERT_TRUE(refresh(state));
    // Replaces the normal handler with an answer that is complete but for "mailboxes". The map is
    // sealed for the client key in the request, so the missing list is what makes it fail.
    gateway.on_workflow("desktop-mailbox-credentials", [&](const testsupport::Call& call) {
        auto sealed = gateway.seal_for(call.body.value("client_key", ""), server::seal::Purpose::Credentials, "{}");
        return testsupport::Answer::json({{"success", true}, {"seal_key", gateway.seal_public_key()}, {"sealed", *sealed}});
    });
    auto r = refresh(state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 502);
    // The row from the first refresh is still there: the error is returned before mirror() could
    // delete it.
    EXPECT_EQ(local_rows(), 1);
}

TEST_F(ServerRecords, AccessSavedPasswordAndSave) {
    add("m1", space.team_id);
    add("m2", space.team_id, std::nullopt);

    // The cache is empty at this point, so this call loads it and the next one is answered without
    // a request.
    auto a = access(state, "m1");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->password, "pw");
    auto calls = credential_calls();
    ASSERT_TRUE(access(state, "m1"));
    EXPECT_EQ(credential_calls(), calls) << "served from the cache";

    auto none = access(state, "m2");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "m2@example.test 还没有保存密码，请在“邮箱管理”里重新连接");
    auto unknown = access(state, "m9");
    EXPECT_EQ(unknown.error().status, 409);
    EXPECT_EQ(unknown.error().message, "该收件邮箱连接不可用");
    // Neither a mailbox without a password nor an unknown id is refused from the cache alone: each
    // cost one more request. A password saved elsewhere in the meantime can thus be found.
    EXPECT_EQ(credential_calls(), calls + 2);

    EXPECT_EQ(saved_password(state, "m1").value(), "pw");
    // Having no saved password is a success that holds nullopt, not an error as it is with
    // access().
    EXPECT_EQ(saved_password(state, "m2").value(), std::nullopt);
    auto one = gateway.log_for(gateway.workflow_path("desktop-mailbox-credentials")).back();
    // saved_password asks for a single mailbox by id, so the last logged request names m2.
    EXPECT_EQ(json::parse(one.body)["mailbox_id"], "m2");

    mail::ServerSettings settings;
    settings.host = "imap.example.test";
    settings.port = 993;
    settings.smtp_host = "smtp.example.test";
    settings.smtp_port = 587;
    settings.smtp_security = mail::wire::smtp::SmtpSecurity::StartTls;
    auto id = save(state, "new@example.test", settings, "secret-pw");
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(workflows.password(*id), "secret-pw");
    auto sent = json::parse(gateway.log_for(gateway.workflow_path("desktop-mailbox-save")).back().body);
    EXPECT_EQ(sent["smtp_security"], "starttls");
    EXPECT_EQ(sent["smtp_port"], 587);
    EXPECT_EQ(sent["client_key"].get<std::string>().size(), 43u);
    // The plain password must not appear anywhere in the request body, as it travels sealed.
    EXPECT_EQ(sent.dump().find("secret-pw"), std::string::npos);

    // A success without the id is not a success.
    gateway.on_workflow("desktop-mailbox-save", testsupport::Answer::json({{"success", true}}));
    EXPECT_EQ(save(state, "x@example.test", settings, "pw").error().status, 502);
}

// report_sync gives its caller no result. A failed write shows up in the log and nowhere else.
TEST_F(ServerRecords, ReportSyncWritesTheOutcomeOrOnlyLogs) {
    add("m1", space.team_id);
    // No error text means the sync succeeded: the status becomes connected, last_error is cleared,
    // and both times are set to the same instant.
    report_sync(state, "m1", std::nullopt);
    auto row = gateway.rows("mailbox_connections").at(0);
    EXPECT_EQ(row["status"], "connected");
    EXPECT_TRUE(row["last_error"].is_null());
    EXPECT_EQ(row["last_synced_at"], row["updated_at"]);

    report_sync(state, "m1", std::string("IMAP 登录失败"));
    // Read from the gateway again, since row still holds what was there before this report.
    row = gateway.rows("mailbox_connections").at(0);
    EXPECT_EQ(row["status"], "error");
    EXPECT_EQ(row["last_error"], "IMAP 登录失败");

    (void)testsupport::log_text();
    // Makes the write to the mailbox table fail with a 500. The call below must still return
    // normally, so that a lost report does not break the sync itself.
    gateway.inject(testsupport::Fault::status(gateway.table_path("mailbox_connections"), 500, json::object()));
    report_sync(state, "m1", std::nullopt);
    EXPECT_NE(testsupport::log_text().find("[SYNC] 邮箱 m1 的同步结果没写到服务端："), std::string::npos);
}

}  // namespace
}  // namespace tidepost::mail::mailbox_access
