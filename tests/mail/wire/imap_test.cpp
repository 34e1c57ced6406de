// The IMAP client: against a real Dovecot on loopback, against a scripted
// server for what Dovecot will not do, and its pure pieces.
#include "mail/wire/imap_mailbox.hpp"
#include "mail/wire/imap_utf7.hpp"

#include "core/logging.hpp"
#include "core/util.hpp"
#include "support/dovecot_suite.hpp"
#include "support/imap_fault_server.hpp"
#include "support/loopback_names.hpp"
#include "support/ports.hpp"
#include "support/restore.hpp"
#include "support/test_ca.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <thread>

namespace tidepost::mail::wire::imap {
namespace {

using namespace std::chrono;
using testsupport::Dovecot;

// Restores the process's transport settings when a test changed them; with
// `io_timeout`, sets that read and write time-out meanwhile.
class TransportGuard {
public:
    // The member initialiser captures the settings in force before the body changes them, so the
    // destructor of kept_ brings back the earlier values. Tests that call set_transport themselves
    // create the guard without an argument and rely on the same capture, which is why it must be
    // built before their first change.
    explicit TransportGuard(std::optional<milliseconds> io_timeout = std::nullopt)
        : kept_(testsupport::restore(transport, set_transport)) {
        if (!io_timeout) return;
        // The current settings are copied and only the time-out is replaced, so whatever else the
        // process has set up for its transport stays in force for the test.
        Transport t = transport();
        t.io_timeout = *io_timeout;
        set_transport(t);
    }

private:
    testsupport::Restore kept_;
};

// The separator is written only once the result holds some text. An empty list gives an empty
// string, and leading empty items leave no trace: {"", "a"} gives "a", not ",a".
std::string joined(const std::vector<std::string>& v, std::string_view sep = ",") {
    std::string out;
    for (const auto& s : v) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

// The log of this test process (written to a folder of its own).
std::string log_text() {
    // The folder is declared before the flag because the logger's start-up takes its path. Both
    // are function statics, so the first call redirects logging and later calls only read. A test
    // that wants to find a line in the log has to make a first call before the line is written.
    static testsupport::TempDir dir("tidepost-imap-log");
    static bool installed = (core::logging::init(dir.path()), true);
    (void)installed;
    return core::logging::tail_today(1 << 20);
}

// The search moves on by one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". An empty pattern matches at each position and at the end, which makes three for
// a text of two characters.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Builds an instant in UTC from calendar fields, with no time zone applied. Nothing checks the day
// against the month: sys_days counts on from the first, so 31 February 2024 would become 2 March.
Clock::time_point at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return sys_days(year{y} / month{m} / day{d}) + hours(hh) + minutes(mm) + seconds(ss);
}

// ===========================================================================
// Against Dovecot

class ImapDovecot : public testsupport::DovecotSuite {
protected:
    // A user of its own for each test, so tests never see each other's mail.
    static std::string fresh_user(const std::string& name) {
        // The server is shared by the whole suite, so each test has to pass a name that no other
        // test uses. Reusing one would mix the mail of two tests and break their exact UID counts.
        std::string login = name + "@tidepost.test";
        server->add_user({login, name + "-secret"});
        server->create_folder(login, "INBOX");
        return login;
    }
    // Returns a session with INBOX already open, ready for UID commands. The error text is
    // streamed only when an expectation fails, so error() is not touched on a successful result.
    static Session open_inbox(const std::string& user) {
        auto s = connect(server->config(user));
        EXPECT_TRUE(s.has_value()) << s.error().full() << "\n" << server->log();
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // Session, so a failed connection throws. The exception ends the calling test before it
        // can use a session that does not exist.
        if (!s) throw std::runtime_error("connect failed");
        auto v = open_folder(*s, "INBOX");
        EXPECT_TRUE(v.has_value()) << v.error().full();
        // *s is an lvalue, so without std::move this would ask for a copy of the session. The move
        // hands the live connection over to the caller.
        return std::move(*s);
    }
};

TEST_F(ImapDovecot, ConnectsAndVerifiesInBothTlsModes) {
    for (bool secure : {true, false}) {
        SCOPED_TRACE(secure ? "implicit TLS" : "STARTTLS");
        auto cfg = server->config("alice@tidepost.test", secure);
        auto s = connect(cfg);
        ASSERT_TRUE(s.has_value()) << s.error().full() << "\n" << server->log();
        auto v = open_folder(*s, "INBOX");
        ASSERT_TRUE(v.has_value()) << v.error().full();
        // open_folder returns the folder's UIDVALIDITY, which IMAP defines as a non-zero number,
        // so zero would mean that the value was never read from the server's answer.
        EXPECT_NE(*v, 0u);
        EXPECT_TRUE(s->logout().has_value());
        // verify gets only the configuration, not the session above, so it has to sign in by
        // itself. It runs after the logout and again in both TLS modes.
        auto checked = verify(cfg);
        EXPECT_TRUE(checked.has_value()) << checked.error().full();
    }
}

// Run as root with a private TMPDIR (a folder under a mode-0700 parent),
// the server's unprivileged processes could not reach a folder there:
// logins still work.
TEST(ImapDovecotPrivateTmpdir, SignsInAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root hands the mail to an unprivileged user";
    // The process's test CA keeps its folder to the end: made now, under the
    // usual TMPDIR, not in the private one removed after this test.
    (void)testsupport::TestCa::shared();
    testsupport::TempDir outer("private-parent", "/tmp");
    // owner_all is mode 0700: only root may pass through the outer folder, so an unprivileged
    // process cannot reach the inner one whatever the inner folder's own mode is.
    std::filesystem::permissions(outer.path(), std::filesystem::perms::owner_all);
    const auto inner = outer.path() / "tmp";
    std::filesystem::create_directory(inner);
    const char* before = std::getenv("TMPDIR");
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // the same variable. An unset variable is kept apart from an empty one, so it can be unset
    // again afterwards.
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TMPDIR", inner.c_str(), 1);
    // Declared outside the try block so that the server outlives it. Only the start-up runs with
    // the changed TMPDIR.
    std::unique_ptr<Dovecot> d;
    try {
        d = Dovecot::start();
    } catch (...) {
        // TMPDIR belongs to the whole process, so it is put back on the failure path as well,
        // before the exception leaves. Otherwise later tests would make their folders under a
        // directory that is removed at the end of this one.
        kept ? ::setenv("TMPDIR", kept->c_str(), 1) : ::unsetenv("TMPDIR");
        throw;
    }
    kept ? ::setenv("TMPDIR", kept->c_str(), 1) : ::unsetenv("TMPDIR");
    d->add_user({"private@tidepost.test", "private-secret"});
    d->create_folder("private@tidepost.test", "INBOX");
    auto s = connect(d->config("private@tidepost.test"));
    ASSERT_TRUE(s.has_value()) << s.error().full() << "\n" << d->log();
    EXPECT_TRUE(open_folder(*s, "INBOX").has_value());
}

TEST_F(ImapDovecot, WrongPasswordNamesTheLoginAndNeverThePassword) {
    for (bool secure : {true, false}) {
        auto cfg = server->config("alice@tidepost.test", secure);
        cfg.password = "wrong-Passw0rd";
        auto s = verify(cfg);
        ASSERT_FALSE(s.has_value());
        EXPECT_TRUE(s.error().message().starts_with("IMAP 登录失败：")) << s.error().full();
        // The server's own reason code has to survive into the full text, while the two checks
        // after it make sure that neither the password nor the LOGIN command line came along with
        // it.
        EXPECT_NE(s.error().full().find("AUTHENTICATIONFAILED"), std::string::npos) << s.error().full();
        EXPECT_EQ(s.error().full().find("wrong-Passw0rd"), std::string::npos);
        EXPECT_EQ(s.error().full().find("LOGIN "), std::string::npos);
    }
}

TEST_F(ImapDovecot, TrustsOnlyACertificateForTheConfiguredName) {
    // the server's certificate names imap.tidepost.test, not this name
    testsupport::point_at_loopback("other.tidepost.test");
    auto cfg = server->config("alice@tidepost.test");
    cfg.host = "other.tidepost.test";
    auto s = connect(cfg);
    ASSERT_FALSE(s.has_value());
    // Only the beginning of the text is compared, which is enough to show that the attempt failed
    // while setting up TLS rather than at the login or the address check.
    EXPECT_TRUE(s.error().message().starts_with("和 IMAP 服务器建立加密连接失败：")) << s.error().full();
}

TEST_F(ImapDovecot, NewUidsTakesTheNewestOnFirstSyncAndOnlyNewerLater) {
    // The 350 messages exceed the limit of 200 used below, so the first sync has to cut. Positions
    // in the full UID list, not fixed UID numbers, serve as the expected values.
    auto user = fresh_user("many");
    for (int i = 1; i <= 350; ++i) {
        server->deliver(user, "INBOX", testsupport::sample_message(fmt::format("<m{}@test>", i), fmt::format("n{}", i)));
    }
    auto s = open_inbox(user);
    auto all = all_uids(s);
    ASSERT_TRUE(all.has_value()) << all.error().full();
    ASSERT_EQ(all->size(), 350u);
    EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));

    auto first = new_uids(s, 0, 200);
    ASSERT_TRUE(first.has_value()) << first.error().full();
    ASSERT_EQ(first->size(), 200u);
    // A last known UID of 0 means a first sync: of 350 UIDs the newest 200 are wanted, so the
    // first one returned is at index 350 - 200 = 150. The result still runs in ascending order.
    EXPECT_EQ(first->front(), (*all)[150]);
    EXPECT_EQ(first->back(), all->back());
    EXPECT_TRUE(std::is_sorted(first->begin(), first->end()));

    auto none = new_uids(s, all->back(), 200);  // the server answers with the last UID itself
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // Index 339 is the 340th UID, so exactly the ten UIDs at indices 340 to 349 are newer. That is
    // below the limit, and nothing is cut.
    auto tail = new_uids(s, (*all)[339], 200);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(*tail, std::vector<std::uint32_t>(all->begin() + 340, all->end()));

    // A limit of zero yields an empty list and counts as success, even though the folder holds
    // mail that would be new.
    auto zero = new_uids(s, 0, 0);
    ASSERT_TRUE(zero.has_value());
    EXPECT_TRUE(zero->empty());
}

// A body far larger than one read from the connection arrives whole and in
// order, and the message after it still starts where it should.
TEST_F(ImapDovecot, FetchesAMessageLargerThanOneReadByteForByte) {
    auto user = fresh_user("large");
    std::string body;
    // Each line is 37 bytes long and carries its own number, so a lost, repeated or swapped block
    // changes the body. The loop stops at the first size of at least 1,500,000, which is 40,541
    // lines or 1,500,017 bytes.
    for (int line = 0; body.size() < 1'500'000; ++line) body += fmt::format("line {:07d} of the long attachment\r\n", line);
    std::vector<std::string> raws = {testsupport::sample_message("<small1@test>", "before"),
                                     testsupport::sample_message("<large@test>", "large", body),
                                     testsupport::sample_message("<small2@test>", "after")};
    // The large message is delivered between two small ones: if the reader took one byte too many
    // or too few for it, the message that follows would come out damaged or missing.
    for (const auto& raw : raws) server->deliver(user, "INBOX", raw);
    auto s = open_inbox(user);
    auto uids = all_uids(s);
    ASSERT_TRUE(uids.has_value());
    auto msgs = fetch_messages(s, *uids);
    ASSERT_TRUE(msgs.has_value()) << msgs.error().full();
    ASSERT_EQ(msgs->size(), 3u);
    // The comparison is wrapped in EXPECT_TRUE rather than EXPECT_EQ so that a mismatch does not
    // print a body of 1.5 MB into the test output.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE((*msgs)[i].raw == raws[i]) << "message " << i;
}

TEST_F(ImapDovecot, FetchesBodiesFlagsAndArrivalTimesWithoutMarkingRead) {
    auto user = fresh_user("fetch");
    const auto when = at(2024, 3, 5, 8, 30, 0);
    std::vector<std::string> raws;
    for (int i = 0; i < 3; ++i) {
        raws.push_back(testsupport::sample_message(fmt::format("<f{}@test>", i), fmt::format("fetch {}", i)));
        // The messages arrive one hour apart, at 08:30, 09:30 and 10:30 UTC, and only the middle
        // one is marked read. A mix-up between messages therefore shows in the date or in the
        // flag.
        server->deliver(user, "INBOX", raws.back(), when + hours(i), /*seen=*/i == 1);
    }
    auto s = open_inbox(user);
    auto uids = all_uids(s);
    ASSERT_TRUE(uids.has_value());
    ASSERT_EQ(uids->size(), 3u);

    // An empty UID list must be answered without any traffic, since a UID FETCH with no UIDs is
    // not a valid command. The counter before and after the call shows that nothing went out.
    auto before = s.commands_sent();
    auto none = fetch_messages(s, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(s.commands_sent(), before);

    auto msgs = fetch_messages(s, *uids);
    ASSERT_TRUE(msgs.has_value()) << msgs.error().full();
    ASSERT_EQ(msgs->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*msgs)[i].uid, (*uids)[i]);
        EXPECT_EQ((*msgs)[i].raw, raws[i]);
        EXPECT_EQ((*msgs)[i].seen, i == 1);
        ASSERT_TRUE((*msgs)[i].internal_date.has_value());
        EXPECT_EQ(*(*msgs)[i].internal_date, when + hours(i));
    }
    // BODY.PEEK left the unread messages unread
    auto again = fetch_messages(s, *uids);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE((*again)[0].seen);

    auto dates = internal_dates(s, *uids);
    ASSERT_TRUE(dates.has_value());
    ASSERT_EQ(dates->size(), 3u);
    EXPECT_EQ((*dates)[2], std::make_pair((*uids)[2], when + hours(2)));

    // 1,200 UIDs (most of them not there) go out as three commands of at most 500
    std::vector<std::uint32_t> wide;
    for (std::uint32_t u = 1; u <= 1200; ++u) wide.push_back(u);
    before = s.commands_sent();
    auto wide_dates = internal_dates(s, wide);
    ASSERT_TRUE(wide_dates.has_value()) << wide_dates.error().full();
    // UIDs that do not exist are not an error for UID FETCH; the server just sends no data for
    // them. Of the 1,200 asked for, only the three delivered messages come back.
    EXPECT_EQ(wide_dates->size(), 3u);
    // The commands are counted as a difference because the session has already sent its login and
    // the earlier fetches: 1,200 UIDs make batches of 500, 500 and 200.
    EXPECT_EQ(s.commands_sent() - before, 3u);

    // SINCE searches from the day before the instant
    auto since = uids_since(s, when + hours(24) + hours(2));
    ASSERT_TRUE(since.has_value()) << since.error().full();
    // The instant asked for is 6 March 10:30, so the search goes back to 5 March and finds all
    // three messages, although each of them arrived before the instant. The caller has to expect
    // such early extras.
    EXPECT_EQ(*since, *uids);
    // Three days on is 8 March, and the day before that is 7 March, so messages of 5 March stay
    // out of the result.
    auto later = uids_since(s, when + days(3));
    ASSERT_TRUE(later.has_value());
    EXPECT_TRUE(later->empty());
}

TEST_F(ImapDovecot, FindsMessagesByMessageIdTenPerSearch) {
    auto user = fresh_user("msgid");
    for (int i = 1; i <= 25; ++i) {
        server->deliver(user, "INBOX", testsupport::sample_message(fmt::format("<id{}@test>", i), "x"));
    }
    server->deliver(user, "INBOX", testsupport::sample_message("<q\"uote@test>", "quote"));
    // The string is split after \xBC because the letters b and e are hexadecimal digits: written
    // in one piece, the escape would swallow them and no longer stand for a single byte.
    server->deliver(user, "INBOX", testsupport::sample_message("<\xC3\xBC" "ber@test>", "umlaut"));
    auto s = open_inbox(user);
    auto uids = all_uids(s);
    ASSERT_TRUE(uids.has_value());
    ASSERT_EQ(uids->size(), 27u);

    std::vector<std::string> ids;
    // IMAP's HEADER search matches any part of the header's text. The angle brackets belong to the
    // id, so looking for <id2@test> does not also find <id20@test>.
    for (int i = 1; i <= 20; ++i) ids.push_back(fmt::format("<id{}@test>", i));
    ids.push_back("  <id3@test>\t");          // again, with blanks: found once
    ids.push_back("");                         // skipped
    ids.push_back("<id21@test>\r\nX: y");      // skipped: would break the command
    ids.push_back("<q\"uote@test>");
    ids.push_back("<\xC3\xBC" "ber@test>");
    ids.push_back("<nowhere@test>");
    auto before = s.commands_sent();
    auto found = uids_by_message_ids(s, ids);
    ASSERT_TRUE(found.has_value()) << found.error().full();
    EXPECT_EQ(s.commands_sent() - before, 3u);  // 26 ids: chunks of 10, 10 and 6

    // The first twenty UIDs belong to id1 to id20, and indices 25 and 26 are the quoted and the
    // umlaut message. The messages id21 to id25 must not appear: id21 is asked for only in the
    // entry with a line break, which is skipped. The repeated id3 adds no second entry.
    std::vector<std::uint32_t> want(uids->begin(), uids->begin() + 20);
    want.push_back((*uids)[25]);
    want.push_back((*uids)[26]);
    EXPECT_EQ(*found, want);

    // a chunk with nothing to search sends nothing
    before = s.commands_sent();
    // These entries are blank once trimmed, the last one consisting of line ends alone, so the
    // only chunk is left with no id to search for.
    auto empty = uids_by_message_ids(s, {"", "  ", "\r\n"});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(s.commands_sent(), before);
}

TEST_F(ImapDovecot, RanksFoldersWithAndWithoutAnAllMailFolder) {
    auto with_all = fresh_user("allmail");
    auto without = fresh_user("noall");
    for (const char* f : {"Sent", "Trash", "Junk", "Drafts", "Archive", "All Mail", "Work"}) server->create_folder(with_all, f);
    for (const char* f : {"Sent", "Trash", "Junk", "Drafts", "Work"}) server->create_folder(without, f);

    auto a = connect(server->config(with_all));
    ASSERT_TRUE(a.has_value()) << a.error().full() << server->log();
    auto ranked = search_folders(*a);
    ASSERT_TRUE(ranked.has_value()) << ranked.error().full();
    // With an all-mail folder present, Sent, Drafts, Archive and Work are left out. Trash and Junk
    // stay in the list next to it.
    EXPECT_EQ(joined(*ranked), "INBOX,All Mail,Trash,Junk");

    auto b = connect(server->config(without));
    ASSERT_TRUE(b.has_value());
    auto plain = search_folders(*b);
    ASSERT_TRUE(plain.has_value()) << plain.error().full();
    ASSERT_EQ(plain->size(), 6u);
    // The braces build a temporary vector from the iterator pair, holding just the first four
    // names. Up to this point the order is fixed.
    EXPECT_EQ(joined({plain->begin(), plain->begin() + 4}), "INBOX,Trash,Junk,Work");
    // Sent and Drafts come last but in no fixed order between themselves, so they are compared as
    // a set.
    EXPECT_EQ((std::set<std::string>{(*plain)[4], (*plain)[5]}), (std::set<std::string>{"Sent", "Drafts"}));
}

TEST_F(ImapDovecot, IdleReportsAnAppendFromAnotherConnection) {
    auto user = fresh_user("idle");
    auto s = open_inbox(user);
    auto caps = s.capabilities();
    ASSERT_TRUE(caps.has_value());
    EXPECT_NE(std::find(caps->begin(), caps->end(), "IDLE"), caps->end());

    // nothing happens: the wait runs out and the connection stays usable
    ASSERT_TRUE(s.start_idle(seconds(1740)).has_value());
    auto quiet = s.wait_idle(seconds(1));
    ASSERT_TRUE(quiet.has_value()) << quiet.error().full();
    // Running out of time is a regular result and not an error. The next start_idle on the same
    // session works only because wait_idle has ended the IDLE; until then the server would take no
    // other command.
    EXPECT_EQ(*quiet, IdleOutcome::TimedOut);

    ASSERT_TRUE(s.start_idle(seconds(1740)).has_value());
    // The append comes from a second thread, 300 ms late, so that this thread is normally already
    // waiting. The lambda captures by reference; that holds because the future of std::async
    // blocks in its destructor, even when an ASSERT leaves the test early.
    auto appended = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(milliseconds(300));
        return server->append(user, "INBOX", testsupport::sample_message("<new@test>", "new"));
    });
    auto changed = s.wait_idle(seconds(30));
    // The append's result is collected and checked before the wait's result, so a failed append is
    // reported as such and not as a missing change.
    auto append_result = appended.get();
    ASSERT_TRUE(append_result.has_value()) << append_result.error().full();
    ASSERT_TRUE(changed.has_value()) << changed.error().full();
    EXPECT_EQ(*changed, IdleOutcome::Changed);

    // After the change the same session can send ordinary commands again, and the new message is
    // visible without opening the folder a second time.
    auto uids = all_uids(s);
    ASSERT_TRUE(uids.has_value()) << uids.error().full();
    EXPECT_EQ(uids->size(), 1u);
}

TEST_F(ImapDovecot, RemovingIndexFilesGivesANewUidValidity) {
    auto user = fresh_user("reindex");
    server->deliver(user, "INBOX", testsupport::sample_message("<r@test>", "r"));
    std::uint32_t first = 0;
    {
        auto s = open_inbox(user);
        // open_inbox has opened the folder but does not pass on its UIDVALIDITY, so it is opened
        // once more to read the number.
        auto v = open_folder(s, "INBOX");
        ASSERT_TRUE(v.has_value());
        first = *v;
        (void)s.logout();
    }
    std::this_thread::sleep_for(milliseconds(200));  // let the server end that session
    server->remove_index_files(user);
    auto s = open_inbox(user);
    auto v = open_folder(s, "INBOX");
    ASSERT_TRUE(v.has_value());
    // A new UIDVALIDITY tells a client that the UIDs it stored for this folder no longer count.
    // The message itself survives, as the UID list below shows, so only the numbering has been
    // renewed.
    EXPECT_NE(*v, first);
    auto uids = all_uids(s);
    ASSERT_TRUE(uids.has_value());
    EXPECT_EQ(uids->size(), 1u);
}

TEST(ImapDovecotWithoutIdle, DoesNotAnnounceIdle) {
    testsupport::DovecotOptions opts;
    opts.idle = false;
    auto server = Dovecot::start(opts);
    auto s = connect(server->config("alice@tidepost.test", false));
    ASSERT_TRUE(s.has_value()) << s.error().full();
    auto caps = s->capabilities();
    ASSERT_TRUE(caps.has_value());
    // capabilities() returns names in capitals whatever case the server uses, so callers compare
    // with IMAP4REV1 and not IMAP4rev1.
    EXPECT_NE(std::find(caps->begin(), caps->end(), "IMAP4REV1"), caps->end());
    EXPECT_EQ(std::find(caps->begin(), caps->end(), "IDLE"), caps->end());
}

// ===========================================================================
// Connecting: resolution, address order and TCP failures

SocketAddress v4(const char* ip, std::uint16_t port) {
    // Builds an address without a resolver. The port is stored in network byte order, and length
    // must be that of sockaddr_in, the part of the storage that is filled. The text has to be a
    // dotted IPv4 address, since inet_pton does not look up names.
    SocketAddress a;
    auto* s = reinterpret_cast<sockaddr_in*>(&a.storage);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, ip, &s->sin_addr);
    a.length = sizeof(sockaddr_in);
    return a;
}

TEST(ImapConnect, ResolutionAndTcpFailuresNameHostAndPort) {
    TransportGuard guard;
    testsupport::TestCa::shared();
    struct Case {
        const char* name;
        Resolver resolve;
        std::string expected;
    };
    const std::uint16_t dead = testsupport::refusing_port();
    std::vector<Case> cases = {
        {"hung resolver",
         [](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
             // The resolver sleeps for ten times the 200 ms allowed, so it may still be running
             // after connect has given up. It therefore captures nothing from the test that could
             // have gone by then.
             std::this_thread::sleep_for(seconds(2));
             return std::vector<SocketAddress>{};
         },
         "解析 IMAP 服务器 mail.example.test 失败: 200 毫秒内没有结果"},
        {"resolver error",
         [](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
             return std::unexpected(std::string("Name or service not known"));
         },
         "解析 IMAP 服务器 mail.example.test 失败: Name or service not known"},
        {"no address",
         [](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
             return std::vector<SocketAddress>{};
         },
         fmt::format("IMAP 服务器 mail.example.test:{} 没有可用地址", dead)},
        {"every address refuses",
         [dead](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
             // The same refusing address is listed twice: connect has to work through the list and
             // still report a single error, with the host and port that were configured rather
             // than the address dialled.
             return std::vector<SocketAddress>{v4("127.0.0.1", dead), v4("127.0.0.1", dead)};
         },
         fmt::format("连不上 IMAP 服务器 mail.example.test:{}（Connection refused）", dead)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a default Transport, so no resolver or limit of the case before
        // can influence it.
        Transport t;
        t.resolve = c.resolve;
        t.resolve_timeout = milliseconds(200);
        t.local_hosts = {"mail.example.test"};
        set_transport(t);
        auto s = connect(ImapConfig{"mail.example.test", "u", "p", dead, true});
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().full(), c.expected);
    }
}

TEST(ImapConnect, RefusesLocalAddressesInEverySpellingBeforeDialling) {
    TransportGuard guard;
    set_transport(Transport{});  // the system resolver, no local hosts
    testsupport::SilentListener open;  // takes connections on 127.0.0.1
    const std::uint16_t closed = testsupport::refusing_port();
    for (const char* host : {"0x7f000001", "2130706433", "127.1", "0177.0.0.1", "[::ffff:127.0.0.1]", "[::1]", "localhost",
                             "10.1.2.3", "192.168.0.1", "169.254.169.254", "[fe80::1]", "[::ffff:10.0.0.1]"}) {
        SCOPED_TRACE(host);
        // the same answer whether something listens on the port or not
        for (std::uint16_t port : {open.port(), closed}) {
            auto s = connect(ImapConfig{host, "u", "p", port, true});
            ASSERT_FALSE(s.has_value());
            // One port has a listener and the other refuses, yet the text must be identical. Had
            // the client dialled, the closed port would have shown up as a refused connection.
            EXPECT_EQ(s.error().full(), not_public_text("IMAP", host));
        }
    }
}

TEST(ImapPieces, PublicAddresses) {
    // The port is left unset here because only the address part matters for these checks.
    auto v6 = [](const char* ip) {
        SocketAddress a;
        auto* s = reinterpret_cast<sockaddr_in6*>(&a.storage);
        s->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &s->sin6_addr);
        a.length = sizeof(sockaddr_in6);
        return a;
    };
    for (const char* ip : {"8.8.8.8", "1.1.1.1", "100.63.255.255", "172.32.0.1", "198.20.0.1"})
        EXPECT_TRUE(is_public(v4(ip, 993))) << ip;
    for (const char* ip : {"0.0.0.0", "127.0.0.2", "10.255.255.255", "100.64.0.1", "169.254.1.1", "172.16.0.1", "172.31.255.255",
                           "192.168.1.1", "192.0.2.1", "198.18.0.1", "224.0.0.1", "255.255.255.255"})
        EXPECT_FALSE(is_public(v4(ip, 993))) << ip;
    for (const char* ip : {"2606:4700::1111", "::ffff:8.8.8.8", "2002:0808:0808::1"}) EXPECT_TRUE(is_public(v6(ip))) << ip;
    for (const char* ip : {"::", "::1", "::127.0.0.1", "::ffff:127.0.0.1", "::ffff:192.168.1.1", "64:ff9b::a00:1", "2002:7f00:1::1",
                           "fc00::1", "fd12::1", "fe80::1", "fec0::1", "ff02::1", "2001:db8::1"})
        EXPECT_FALSE(is_public(v6(ip))) << ip;
}

TEST_F(ImapDovecot, RemembersTheAddressThatWorked) {
    TransportGuard guard;
    const std::uint16_t port = server->imaps_port();
    const auto dead = v4("127.0.0.1", testsupport::refusing_port());
    const auto good = v4("127.0.0.1", port);
    int asked = 0;
    // Starts from the current settings so that only the resolver differs; the other values set for
    // reaching the loopback server stay as they are.
    Transport t = transport();
    t.resolve = [&](const std::string&, std::uint16_t) -> std::expected<std::vector<SocketAddress>, std::string> {
        ++asked;
        // The refusing address comes first, so the first connection has to fail once before it
        // reaches the good one.
        return std::vector<SocketAddress>{dead, good};
    };
    set_transport(t);
    auto cfg = server->config("alice@tidepost.test");
    const std::string key = fmt::format("{}:{}", cfg.host, cfg.port);
    {
        // Other tests of the suite use the same host and port and may already have left a good
        // address here. The entry is removed so that the first connect really starts with the dead
        // one, and the block ends the lock before connect is called.
        std::lock_guard lock(last_good().mu);
        last_good().by_server.erase(key);
    }
    const std::string failed_line = fmt::format("[IMAP] 连接 {} 失败", dead.text());
    // The log is shared by all tests of the process, so failures are counted as an increase over
    // this value.
    const auto failures_before = count(log_text(), failed_line);
    auto first = connect(cfg);
    ASSERT_TRUE(first.has_value()) << first.error().full();
    EXPECT_EQ(count(log_text(), failed_line), failures_before + 1);
    {
        std::lock_guard lock(last_good().mu);
        ASSERT_TRUE(last_good().by_server.contains(key));
        // The address that answered is stored under host and port, not the first one in the
        // resolver's list.
        EXPECT_EQ(last_good().by_server[key], good);
    }
    // the remembered address goes first now, so the dead one is not tried
    auto second = connect(cfg);
    ASSERT_TRUE(second.has_value()) << second.error().full();
    EXPECT_EQ(count(log_text(), failed_line), failures_before + 1);
    // The resolver was asked for both connections. What is remembered changes only the order in
    // which the answer is tried; it does not replace the lookup.
    EXPECT_EQ(asked, 2);
}

// ===========================================================================
// A scripted server for what Dovecot will not do

using testsupport::expect;
using testsupport::FaultStep;
using testsupport::hang_up;
using testsupport::ImapFaultServer;
using testsupport::login_accepted;
using testsupport::send;
using testsupport::silence;
using testsupport::start_tls;

// Flattens script parts into one list and keeps their order, so common beginnings such as a
// greeting and an accepted login can be put in front of the steps that matter to a case.
std::vector<FaultStep> steps(std::initializer_list<std::vector<FaultStep>> parts) {
    std::vector<FaultStep> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<FaultStep> kGreeting = {send("* OK fault server ready\r\n")};
const std::vector<FaultStep> kStartTls = {send("* OK fault server ready\r\n"), expect("STARTTLS"), send("$T OK begin TLS\r\n"),
                                          start_tls()};

// The prefix keeps an error apart from a successful result, since both end up as strings compared
// with one expected text.
std::string outcome(const Error& e) { return "error: " + e.full(); }

// Connects and runs `then` on the session.
std::function<std::string(const ImapConfig&)> connected(std::function<std::string(Session&)> then) {
    // The callback is captured by value because the returned function outlives this call. The
    // session lives until the callback has returned, after which the connection is closed.
    return [then](const ImapConfig& cfg) -> std::string {
        auto s = connect(cfg);
        if (!s) return outcome(s.error());
        return then(*s);
    };
}

TEST(ImapFaults, ScriptedServers) {
    // (short for the silent servers, and long enough that a loaded machine's
    // scripted answers always arrive within it)
    TransportGuard guard(milliseconds(2000));
    testsupport::TestCa::shared();

    struct Case {
        const char* name;
        bool implicit_tls;
        std::vector<FaultStep> script;
        std::function<std::string(const ImapConfig&)> act;
        std::string expected;
        // This member and the next have defaults and stand last, so most cases can end their
        // initialiser with the expected text.
        std::string password = "fault-pass";
        std::vector<std::string> sent = {};  // when given: every command the client sent
    };
    auto just_connect = connected([](Session&) { return std::string("ok"); });
    auto caps = connected([](Session& s) {
        auto c = s.capabilities();
        return c ? joined(*c, " ") : outcome(c.error());
    });
    auto examine_inbox = connected([](Session& s) {
        auto v = open_folder(s, "INBOX");
        return v ? std::to_string(*v) : outcome(v.error());
    });
    // Opens INBOX, starts one IDLE and waits for at most the given time, then turns the outcome
    // into text. An error at any step ends the sequence and is returned in place of the outcome.
    auto idle_once = [](seconds limit) {
        return connected([limit](Session& s) {
            if (auto v = open_folder(s, "INBOX"); !v) return outcome(v.error());
            if (auto b = s.start_idle(seconds(1740)); !b) return outcome(b.error());
            auto w = s.wait_idle(limit);
            if (!w) return outcome(w.error());
            return std::string(*w == IdleOutcome::Changed ? "changed" : "timed out");
        });
    };
    // $T in a scripted answer stands for the tag of the client's latest command, which the script
    // cannot know in advance. The UIDVALIDITY 7 given here is what a case sees as "7" when the
    // folder opens.
    const std::vector<FaultStep> examined = {expect("EXAMINE \"INBOX\""), send("* OK [UIDVALIDITY 7] ok\r\n$T OK [READ-ONLY] done\r\n")};

    std::vector<Case> cases = {
        {"STARTTLS greeting in lower case", false, steps({{send("* ok hello\r\n"), expect("STARTTLS"), send("$T OK go\r\n"), start_tls()}, login_accepted()}),
         just_connect, "ok"},
        {"STARTTLS answer after untagged lines", false,
         steps({{send("* OK hi\r\n"), expect("STARTTLS"), send("* CAPABILITY IMAP4rev1 STARTTLS\r\n* OK noise\r\n$T OK go\r\n"), start_tls()},
                login_accepted()}),
         just_connect, "ok"},
        {"STARTTLS refused", false, {send("* OK hi\r\n"), expect("STARTTLS"), send("$T NO not here\r\n")}, just_connect,
         "error: IMAP 服务器不支持 STARTTLS 加密"},
        {"STARTTLS: hang-up before the answer", false, {send("* OK hi\r\n"), expect("STARTTLS"), hang_up()}, just_connect,
         "error: IMAP 服务器断开了连接"},
        {"BYE greeting, STARTTLS", false, {send("* BYE too busy\r\n")}, just_connect, "error: IMAP 服务器没有正常应答"},
        // Before TLS the lines are read a byte at a time into one string: a
        // line that never ends stops the attempt at 64 KiB, long before the
        // flood (64 times that) is over.
        {"STARTTLS: a greeting line that never ends", false, {testsupport::repeat(std::string(4096, 'x'), 1024)}, just_connect,
         "error: IMAP 服务器的应答行太长"},
        {"STARTTLS: an answer line that never ends", false,
         {send("* OK hi\r\n"), expect("STARTTLS"), send("* OK "), testsupport::repeat(std::string(4096, 'x'), 1024)}, just_connect,
         "error: IMAP 服务器的应答行太长"},
        {"BYE greeting, implicit TLS", true, {send("* BYE too busy\r\n")}, just_connect,
         "error: IMAP 服务器没有正常应答: IMAP 服务器回答 BYE：too busy"},
        {"silent server", true, {silence()}, just_connect, "error: IMAP 服务器没有正常应答: 等 IMAP 服务器应答超时（2 秒）"},
        {"silent after login", true, steps({kGreeting, login_accepted(), {silence()}}), examine_inbox,
         "error: 打不开文件夹 INBOX: 等 IMAP 服务器应答超时（2 秒）"},
        {"login refused", true, {kGreeting[0], expect("LOGIN"), send("$T NO [AUTHENTICATIONFAILED] Authentication failed.\r\n")},
         just_connect, "error: IMAP 登录失败：IMAP 服务器回答 NO：[AUTHENTICATIONFAILED] Authentication failed."},
        {"login refusal that echoes the password", true, {kGreeting[0], expect("LOGIN"), send("$T NO bad password fault-pass\r\n")},
         just_connect, "error: IMAP 登录失败：IMAP 服务器回答 NO：bad password ***"},
        {"unsafe password goes as a literal", true,
         steps({kGreeting, {expect("LOGIN"), send("$T OK [CAPABILITY IMAP4rev1 ID] in\r\n"), expect("ID"), send("$T OK\r\n")}}), just_connect, "ok",
         "p\xC3\xA4\"ss\\",
         {"LOGIN \"user@fault.test\" {7}\r\np\xC3\xA4\"ss\\",
          "ID (\"name\" \"tidepost-desktop\" \"version\" \"0.1.0\" \"vendor\" \"tidepost\")"}},
        {"untagged ID before the tagged answer", true,
         steps({kGreeting, login_accepted(), {expect("CAPABILITY"), send("* CAPABILITY IMAP4rev1 IDLE\r\n$T OK\r\n")}}), caps,
         "IMAP4REV1 IDLE"},
        {"ID refused", true,
         steps({kGreeting, {expect("LOGIN"), send("$T OK [CAPABILITY IMAP4rev1 ID] in\r\n"), expect("ID"), send("$T BAD unknown command\r\n")}, examined}),
         examine_inbox, "7"},
        {"CAPABILITY with trailing blanks", true,
         steps({kGreeting, login_accepted(), {expect("CAPABILITY"), send("* CAPABILITY IMAP4rev1 IDLE   \r\n$T OK\r\n")}}),
         connected([](Session& s) {
             // The switch is global, so it is turned on for this one call and turned off before
             // the result is looked at. Both a success and an error thus leave it off for the
             // cases that follow.
             TIDY_CAPABILITY = true;
             auto c = s.capabilities();
             TIDY_CAPABILITY = false;
             return c ? joined(*c, " ") : outcome(c.error());
         }),
         "IMAP4REV1 IDLE"},
        {"folder names as literals", true,
         steps({kGreeting, login_accepted(),
                {expect("LIST \"\" \"*\""),
                 send("* LIST (\\HasNoChildren) \"/\" {5}\r\nINBOX\r\n"
                      "* LIST (\\HasNoChildren \\Trash) \"/\" {11}\r\nDeleted (x)\r\n"
                      "* LIST (\\Noselect) \"/\" {3}\r\nOld\r\n"
                      "* list () NIL Plain\r\n"
                      "$T OK done\r\n")}}),
         connected([](Session& s) {
             // Of the four answers, Old is dropped because \Noselect folders cannot be opened. The
             // name of 11 bytes contains a space and parentheses, which must not be read as
             // syntax, and the lower-case "list" with a NIL delimiter counts like the others.
             auto f = search_folders(s);
             return f ? joined(*f, "|") : outcome(f.error());
         }),
         "INBOX|Deleted (x)|Plain"},
        {"FETCH items in odd order or missing", true,
         steps({kGreeting, login_accepted(),
                {expect("UID FETCH 1,2,3,4 (UID FLAGS INTERNALDATE BODY.PEEK[])"),
                 send("* 1 FETCH (BODY[] {7}\r\nHe)llo\n FLAGS (\\Seen) UID 1 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n"
                      "* 2 FETCH (UID 2 FLAGS ())\r\n"
                      "* 3 FETCH (FLAGS (\\Flagged) BODY[] {3}\r\nabc)\r\n"
                      "* 9 EXISTS\r\n"
                      "* 4 fetch (body[] \"quoted body\" uid 4 INTERNALDATE \" 5-Jan-2024 23:00:00 +0100\")\r\n"
                      "$T OK done\r\n")}}),
         connected([](Session& s) {
             // Four UIDs are asked for and two messages come back. The second answer has no body
             // and the third has no UID, so both are left out instead of failing the fetch. The
             // first body holds a closing parenthesis, which only its announced length of 7 bytes
             // keeps from ending the item list.
             auto m = fetch_messages(s, {1, 2, 3, 4});
             if (!m) return outcome(m.error());
             std::string out;
             for (const auto& f : *m) {
                 // Dates come out in UTC: 02:44:25 at -0700 becomes 09:44:25, and 23:00 at +0100
                 // becomes 22:00. A message without FLAGS, like the fourth, counts as unread.
                 out += fmt::format("{}:{}:{}:{}|", f.uid, f.raw, f.seen ? "seen" : "unseen",
                                    f.internal_date ? core::util::iso_millis(*f.internal_date) : "-");
             }
             return out;
         }),
         "1:He)llo\n:seen:1996-07-17T09:44:25.000Z|4:quoted body:unseen:2024-01-05T22:00:00.000Z|"},
        {"keep-alive during IDLE is no change", true,
         steps({kGreeting, login_accepted(), examined,
                {expect("IDLE"), send("+ idling\r\n* OK Still here\r\n"), expect("DONE"), send("$T OK idle done\r\n")}}),
         idle_once(seconds(2)), "timed out"},
        {"new mail during IDLE is a change", true,
         steps({kGreeting, login_accepted(), examined,
                {expect("IDLE"), send("+ idling\r\n* 3 EXISTS\r\n"), expect("DONE"), send("$T OK idle done\r\n")}}),
         idle_once(seconds(5)), "changed"},
        {"IDLE wait longer than the read time-out", true,
         steps({kGreeting, login_accepted(), examined, {expect("IDLE"), send("+ idling\r\n"), expect("DONE"), send("$T OK idle done\r\n")}}),
         idle_once(seconds(2)), "timed out"},
        {"BYE during IDLE", true,
         steps({kGreeting, login_accepted(), examined, {expect("IDLE"), send("+ idling\r\n* BYE shutting down\r\n"), hang_up()}}),
         idle_once(seconds(5)), "error: IMAP 服务器结束了连接: shutting down"},
        {"Message-ID searches: ten per command, quotes escaped, non-ASCII as a literal", true,
         steps({kGreeting, login_accepted(),
                {expect("UID SEARCH"), send("* SEARCH 3 1\r\n$T OK\r\n"), expect("UID SEARCH"), send("* SEARCH 2 3\r\n* SEARCH\r\n$T OK\r\n")}}),
         connected([](Session& s) {
             std::vector<std::string> ids;
             // Nine plain ids and the one with a quote fill the first command with ten; the
             // non-ASCII id is the eleventh and goes into a second command of its own. Only that
             // one names a character set.
             for (int i = 0; i < 9; ++i) ids.push_back(fmt::format("<{}@x>", i));
             ids.push_back(" <q\"b\\s@x> ");
             ids.push_back("<\xC3\xBC@x>");
             auto u = uids_by_message_ids(s, ids);
             if (!u) return outcome(u.error());
             std::string out;
             // The server answers 3 1 and then 2 3, so the text "1 2 3 " shows that the results of
             // the commands are merged, sorted and freed of duplicates.
             for (auto x : *u) out += std::to_string(x) + " ";
             return out;
         }),
         "1 2 3 ",
         "fault-pass",
         {"LOGIN \"user@fault.test\" \"fault-pass\"",
          "ID (\"name\" \"tidepost-desktop\" \"version\" \"0.1.0\" \"vendor\" \"tidepost\")",
          "UID SEARCH OR HEADER Message-ID \"<0@x>\" OR HEADER Message-ID \"<1@x>\" OR HEADER Message-ID \"<2@x>\" "
          "OR HEADER Message-ID \"<3@x>\" OR HEADER Message-ID \"<4@x>\" OR HEADER Message-ID \"<5@x>\" "
          "OR HEADER Message-ID \"<6@x>\" OR HEADER Message-ID \"<7@x>\" OR HEADER Message-ID \"<8@x>\" "
          "HEADER Message-ID \"<q\\\"b\\\\s@x>\"",
          "UID SEARCH CHARSET UTF-8 HEADER Message-ID {6}\r\n<\xC3\xBC@x>"}},
    };
    log_text();  // log to a file from here on, to see the ID refusal
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImapFaultServer server(c.script, c.implicit_tls);
        // The action runs to its end first, so the session is closed before the checks below ask
        // the server what it received.
        EXPECT_EQ(c.act(server.config(c.password)), c.expected);
        // The result alone would not show a client that sent something else than the script waited
        // for; the server notes that separately, and an empty text means that the dialogue
        // matched.
        EXPECT_EQ(server.mismatch(), "");
        if (!c.sent.empty()) {
            EXPECT_EQ(server.commands(), c.sent);
        }
    }
    // A refused ID must not fail the login, so the log is the only place where it shows. Only one
    // case in this test answers ID with this text.
    EXPECT_EQ(count(log_text(), "[IMAP] imap.fault.test 不认 ID 命令：IMAP 服务器回答 BAD：unknown command"), 1u);
}

// Habits of servers other than Dovecot, each as a transcript of the
// server's answers: login names in capitals, ID only where announced,
// literals with and without LITERAL+ / LITERAL-, folder names in modified
// UTF-7. `writes` counts the client's writes per command.
TEST(ImapFaults, ServersOtherThanDovecot) {
    TransportGuard guard(milliseconds(2000));
    testsupport::TestCa::shared();

    struct Case {
        const char* name;
        std::vector<std::vector<FaultStep>> sessions;
        std::function<std::string(ImapConfig)> act;
        std::string expected;
        std::vector<std::string> sent;
        // A command sent whole is one write, and a literal that has to wait for the server adds
        // another. With LITERAL- the search below counts 2: its literal of 6 bytes leaves at once
        // with the command, while the one of 6,002 bytes waits.
        std::vector<int> writes = {};
    };
    // Logs in with the name typed in capitals, the lower-cased one as fallback.
    auto typed = [](std::string name, std::string fallback) {
        // The configuration is taken by value so that the name and its fallback can be set without
        // touching the caller's copy. The returned text names the login that the server accepted,
        // which is how a case tells the two apart.
        return [name, fallback](ImapConfig cfg) -> std::string {
            cfg.username = name;
            cfg.login_fallback = fallback;
            auto s = connect(cfg);
            return s ? "logged in as " + s->login_name() : outcome(s.error());
        };
    };
    auto with_password = [](std::string password, std::function<std::string(Session&)> then) {
        return [password, then](ImapConfig cfg) -> std::string {
            cfg.password = password;
            return connected(then)(cfg);
        };
    };
    auto examine = [](std::string folder) {
        return [folder](Session& s) {
            auto v = open_folder(s, folder);
            return v ? std::to_string(*v) : outcome(v.error());
        };
    };
    auto search = [](std::vector<std::string> ids) {
        return [ids](Session& s) {
            auto u = uids_by_message_ids(s, ids);
            return u ? std::to_string(u->size()) + " found" : outcome(u.error());
        };
    };
    std::string big_id = "<";  // 6002 bytes: above LITERAL-'s 4096
    for (int i = 0; i < 3000; ++i) big_id += "\xC3\xBC";
    big_id += ">";
    // The quote and the backslash could be escaped inside a quoted string; the non-ASCII letter is
    // what forces the literal. It takes two bytes, which gives the length 7 in the commands
    // expected below.
    const std::string password = "p\xC3\xA4\"ss\\";  // not quotable: goes as a literal
    const std::string refused = "[AUTHENTICATIONFAILED] Authentication failed.";
    // One script for one connection. The case below lists it twice, because its action connects
    // twice and each connection has to get through the refusal.
    auto id_refused = steps({{send("* OK [CAPABILITY IMAP4rev1 ID] ready\r\n"), expect("LOGIN"),
                              send("$T OK [CAPABILITY IMAP4rev1 ID] in\r\n"), expect("ID"), send("$T BAD ID is not for you\r\n")}});

    const std::vector<Case> cases = {
        {"a login in capitals goes as typed",
         {steps({kGreeting, {expect("LOGIN"), send("$T OK [CAPABILITY IMAP4rev1] in\r\n")}})},
         typed("Mixed.Case@Fault.test", "mixed.case@fault.test"), "logged in as Mixed.Case@Fault.test",
         {"LOGIN \"Mixed.Case@Fault.test\" \"fault-pass\""}},
        {"a server that knows the lower-cased name only",
         {steps({kGreeting, {expect("LOGIN"), send("$T NO " + refused + "\r\n"), expect("LOGIN"),
                             send("$T OK [CAPABILITY IMAP4rev1] in\r\n")}})},
         typed("Mixed.Case@Fault.test", "mixed.case@fault.test"), "logged in as mixed.case@fault.test",
         {"LOGIN \"Mixed.Case@Fault.test\" \"fault-pass\"", "LOGIN \"mixed.case@fault.test\" \"fault-pass\""}},
        {"both names refused: the first refusal is told",
         {steps({kGreeting, {expect("LOGIN"), send("$T NO " + refused + "\r\n"), expect("LOGIN"), send("$T NO again\r\n")}})},
         typed("Mixed.Case@Fault.test", "mixed.case@fault.test"), "error: IMAP 登录失败：IMAP 服务器回答 NO：" + refused,
         {"LOGIN \"Mixed.Case@Fault.test\" \"fault-pass\"", "LOGIN \"mixed.case@fault.test\" \"fault-pass\""}},
        {"a name typed in lower case is asked once",
         {steps({kGreeting, {expect("LOGIN"), send("$T NO " + refused + "\r\n")}})},
         typed("mixed.case@fault.test", "mixed.case@fault.test"), "error: IMAP 登录失败：IMAP 服务器回答 NO：" + refused,
         {"LOGIN \"mixed.case@fault.test\" \"fault-pass\""}},
        {"no ID where it is not announced",
         {steps({kGreeting, {expect("LOGIN"), send("$T OK in\r\n"), expect("CAPABILITY"),
                             send("* CAPABILITY IMAP4rev1 IDLE\r\n$T OK\r\n")},
                 {expect("EXAMINE"), send("* OK [UIDVALIDITY 7] ok\r\n$T OK [READ-ONLY] done\r\n")}})},
         connected(examine("INBOX")), "7", {"LOGIN \"user@fault.test\" \"fault-pass\"", "CAPABILITY", "EXAMINE \"INBOX\""}},
        {"a refused ID on every connection",
         {id_refused, id_refused},
         [](ImapConfig cfg) {
             // Both sessions are open at the same time, and each must be usable although the
             // server turned down ID on it.
             auto a = connect(cfg);
             auto b = connect(cfg);
             return std::string(a && b ? "both usable" : "failed");
         },
         "both usable", {}},
        {"LITERAL+: literals go without waiting",
         {steps({{send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n"), expect("LOGIN"),
                  send("$T OK [CAPABILITY IMAP4rev1 LITERAL+] in\r\n"), expect("UID SEARCH"), send("* SEARCH 4\r\n$T OK\r\n")}})},
         with_password(password, search({"<\xC3\xBC@x>"})), "1 found",
         {"LOGIN \"user@fault.test\" {7+}\r\n" + password, "UID SEARCH CHARSET UTF-8 HEADER Message-ID {6+}\r\n<\xC3\xBC@x>"},
         {1, 1}},
        {"LITERAL-: only literals up to 4096 bytes go without waiting",
         {steps({kGreeting, {expect("LOGIN"), send("$T OK [CAPABILITY IMAP4rev1 LITERAL-] in\r\n"), expect("UID SEARCH"),
                             send("* SEARCH\r\n$T OK\r\n")}})},
         connected(search({"<\xC3\xBC@x>", big_id})), "0 found",
         {"LOGIN \"user@fault.test\" \"fault-pass\"",
          "UID SEARCH CHARSET UTF-8 OR HEADER Message-ID {6+}\r\n<\xC3\xBC@x> HEADER Message-ID {6002}\r\n" + big_id},
         {1, 2}},
        {"a plain server: the literal waits, then leaves with the rest",
         {steps({kGreeting, {expect("LOGIN"), send("$T OK [CAPABILITY IMAP4rev1] in\r\n")}})},
         with_password(password, [](Session&) { return std::string("ok"); }), "ok",
         {"LOGIN \"user@fault.test\" {7}\r\n" + password}, {2}},
        {"a folder that will not open is named readably",
         {steps({kGreeting, login_accepted(), {expect("EXAMINE \"&V4NXPpCuTvY-\""), send("$T NO [NONEXISTENT] no such mailbox\r\n")}})},
         connected(examine("&V4NXPpCuTvY-")), "error: 打不开文件夹 垃圾邮件: IMAP 服务器回答 NO：[NONEXISTENT] no such mailbox", {}},
    };
    log_text();  // log to a file from here on, to see the ID refusal
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes a list of scripts, one for each connection the client makes, where the
        // single-script tests pass just one.
        ImapFaultServer server(c.sessions, true);
        EXPECT_EQ(c.act(server.config()), c.expected);
        EXPECT_EQ(server.mismatch(), "");
        if (!c.sent.empty()) {
            EXPECT_EQ(server.commands(), c.sent);
        }
        if (!c.writes.empty()) {
            EXPECT_EQ(server.writes(), c.writes);
        }
    }
    // a server that announces ID but refuses it is logged once per mailbox
    EXPECT_EQ(count(log_text(), "不认 ID 命令：IMAP 服务器回答 BAD：ID is not for you"), 1u);
}

// What a hostile server does to one command, and what the client makes of
// it: each is bounded, fails alone and leaves no connection half-used.
TEST(ImapFaults, HostileServersAreBounded) {
    TransportGuard guard;
    testsupport::TestCa::shared();
    Transport t = transport();
    t.io_timeout = milliseconds(2000);  // a loaded machine's answers arrive within it
    // Untagged data other than mail may take a sixteenth of this bound: 65,536 / 16 = 4,096 bytes,
    // the number in the expected text of the case with endless lines.
    t.max_untagged = 64 * 1024;
    set_transport(t);

    // A FETCH whose answer never ends in time: one byte every 200 ms stays
    // under the read time-out for ever.
    const std::string trickled(100, 'x');
    // 100 bytes at 200 ms each take 20 seconds. No single gap comes near the read time-out of 2
    // seconds, so only the deadline or the cancellation can end this fetch early.
    const auto slow_fetch = steps({kGreeting, login_accepted(),
                                   {expect("UID FETCH 1"), send("* 1 FETCH (UID 1 BODY[] {100}\r\n"),
                                    testsupport::trickle(trickled, milliseconds(200))}});
    std::string flood, mail_flood;
    // 2,000 lines of 38 bytes are 76,000 bytes, well past the 4,096 allowed for data that is not
    // mail.
    for (int i = 0; i < 2000; ++i) flood += "* OK nothing new, just one more line\r\n";
    // Eight literals of 16,384 bytes make 131,072 bytes, twice the bound of 65,536 for one
    // command. Each literal is small enough by itself, so it is their sum that ends the
    // connection.
    for (int i = 0; i < 8; ++i) mail_flood += "* 1 FETCH (UID 1 BODY[] {16384}\r\n" + std::string(16384, 'm') + ")\r\n";

    // Fetches UID 1 with `stop`; then, on the same session, asks for the
    // capabilities to show whether the connection is still usable.
    auto fetch_then_more = [](std::shared_ptr<Stop> stop, std::function<void(Stop&)> meanwhile = {}) {
        // The lambda holds its own share of the Stop object, and so does the side thread through
        // its copy, so the object lives as long as either may use it.
        return [stop, meanwhile](ImapConfig cfg) -> std::string {
            cfg.stop = stop;
            auto s = connect(cfg);
            if (!s) return outcome(s.error());
            // Declared after the session, so it is destroyed first: the jthread joins at the end
            // of the function while the session still exists. Without a `meanwhile` it stays empty
            // and there is nothing to join.
            std::jthread side;
            if (meanwhile) side = std::jthread([stop, meanwhile] { meanwhile(*stop); });
            auto m = fetch_messages(*s, {1});
            std::string out = m ? fmt::format("{} fetched", m->size()) : outcome(m.error());
            // Sent whatever the fetch returned. It tells a failure of the one command, after which
            // the session still answers, from a dropped connection or a Stop that remains in
            // force.
            auto again = s->capabilities();
            return out + " | then: " + (again ? std::string("usable") : outcome(again.error()));
        };
    };
    auto within = [](milliseconds d) {
        auto s = std::make_shared<Stop>();
        // The deadline is counted from the moment the table of cases is built, not from the start
        // of the case. The case that uses it stands first in the table; placed after slower ones,
        // its time could be over before the client had logged in.
        s->deadline = steady_clock::now() + d;
        return s;
    };

    struct Case {
        const char* name;
        std::vector<FaultStep> script;
        std::function<std::string(ImapConfig)> act;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"trickle past the overall deadline", slow_fetch, fetch_then_more(within(milliseconds(3000))),
         "error: 下载邮件失败: IMAP 服务器这一轮没有在时限内答完 | then: error: IMAP 服务器这一轮没有在时限内答完"},
        {"trickle until cancelled", slow_fetch,
         fetch_then_more(std::make_shared<Stop>(),
                         [](Stop& s) {
                             std::this_thread::sleep_for(milliseconds(700));
                             // Set after 700 ms, while the trickled literal is still on its way.
                             // The flag stays set, so the follow-up command fails with the same
                             // cancellation text.
                             s.cancelled = true;
                         }),
         "error: 下载邮件失败: IMAP 连接已取消 | then: error: IMAP 连接已取消"},
        {"literal larger than any message",
         steps({kGreeting, login_accepted(), {expect("UID FETCH 1"), send("* 1 FETCH (UID 1 BODY[] {999999999999}\r\nxxxx"), silence()}}),
         fetch_then_more(std::make_shared<Stop>()),
         "error: 下载邮件失败: IMAP 服务器发来的数据块太大（999999999999 字节，最多收 268435456 字节），已断开连接"
         " | then: error: IMAP 服务器断开了连接"},
        {"one line longer than the line bound (64 MiB) of twice that length",
         steps({kGreeting, login_accepted(),
                {expect("UID FETCH 1"), send("* 1 FETCH (UID 1 X-NOTE "), testsupport::repeat(std::string(64 * 1024, 'x'), 2 * 1024),
                 send("\r\n$T OK\r\n"), silence()}}),
         fetch_then_more(std::make_shared<Stop>()),
         "error: 下载邮件失败: IMAP 服务器的应答行太长 | then: error: IMAP 服务器断开了连接"},
        {"endless untagged lines during one command",
         steps({kGreeting, login_accepted(), {expect("UID FETCH 1"), send(flood), silence()}}),
         fetch_then_more(std::make_shared<Stop>()),
         "error: 下载邮件失败: IMAP 服务器对一条命令发来的邮件以外的数据超过 4096 字节，已断开连接 | then: error: IMAP 服务器断开了连接"},
        {"endless mail during one command",
         steps({kGreeting, login_accepted(), {expect("UID FETCH 1"), send(mail_flood), silence()}}),
         fetch_then_more(std::make_shared<Stop>()),
         "error: 下载邮件失败: IMAP 服务器对一条命令发来的数据超过 65536 字节，已断开连接 | then: error: IMAP 服务器断开了连接"},
        {"NO on FETCH fails the command only",
         steps({kGreeting, login_accepted(),
                {expect("UID FETCH 1"), send("$T NO [SERVERBUG] cannot read message\r\n"), expect("CAPABILITY"),
                 send("* CAPABILITY IMAP4rev1\r\n$T OK\r\n")}}),
         fetch_then_more(std::make_shared<Stop>()),
         "error: 下载邮件失败: IMAP 服务器回答 NO：[SERVERBUG] cannot read message | then: usable"},
        {"EXISTS that arrives as IDLE ends",
         steps({kGreeting, login_accepted(),
                {expect("EXAMINE"), send("* OK [UIDVALIDITY 7] ok\r\n$T OK done\r\n"), expect("IDLE"), send("+ idling\r\n"),
                 expect("DONE"), send("* 4 EXISTS\r\n* 1 RECENT\r\n$T OK idle done\r\n")}}),
         [](ImapConfig cfg) -> std::string {
             auto s = connect(cfg);
             if (!s) return outcome(s.error());
             if (auto v = open_folder(*s, "INBOX"); !v) return outcome(v.error());
             if (auto b = s->start_idle(seconds(1740)); !b) return outcome(b.error());
             // The wait itself sees nothing for its second. The EXISTS line arrives only between
             // the client's DONE and the tagged answer, and it still has to turn the outcome into
             // a change, or the new mail would go unnoticed.
             auto w = s->wait_idle(seconds(1));
             if (!w) return outcome(w.error());
             return *w == IdleOutcome::Changed ? "changed" : "timed out";
         },
         "changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImapFaultServer server(c.script, true);
        EXPECT_EQ(c.act(server.config()), c.expected);
    }
}

// The literal bound holds to the byte: a literal of exactly the bound is
// read, one byte more drops the connection before any of it is read.
TEST(ImapFaults, ALiteralOfTheBoundIsReadAndOneByteMoreIsNot) {
    TransportGuard guard;
    testsupport::TestCa::shared();
    Transport t = transport();
    t.io_timeout = milliseconds(5000);
    t.max_literal = 4096;
    set_transport(t);
    auto fetch_one = connected([](Session& s) {
        auto m = fetch_messages(s, {1});
        // front() may not be called on an empty vector, so a fetch that succeeds without a message
        // is reported as 0 bytes.
        std::string out = m ? fmt::format("{} fetched, {} bytes", m->size(), m->empty() ? 0 : m->front().raw.size()) : outcome(m.error());
        auto again = s.capabilities();
        return out + " | then: " + (again ? std::string("usable") : outcome(again.error()));
    });
    for (std::size_t size : {4096u, 4097u}) {
        SCOPED_TRACE(size);
        // The header and the blank line take 13 + 4 = 17 bytes, so the filler of size - 17 brings
        // the message to exactly the wanted size. The assertion below guards this sum against a
        // changed subject.
        const std::string mail = "Subject: edge\r\n\r\n" + std::string(size - 17, 'x');
        ASSERT_EQ(mail.size(), size);
        ImapFaultServer server(steps({kGreeting, login_accepted(),
                                      {expect("UID FETCH 1"), send(fmt::format("* 1 FETCH (UID 1 BODY[] {{{}}}\r\n{})\r\n$T OK\r\n", size, mail)),
                                       expect("CAPABILITY"), send("* CAPABILITY IMAP4rev1\r\n$T OK\r\n")}}),
                               true);
        // With 4,096 bytes the message is read and the connection goes on to answer CAPABILITY.
        // With 4,097 the announced length alone is over the bound, and the follow-up command finds
        // the connection gone.
        EXPECT_EQ(fetch_one(server.config()),
                  size == 4096 ? "1 fetched, 4096 bytes | then: usable"
                               : "error: 下载邮件失败: IMAP 服务器发来的数据块太大（4097 字节，最多收 4096 字节），已断开连接"
                                 " | then: error: IMAP 服务器断开了连接");
    }
}

// Untagged data besides the mail is bounded far below the mail's own bound
// (a sixteenth of it: 64 MiB of 1 GiB), counted as the parsed answers hold
// it: a line of short tokens weighs what its parsed values weigh. FETCH
// literals (the mail) do not count.
TEST(ImapFaults, UntaggedDataBesidesTheMailIsBoundedAsParsed) {
    TransportGuard guard;
    testsupport::TestCa::shared();
    Transport t = transport();
    t.io_timeout = milliseconds(5000);
    set_transport(t);

    auto search_all = connected([](Session& s) {
        auto u = s.uid_search(Command("ALL"));
        return u ? std::to_string(u->size()) + " found" : outcome(u.error());
    });
    auto fetch_one = connected([](Session& s) {
        auto m = fetch_messages(s, {1});
        return m ? fmt::format("{} fetched, {} bytes", m->size(), m->empty() ? 0 : m->front().raw.size()) : outcome(m.error());
    });
    auto list_all = connected([](Session& s) {
        auto l = s.list("", "*");
        return l ? std::to_string(l->size()) + " listed" : outcome(l.error());
    });
    // The line is small on the wire but each token becomes a parsed value. Against the bound of
    // 67,108,864 bytes, 1.2 million values are too many as soon as each weighs 56 bytes, so
    // counting wire bytes alone would let the line pass.
    std::string tokens = "* SEARCH";  // 2.4 MB on the wire, 1.2 million parsed values
    for (int i = 0; i < 1'200'000; ++i) tokens += " 1";
    // 3 MiB of filler and 16 bytes of header. With the 16 MiB bound below, other data may take 1
    // MiB: the same text passes as the body of a FETCH and is refused as a folder name in a LIST
    // answer.
    const std::string mail = "Subject: big\r\n\r\n" + std::string(3u << 20, 'x');
    const std::string refused = "IMAP 服务器对一条命令发来的邮件以外的数据超过 67108864 字节，已断开连接";

    struct Case {
        const char* name;
        std::uint64_t bound;  // of all untagged data
        std::vector<FaultStep> script;
        std::function<std::string(const ImapConfig&)> act;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a SEARCH line of short tokens", 1ull << 30,
         steps({kGreeting, login_accepted(), {expect("UID SEARCH"), send(tokens + "\r\n$T OK\r\n")}}), search_all,
         "error: " + refused},
        {"a short SEARCH line", 1ull << 30,
         steps({kGreeting, login_accepted(), {expect("UID SEARCH"), send("* SEARCH 1 2 3\r\n$T OK\r\n")}}), search_all,
         "3 found"},
        {"a FETCH literal larger than the bound", 16u << 20,
         steps({kGreeting, login_accepted(),
                {expect("UID FETCH 1"), send(fmt::format("* 1 FETCH (UID 1 BODY[] {{{}}}\r\n{})\r\n$T OK\r\n", mail.size(), mail))}}),
         fetch_one, fmt::format("1 fetched, {} bytes", mail.size())},
        {"any other literal larger than the bound", 16u << 20,
         steps({kGreeting, login_accepted(),
                {expect("LIST"), send(fmt::format("* LIST () \"/\" {{{}}}\r\n{}\r\n$T OK\r\n", mail.size(), mail))}}),
         list_all, "error: IMAP 服务器对一条命令发来的邮件以外的数据超过 1048576 字节，已断开连接"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bound changes from case to case and is set before connect is called, while the guard
        // at the top restores the original settings once the whole test ends.
        t.max_untagged = c.bound;
        set_transport(t);
        ImapFaultServer server(c.script, true);
        EXPECT_EQ(c.act(server.config()), c.expected);
    }
}

// A server that echoes the LOGIN line: the password is kept out of the
// error (and so out of the log), whatever its length or quoting.
// The newest by arrival in a folder whose last week is short of the window:
// a small folder has all its dates read next, a large one is searched over
// a wider span first, so its dates are read only for that span.
TEST(ImapFaults, TheNewestByArrivalWidenTheSearchOnlyInALargeFolder) {
    TransportGuard guard(milliseconds(5000));
    testsupport::TestCa::shared();
    // Apart from UID 1, arrival runs one minute per UID: 1500 gives day 1 + 1500 / 1440 = 2 and
    // the time 01:00. UID 1 gets 28 March, later than the others, so arrival order and UID order
    // differ.
    auto dates_of = [](std::uint32_t from, std::uint32_t to) {
        std::string out;
        for (std::uint32_t uid = from; uid <= to; ++uid)  // UID 1 arrived last, the others in UID order
            out += fmt::format("* {0} FETCH (UID {0} INTERNALDATE \"{1:02}-Mar-2024 {2:02}:{3:02}:00 +0000\")\r\n", uid,
                               uid == 1 ? 28 : 1 + uid / 1440, uid / 60 % 24, uid % 60);
        return out + "$T OK\r\n";
    };
    auto uids = [](std::uint32_t from, std::uint32_t to) {
        std::string out = "* SEARCH";
        for (std::uint32_t uid = from; uid <= to; ++uid) out += " " + std::to_string(uid);
        return out + "\r\n$T OK\r\n";
    };
    struct Case {
        std::uint32_t folder;
        std::vector<FaultStep> after_the_week;
        std::vector<std::string> commands;  // each up to its first digit
        // In the folder of 201 all dates are read: UID 1 is the newest and UID 2 the oldest, so
        // the 200 kept begin with 1 and 3. In the folder of 2,001 the wider search returns 1801 to
        // 2001, which is 201 UIDs; the oldest, 1801, drops out and the window begins with 1802 and
        // 1803.
        std::pair<std::uint32_t, std::uint32_t> first_two;  // of the window, in UID order
    };
    const std::vector<Case> cases = {
        {201, {expect("UID FETCH 1,2,3,"), send(dates_of(1, 201))}, {"UID SEARCH SINCE ", "UID FETCH "}, {1, 3}},
        {2001, {expect("UID SEARCH SINCE"), send(uids(1801, 2001)), expect("UID FETCH 1801,"), send(dates_of(1801, 2001))},
         {"UID SEARCH SINCE ", "UID SEARCH SINCE ", "UID FETCH "}, {1802, 1803}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // The search over the last week finds only nine UIDs, short of the 200 wanted, and that is
        // what makes the client go on to the steps of the case.
        ImapFaultServer server(steps({kGreeting, login_accepted(), {expect("UID SEARCH SINCE"), send(uids(1, 9))}, c.after_the_week}),
                               true);
        std::vector<std::uint32_t> all;
        for (std::uint32_t uid = 1; uid <= c.folder; ++uid) all.push_back(uid);
        {
            auto s = connect(server.config());
            ASSERT_TRUE(s) << s.error().full();
            // A fixed instant, 55 times 365 days after the epoch or 18 December 2024, keeps the
            // call independent of the day on which the test runs.
            auto newest = newest_uids(*s, all, 200, std::chrono::system_clock::time_point{} + hours(24 * 365 * 55));
            ASSERT_TRUE(newest) << newest.error().full();
            ASSERT_EQ(newest->size(), 200u);
            // The result is in UID order although it was chosen by arrival time, so its first two
            // entries show which UIDs fell out at the lower end.
            EXPECT_EQ(std::make_pair((*newest)[0], (*newest)[1]), c.first_two);
        }
        EXPECT_EQ(server.mismatch(), "");
        std::vector<std::string> commands;
        // Login and other commands are skipped, and the rest are cut before their first digit.
        // What remains shows the kind and the order of the commands without depending on dates or
        // long UID lists.
        for (const auto& cmd : server.commands())
            if (cmd.starts_with("UID ")) commands.push_back(cmd.substr(0, cmd.find_first_of("0123456789")));
        EXPECT_EQ(commands, c.commands);
    }
}

// Two UID FETCH commands on their way at once: each answer keeps the FETCH
// data of its own UIDs and its own tagged answer, however the server mixes
// them; reading the second answer first drops the first.
TEST(ImapFaults, FetchesSentAheadKeepEachAnswerToItsCommand) {
    TransportGuard guard(milliseconds(2000));
    testsupport::TestCa::shared();
    auto data = [](std::initializer_list<int> uids) {
        std::string out;
        // The doubled braces come out as a plain {2}, the announced length of a body such as m1.
        // The length is fixed, so the UIDs given here must have a single digit.
        for (int uid : uids) out += fmt::format("* {0} FETCH (UID {0} FLAGS () BODY[] {{2}}\r\nm{0})\r\n", uid);
        return out;
    };
    struct Case {
        const char* name;
        std::string answers;  // $P: the first command, $T: the second
        bool read_first = true;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"in order", data({1, 2}) + "$P OK\r\n" + data({3, 4}) + "$T OK\r\n", true, "1 2 | 3 4"},
        {"second's data before the first's answer", data({3, 1, 2, 4}) + "$P OK\r\n$T OK\r\n", true, "1 2 | 3 4"},
        {"second's answer first", data({1, 3, 4}) + "$T OK\r\n" + data({2}) + "$P OK\r\n", true, "1 2 | 3 4"},
        {"first refused", "$P NO broken\r\n" + data({3, 4}) + "$T OK\r\n", true, "NO | 3 4"},
        {"first not read", data({1, 2}) + "$P OK\r\n" + data({3, 4}) + "$T OK\r\n", false, "| 3 4"},
    };
    auto uids_of = [](const Result<std::vector<FetchedMessage>>& r) {
        // A command refused by the server is shortened to "NO"; any other error keeps its full
        // text, so a broken connection cannot pass for a refusal.
        if (!r) return std::string(r.error().refused() ? "NO" : "error: " + r.error().full());
        std::string out;
        for (const auto& m : *r) out += (out.empty() ? "" : " ") + std::to_string(m.uid);
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script waits for both commands before it sends any answer. A client that held the
        // second fetch back until the first was answered would get stuck here.
        ImapFaultServer server(steps({kGreeting, login_accepted(),
                                      {expect("UID FETCH 1,2 "), expect("UID FETCH 3,4 "), send(c.answers), expect("LOGOUT"),
                                       send("* BYE\r\n$T OK\r\n")}}),
                               true);
        auto s = connect(server.config());
        ASSERT_TRUE(s) << s.error().full();
        auto first = send_fetch(*s, {1, 2});
        auto second = send_fetch(*s, {3, 4});
        ASSERT_TRUE(first && second);
        // Reading both answers gives "1 2 " and then "| 3 4"; when the first is not read, only the
        // second part remains. In that case fetch_answer for the second command has to get past
        // the first one's data and tagged line.
        std::string got = c.read_first ? uids_of(fetch_answer(*s, *first)) + " " : "";
        got += "| " + uids_of(fetch_answer(*s, *second));
        EXPECT_EQ(got, c.expected);
        // A logout that succeeds shows that the connection is still in step and that no leftover
        // answer is taken for the reply to LOGOUT.
        EXPECT_TRUE(s->logout());
        EXPECT_EQ(server.mismatch(), "");
    }
}

// A literal comes through whole whatever its size and however the server
// spreads it over the wire: in one go, with a pause in its middle, or (the
// last cases) so slowly in its middle that only reading each byte as it
// comes keeps the connection inside its time-out, a long one or one under
// a second.
TEST(ImapFaults, ALiteralArrivesWholeHoweverTheServerSpreadsIt) {
    testsupport::TestCa::shared();
    struct Case {
        std::size_t size;
        std::size_t held;  // bytes sent one at a time halfway through
        milliseconds every;
        milliseconds timeout{2000};
    };
    // In the last two cases the slow stretch as a whole outlasts the time-out, 2.5 s against 2 s
    // and 1 s against 600 ms, though each gap is only 50 ms. A reader that waited for a full block
    // before it reported progress would time out.
    const std::vector<Case> cases = {
        {10, 0, {}},
        {10, 3, milliseconds(1)},
        {32 * 1024, 3, milliseconds(1)},
        {32 * 1024 + 1, 3, milliseconds(1)},
        {96 * 1024 + 1, 0, {}},
        {96 * 1024 + 1, 3, milliseconds(1)},
        {300 * 1024, 0, {}},
        {300 * 1024, 3, milliseconds(1)},
        {300 * 1024, 50, milliseconds(50)},                     // 2.5 s
        {300 * 1024, 20, milliseconds(50), milliseconds(600)},  // 1 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} bytes, {} held, time-out {} ms", c.size, c.held, c.timeout.count()));
        // Created inside the loop, so each case gets its own time-out and the previous settings
        // are back before the next one begins.
        TransportGuard guard(c.timeout);
        std::string literal(c.size, 'x');
        // The letter depends on its position, and the pattern repeats after 169 bytes. No power of
        // two is a multiple of that, so a block of such a size that was moved, lost or read twice
        // shows up in the comparison.
        for (std::size_t i = 0; i < literal.size(); ++i) literal[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
        const std::size_t half = c.size / 2;
        std::vector<FaultStep> answer = {
            expect("UID FETCH 1 "),
            send(fmt::format("* 1 FETCH (UID 1 FLAGS () BODY[] {{{}}}\r\n", c.size) + literal.substr(0, half))};
        // The held bytes follow the first half directly. For 10 bytes with 3 held the answer is
        // split 5, 3 and 2; with none held the step is left out and the remainder starts right at
        // the middle.
        if (c.held > 0) answer.push_back(testsupport::trickle(literal.substr(half, c.held), c.every));
        answer.push_back(send(literal.substr(half + c.held) + ")\r\n$T OK\r\n"));
        answer.push_back(expect("LOGOUT"));
        answer.push_back(send("* BYE\r\n$T OK\r\n"));
        ImapFaultServer server(steps({kGreeting, login_accepted(), answer}), true);
        auto s = connect(server.config());
        ASSERT_TRUE(s) << s.error().full();
        auto sent = send_fetch(*s, {1});
        ASSERT_TRUE(sent) << sent.error().full();
        auto got = fetch_answer(*s, *sent);
        ASSERT_TRUE(got) << got.error().full();
        ASSERT_EQ(got->size(), 1u);
        // Compared through EXPECT_TRUE so that a failure does not print up to 300 KB of filler.
        EXPECT_TRUE(got->front().raw == literal);
        EXPECT_TRUE(s->logout());
        EXPECT_EQ(server.mismatch(), "");
    }
}

TEST(ImapFaults, EchoedPasswordNeverReachesTheError) {
    TransportGuard guard;
    testsupport::TestCa::shared();
    for (const std::string password : {"Se\"cret-42", "abc", "back\\slash"}) {
        SCOPED_TRACE(password);
        // Rebuilds the password as it stands inside a quoted IMAP string, with a backslash before
        // each quote and backslash. The server sends back this form as well as the plain one, and
        // both have to be kept out of the error.
        std::string quoted;
        for (char c : password) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        ImapFaultServer server({kGreeting[0], expect("LOGIN"),
                                send("* BAD you said: LOGIN \"user@fault.test\" \"" + quoted + "\" (" + password + ")\r\n"
                                     "$T NO [AUTHENTICATIONFAILED] " + password + " is wrong\r\n")},
                               true);
        auto s = connect(server.config(password));
        ASSERT_FALSE(s.has_value());
        const auto text = s.error().full();
        EXPECT_EQ(text.find(password), std::string::npos) << text;
        EXPECT_EQ(text.find(quoted), std::string::npos) << text;
        // The error carries the tagged NO with the password replaced by three asterisks. The
        // untagged BAD line, which repeats the whole LOGIN command, does not appear in it.
        EXPECT_EQ(text, "IMAP 登录失败：IMAP 服务器回答 NO：[AUTHENTICATIONFAILED] *** is wrong");
    }
    // a greeting that refuses the connection and happens to hold the password
    for (const std::string password : {"pa\"ss\\w0rd-Secret", "abc"}) {
        SCOPED_TRACE(password);
        ImapFaultServer server({send("* NO [UNAVAILABLE] busy " + password + "99\r\n")}, true);
        auto s = connect(server.config(password));
        ASSERT_FALSE(s.has_value());
        // Only the password itself is replaced: the 99 right behind it stays, so the rest of the
        // server's text remains readable. This happens before any LOGIN was sent.
        EXPECT_EQ(s.error().full(), "IMAP 服务器没有正常应答: IMAP 服务器回答 NO：[UNAVAILABLE] busy ***99");
    }
}

// ===========================================================================
// Pure pieces

TEST(ImapPieces, TidyCapabilityLine) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases = {
        {"* CAPABILITY IMAP4rev1 IDLE \r\n", "* CAPABILITY IMAP4rev1 IDLE\r\n"},
        {"* capability IMAP4rev1  \n", "* capability IMAP4rev1\r\n"},
        {"* CAPABILITY IMAP4rev1 IDLE\r\n", "* CAPABILITY IMAP4rev1 IDLE\r\n"},  // no blank in the run
        {"* OK IMAP4rev1 IDLE  \r\n", "* OK IMAP4rev1 IDLE  \r\n"},              // not a CAPABILITY line
        {"* CAPABILITY \r\n", "* CAPABILITY\r\n"},
        {"* CAPABILITY", "* CAPABILITY"},  // too short to be examined
    };
    // Blanks before the line end are dropped only on CAPABILITY lines, whose keyword may be in
    // either case. A changed line ends in CR LF even when it came with a bare LF, and other lines
    // pass through untouched.
    for (const auto& c : cases) EXPECT_EQ(tidy_capability_line(c.in), c.out) << c.in;
}

TEST(ImapPieces, OrderAndPreferFolders) {
    auto f = [](std::string name, std::vector<std::string> attrs) { return ListedFolder{std::move(name), std::move(attrs)}; };
    // no all-mail folder: everything selectable, specials by rank, sent and drafts last
    EXPECT_EQ(joined(order_folders({f("Sent", {"\\Sent"}), f("Work", {"\\HasNoChildren"}), f("Spam", {"\\junk"}),
                                    f("Bin", {"\\Trash"}), f("Plain", {}), f("[Gmail]", {"\\Noselect"}),
                                    f("Gone", {"\\NonExistent"}), f("Drafts", {"\\Drafts"}), f("inbox", {})})),
              "inbox,Bin,Spam,Work,Plain,Sent,Drafts");
    // with an all-mail folder only ranks 0..3; INBOX added when the server listed none
    EXPECT_EQ(joined(order_folders({f("Work", {}), f("All", {"\\All"}), f("Bin", {"\\Trash", "\\All"}), f("Sent", {"\\Sent"})})),
              "INBOX,All,Bin");
    // \Marked and friends become empty texts: such a folder is "any other folder"
    ListedFolder marked = listed(Response{.data = {Value{Value::Kind::List, "", {Value{Value::Kind::Atom, "\\Marked", {}}}},
                                                   Value{Value::Kind::String, "/", {}}, Value{Value::Kind::String, "M", {}}}});
    // The attribute is kept as an empty text rather than dropped, and the folder stays in the
    // list.
    EXPECT_EQ(marked.attributes, std::vector<std::string>{""});

    // INBOX comes first in any spelling of its case, then the preferred names in the order of
    // preference and not of the list, then the rest in their old order. A preferred name that the
    // list lacks is not added.
    EXPECT_EQ(joined(prefer_folders({"A", "Trash", "INBOX", "B", "Junk", "Inbox"}, {"Junk", "Trash", "Missing"})),
              "INBOX,Inbox,Junk,Trash,A,B");
    EXPECT_EQ(joined(prefer_folders({"B", "A", "INBOX"}, {})), "INBOX,B,A");
    // The limit itself is excluded, and the result is sorted although the input was not.
    EXPECT_EQ(newer_than({5, 9, 2, 10}, 5), (std::vector<std::uint32_t>{9, 10}));
}

TEST(ImapPieces, MessageIdQuery) {
    // Blank entries are dropped, and so are ids with a line break inside, which would end the
    // command line early. With nothing left there is no query at all, and the caller can skip the
    // command.
    EXPECT_FALSE(message_ids_query({"", " \t", "<a@\r\nb>", "<a@\nb>"}).has_value());
    auto trimmed = message_ids_query({"<a@b>\r\n"});  // line ends are trimmed like any blank
    ASSERT_TRUE(trimmed.has_value());
    EXPECT_EQ(trimmed->wire(), "HEADER Message-ID \"<a@b>\"");
    auto one = message_ids_query({"\xE3\x80\x80<a@b>\xC2\xA0"});  // ideographic and no-break spaces trimmed
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->wire(), "HEADER Message-ID \"<a@b>\"");
    auto three = message_ids_query({"a", "b", "c"});
    ASSERT_TRUE(three.has_value());
    // IMAP's OR takes exactly two search keys, so a longer list is nested: each id but the last is
    // preceded by OR. Three ids need two of them, and a single id needs none.
    EXPECT_EQ(three->wire(), "OR HEADER Message-ID \"a\" OR HEADER Message-ID \"b\" HEADER Message-ID \"c\"");
}

TEST(ImapPieces, DatesUseEnglishMonthNames) {
    // The day is padded to two digits and taken in UTC; a time one second before midnight still
    // belongs to the same day.
    EXPECT_EQ(imap_date(at(2024, 3, 5, 23, 59, 59)), "05-Mar-2024");
    EXPECT_EQ(imap_date(at(1999, 12, 31)), "31-Dec-1999");
    struct Case {
        const char* text;
        std::optional<Clock::time_point> want;
    };
    std::vector<Case> cases = {
        {"17-Jul-1996 02:44:25 -0700", at(1996, 7, 17, 9, 44, 25)},
        {" 5-jan-2024 23:00:00 +0100", at(2024, 1, 5, 22, 0, 0)},
        {"01-Feb-2024 00:00:00 +0000", at(2024, 2, 1)},
        {"31-Feb-2024 00:00:00 +0000", std::nullopt},
        {"01-Foo-2024 00:00:00 +0000", std::nullopt},
        {"garbage", std::nullopt},
    };
    // A month name matches in either case and a one-digit day may be padded with a blank. The zone
    // is taken off to reach UTC, so 02:44:25 at -0700 is 09:44:25. A day that the month does not
    // have gives no value instead of rolling over into the next month.
    for (const auto& c : cases) EXPECT_EQ(parse_internal_date(c.text), c.want) << c.text;
}

TEST(ImapPieces, FolderNamesForPeople) {
    struct Case {
        const char* listed;
        const char* shown;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"&V4NXPpCuTvY-", "垃圾邮件"},
        {"Archive/&UXZO1mWHTvZZOQ-/2024", "Archive/其他文件夹/2024"},
        {"&g0l6Pw- &2D3eAA-", "草稿 \xF0\x9F\x98\x80"},  // a surrogate pair
        {"Tom &- Jerry", "Tom & Jerry"},
        {"&V4NXPp", "&V4NXPp"},               // never closed
        {"&V4N!Pp-", "&V4N!Pp-"},             // not base64
        {"&2D0-", "&2D0-"},                   // half a surrogate pair
        {"caf\xC3\xA9", "caf\xC3\xA9"},   // UTF-8 as some servers send it
    };
    // A name that cannot be decoded is shown exactly as listed, so a folder always has some text
    // to go by. "&-" is the encoded form of a plain ampersand.
    for (const auto& c : cases) EXPECT_EQ(folder_display_name(c.listed), c.shown) << c.listed;
}

TEST(ImapPieces, StringsTravelQuotedOnlyWhenSafe) {
    Command c("LOGIN");
    c.string("plain").string("a\"b\\c").string("").string("tab\there").string("\xC3\xA9");
    // The quote and the backslash are escaped and the empty string still gets its quotes. The tab
    // and the non-ASCII letter cannot be quoted, so these strings become literals whose lengths
    // count bytes: 8 for "tab\there" and 2 for the single letter.
    EXPECT_EQ(c.wire(), "LOGIN \"plain\" \"a\\\"b\\\\c\" \"\" {8}\r\ntab\there {2}\r\n\xC3\xA9");
    // One argument with a byte outside ASCII is enough to set this for the whole command. In the
    // scripted searches such an id goes out with CHARSET UTF-8, while searches with ASCII ids
    // alone name no character set.
    EXPECT_TRUE(c.has_non_ascii());
}

}  // namespace
}  // namespace tidepost::mail::wire::imap
