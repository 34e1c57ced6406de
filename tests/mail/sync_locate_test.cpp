// Finding messages elsewhere against a real Dovecot: the search by
// Message-ID across folders with its matching rule, the remembered folders,
// storing a find under the server's id, and fetching one message again.
#include "mail/sync_locate.hpp"

#include "core/util.hpp"
#include "mail/mailbox.hpp"
#include "mail/sync.hpp"
#include "support/dovecot_suite.hpp"
#include "support/mail_world.hpp"
#include "support/temp_dir.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace tidepost::mail::sync {
namespace {

using testsupport::Dovecot;

TEST(InboxNumber, ReadsTwoUnsigned32BitNumbers) {
    EXPECT_EQ(inbox_number("7:123"), (std::pair<std::uint32_t, std::uint32_t>{7, 123}));
    EXPECT_EQ(inbox_number("+7:+1"), (std::pair<std::uint32_t, std::uint32_t>{7, 1}));
    EXPECT_EQ(inbox_number("4294967295:1"), (std::pair<std::uint32_t, std::uint32_t>{4294967295u, 1}));
    for (const char* bad : {"7", ":5", "7:", "a:5", "7:5:1", "4294967296:1", "", "-1:2", " 7:1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(inbox_number(bad));
    }
}

TEST(FoundIn, KeepsTheFiveMostRecentFolders) {
    for (const char* f : {"A", "B", "C", "D", "E", "F", "C"}) remember_found_in("mb-found-in", f);
    EXPECT_EQ(found_in_list("mb-found-in"), (std::vector<std::string>{"C", "F", "E", "D", "B"}));
    EXPECT_TRUE(found_in_list("mb-nothing").empty());
}

class Locate : public testsupport::DovecotSuite {
protected:

    void SetUp() override {
        static int n = 0;
        user = fmt::format("loc{}@tidepost.test", ++n);
        mailbox_id = fmt::format("mb-loc-{}", n);
        server->add_user({user, "loc-secret"});
        server->create_folder(user, "INBOX");
        auto d = core::db::Db::open(dir / "quillhub.db");
        ASSERT_TRUE(d) << d.error().text();
        db = *d;
        auto c = db.conn();
        ASSERT_TRUE(c->execute("INSERT INTO mailbox_connections (id, email, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                               mailbox_id, user, core::util::now_iso()));
    }

    MailboxAccess access() const { return testsupport::dovecot_access(*server, mailbox_id, user, "loc-secret"); }

    // (UIDVALIDITY, UIDs) of the INBOX as the server numbers it now.
    std::pair<std::uint32_t, std::vector<std::uint32_t>> inbox() {
        auto s = mail::wire::imap::connect(server->config(user));
        EXPECT_TRUE(s) << s.error().full();
        auto v = mail::wire::imap::open_folder(*s, "INBOX");
        auto all = mail::wire::imap::all_uids(*s);
        (void)s->logout();
        return {*v, *all};
    }

    std::string one(const std::string& sql) {
        auto c = db.conn();
        return testsupport::first_text(*c, sql);
    }

    testsupport::TempDir dir{"tidepost-locate"};
    core::db::Db db = core::db::Db::at(dir / "quillhub.db");
    std::string user, mailbox_id;
};

TEST_F(Locate, FindsMovedMessagesByMessageIdAndStoresThemUnderTheirServerIds) {
    server->create_folder(user, "Archive");
    server->create_folder(user, "Trash");
    server->deliver(user, "Archive", testsupport::sample_message("<ABC.1@Test>", "Moved"));
    server->deliver(user, "Trash", testsupport::sample_message("<other@test>", "Wrong subject"));

    std::vector<Wanted> wanted = {
        {"srv-1", "9:41", " abc.1@test ", "", "Moved", "SENDER@example.test", false},
        {"srv-2", "9:42", "<other@test>", "not-its-mail-id", "Registered subject", "sender@example.test", false},
        {"srv-3", "9:43", "   ", "", "No id", "", false},
    };
    auto found = locate(db, access(), wanted);
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(*found, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(one("SELECT uid_validity || ':' || uid || ':' || folder || ':' || registered || ':' || subject "
                  "FROM email_messages WHERE id = 'srv-1'"),
              "9:41:INBOX:1:Moved");
    EXPECT_EQ(one("SELECT COUNT(*) FROM email_messages"), "1");
    EXPECT_EQ(found_in_list(mailbox_id), (std::vector<std::string>{"Archive"}));
}

TEST_F(Locate, AnEqualMailIdMatchesWhateverTheSubject) {
    server->create_folder(user, "Archive");
    auto raw = testsupport::sample_message("<same@test>", "Actual subject");
    server->deliver(user, "Archive", raw);
    // the mail id as this program computes it for the message Dovecot reports
    auto s = mail::wire::imap::connect(server->config(user));
    ASSERT_TRUE(s);
    ASSERT_TRUE(mail::wire::imap::open_folder(*s, "Archive"));
    auto uids = mail::wire::imap::all_uids(*s);
    auto fetched = mail::wire::imap::fetch_messages(*s, *uids);
    ASSERT_TRUE(fetched && fetched->size() == 1);
    (void)s->logout();
    auto prepared = prepare(fetched->front());

    std::vector<Wanted> wanted = {{"srv-1", "3:7", "<same@test>", prepared.mail_id, "Other", "x@y", false}};
    auto found = locate(db, access(), wanted);
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(*found, std::vector<bool>{true});
}

TEST_F(Locate, NoMessageIdMeansNothingIsSearched) {
    // A search for an empty Message-ID would match every message that has
    // one (IMAP's header search is a substring match), so these would be
    // found if the empty id were searched for.
    server->create_folder(user, "Archive");
    server->deliver(user, "Archive", testsupport::sample_message("<any@test>", "s"));
    server->deliver(user, "INBOX", testsupport::sample_message("<other@test>", "s"));
    std::vector<Wanted> wanted = {{"srv-1", "1:1", "", "", "s", "a@b", false}};
    auto found = locate(db, access(), wanted);
    ASSERT_TRUE(found) << found.error().full();
    EXPECT_EQ(*found, std::vector<bool>{false});
}

TEST_F(Locate, BackfillTakesTheInboxPositionFirst) {
    server->deliver(user, "INBOX", testsupport::sample_message("<in@test>", "Still here"));
    auto [validity, uids] = inbox();
    ASSERT_EQ(uids.size(), 1u);
    const std::string provider = fmt::format("{}:{}", validity, uids[0]);

    // a Message-ID that matches nothing: only the position can have found it
    Wanted w{"srv-in", provider, "<nowhere@test>", "", "Still here", "sender@example.test", false};
    auto r = backfill(db, access(), w);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(*r);
    EXPECT_FALSE((*r)->folder);
    EXPECT_EQ(one("SELECT subject FROM email_messages WHERE id = 'srv-in'"), "Still here");

    // known to have left the INBOX: straight to the search, which finds it in INBOX by its Message-ID
    Wanted gone{"srv-gone", provider, "<in@test>", "", "Still here", "sender@example.test", true};
    ASSERT_TRUE(db.conn()->execute("DELETE FROM email_messages"));
    auto g = backfill(db, access(), gone);
    ASSERT_TRUE(g) << g.error().full();
    ASSERT_TRUE(*g);
    EXPECT_EQ((*g)->folder, "INBOX");

    // the position is held by another local row now: not stored, reported as not found
    Wanted taken{"srv-other", provider, "<in@test>", "", "Still here", "sender@example.test", false};
    auto t = backfill(db, access(), taken);
    ASSERT_TRUE(t) << t.error().full();
    EXPECT_FALSE(*t);
    EXPECT_EQ(one("SELECT COUNT(*) FROM email_messages WHERE id = 'srv-other'"), "0");
}

TEST_F(Locate, BackfillWithoutInboxNumbersConnectsNowhere) {
    auto wrong = access();
    wrong.settings.port = 1;  // any connection attempt would fail
    Wanted w{"srv", "not-a-number", "<x@test>", "", "s", "a@b", false};
    auto r = backfill(db, wrong, w);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace tidepost::mail::sync
