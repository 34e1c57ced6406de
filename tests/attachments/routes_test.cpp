// The attachment routes against the stand-in: finding the attachment a
// route names, the list with its server state, opening a locked PDF with
// a typed password, and handing an attachment to AI vision again.
#include "attachments/email_routes.hpp"
#include "attachments/read/reader.hpp"
#include "attachments/round.hpp"
#include "attachments/rows/context.hpp"
#include "attachments/unlock_tries.hpp"
#include "attachments/vision.hpp"
#include "attachments/mail_with_files.hpp"
#include "core/util.hpp"
#include "mail/sync_fence.hpp"
#include "screening/world.hpp"
#include "support/attachment_files.hpp"
#include "support/gateway_attachments.hpp"
#include "support/process.hpp"
#include "support/restore.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>

namespace tidepost::attachments {
namespace routes_test {

using nlohmann::json;
using screening::testing::kOrg;
using screening::testing::kTeam;
using testsupport::MailPart;
using namespace std::chrono_literals;

const std::string kPdf = "application/pdf";
// The user password is "pw-1" and the page carries real text, so a right password leads to a
// readable file that goes on to analysis. Several tests rely on that exact password.
const std::string kLocked = testsupport::encrypted_pdf(testsupport::pdf_file({.pages = {"Invoice 2025-031 total 1280"}}), "pw-1", "owner");
// Opens with "pw-scan", but the page holds only an image. Unlocking it succeeds and still yields
// no text, which is the case where nothing is queued for analysis.
const std::string kLockedScan = testsupport::encrypted_pdf(testsupport::pdf_file({.image_only = true}), "pw-scan", "owner");
const std::string kScan = testsupport::pdf_file({.image_only = true});
const std::string kText = testsupport::pdf_file({.pages = {"Plain packing list"}});

// Builds a timestamp in the stored text form, counted back from the real clock. A value near the
// start of a day can therefore land on the day before, and tests that depend on the day must allow
// for that.
std::string ago(std::chrono::seconds s) { return core::util::iso_millis(std::chrono::system_clock::now() - s); }

class Routes : public ::testing::Test {
protected:
    screening::testing::World world;
    testsupport::StandIn& standin = world.w.standin;
    // Declared after the world, so it is destroyed before it and the reader setting is back to its
    // default by the time the world goes. Without it the program set in the constructor would stay
    // in force for later tests, since the setting is global.
    testsupport::Restore readers{[] { read::set_reader_program({}); }};
    // Hands each mail of a test its own number, counted from 0.
    int emails = 0;

    Routes() { read::set_reader_program({.path = testsupport::program_path()}); }
    // The body of a destructor runs before the members are destroyed, so the world is still alive
    // while the jobs finish. Both counts have to be zero: a waiting job would otherwise start and
    // use a world that is gone.
    ~Routes() override {
        // the background jobs the routes started end before the world goes
        testsupport::wait_until([] { const auto c = jobs::counts(); return c.running == 0 && c.waiting == 0; }, 60s, 20ms);
    }

    // The attachments get ids made of the mail id and the part's position, so the second part of
    // "e-1" is "e-1-1". The optional flags mark parts as inline by the same position.
    void email(const std::string& id, const std::vector<MailPart>& parts, const std::vector<bool>& inline_parts = {}) {
        testing::mail_with_files(world, id, parts, emails++, inline_parts);
    }
    // A server row for the local attachment `local_id`, recorded as its server id.
    std::string server_row(const std::string& email_id, const std::string& local_id, json extra) {
        const auto id = core::util::new_id();
        json r = {{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"email_message_id", email_id},
                  {"filename", "f.pdf"}, {"extraction_status", "unsupported"}, {"analysis_status", "skipped"},
                  {"created_at", core::util::now_iso()}, {"updated_at", core::util::now_iso()}};
        // Keys in `extra` replace the defaults above, and a null is stored as null instead of
        // removing the key. A test can thus seed a column that is present but empty.
        r.update(extra);
        world.gw.seed("email_attachments", {r});
        auto conn = world.state.db.conn();
        // The local attachment must already exist, so `email` has to be called first; otherwise
        // the update matches no row and the two sides stay unlinked.
        EXPECT_TRUE(conn->execute("UPDATE email_attachments SET server_id = ?2 WHERE id = ?1", local_id, id));
        return id;
    }
    // Reads the row afresh from the gateway on each call, so a copy taken earlier does not follow
    // later writes. An unknown id throws at `at(0)`.
    json row(const std::string& id) { return world.gw.select("email_attachments", {{"id.eq", id}}).at(0); }
    // Flattens both outcomes into one comparable pair. An error becomes its status and its message
    // as a plain JSON string, while a result keeps its own status and its JSON value. The error's
    // code is lost here, so a test that needs it must call the route itself.
    std::pair<int, json> answer(const api::http::Result& r) {
        if (!r) return {r.error().status, json(r.error().message)};
        return {r->as_json()->status, r->as_json()->value};
    }
    // Sends the body as serialized text, so the handler does its own parsing and type checks, for
    // example on a "remember" that is a string instead of a boolean.
    std::pair<int, json> unlock_with(const std::string& email_id, json body) {
        api::http::Req req;
        req.method = "POST";
        req.body = body.dump();
        return answer(unlock(world.state, email_id, req));
    }
    std::pair<int, json> retry(const std::string& email_id, const std::string& attachment) {
        return answer(retry_vision(world.state, email_id, attachment));
    }
    // Reads the local flag straight from the database, as opposed to `row`, which shows the
    // server's side.
    std::int64_t processed(const std::string& local_id) {
        auto conn = world.state.db.conn();
        auto st = conn->query("SELECT processed FROM email_attachments WHERE id = ?1", local_id);
        EXPECT_TRUE(st && *st->step());
        return st->int64(0);
    }
};

TEST_F(Routes, TheTargetIsFoundByLocalServerOrMatchedIdAndNothingElse) {
    email("e-1", {{"a.pdf", kPdf, kText}, {"logo.png", "image/png", "png"}}, {false, true});
    world.mail("e-other", {{"team_id", "44444444-0000-4000-8000-000000000001"}});
    // The number 40 is passed by hand because this call bypasses the `email` helper; it stays
    // clear of the small numbers the helper's counter gives out.
    testing::mail_with_files(world, "e-short", {{"a.pdf", kPdf, kText}}, 40);
    auto conn = world.state.db.conn();
    // The stored message has a single part, at index 0, while this row claims index 5. The
    // attachment is known but its bytes cannot be found, which must give 410 and not 404.
    ASSERT_TRUE(conn->execute("INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, "
                              "size_bytes, created_at) VALUES ('past', 'e-short', 5, 'b.pdf', 'application/pdf', 1, 'x')"));
    // matched by fingerprint only: not recorded locally
    world.gw.seed("email_attachments", {{{"id", "srv-1"}, {"organization_id", kOrg}, {"email_message_id", "e-1"},
                                         {"filename", "a.pdf"}, {"content_hash", fingerprint(kText)},
                                         {"created_at", core::util::now_iso()}}});
    const auto remote = world.remote();
    struct Case {
        std::string email, id;
        int status;
        std::string local;
    };
    // The inline logo, the attachment of another team's mail, the unknown id and the unknown mail
    // share the same 404 and message, so the answer does not tell these cases apart.
    const std::vector<Case> cases = {
        {"e-1", "e-1-0", 200, "e-1-0"},          {"e-1", "srv-1", 200, "e-1-0"}, {"e-1", "nope", 404, ""},
        {"e-1", "e-1-1", 404, ""},  // inline
        {"e-other", "e-other-0", 404, ""},       {"e-short", "past", 410, ""},   {"e-none", "x", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.email + " " + c.id);
        auto t = load_target(world.state, remote, c.email, c.id);
        if (c.status != 200) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().status, c.status);
            EXPECT_EQ(t.error().message, c.status == 410 ? kNotStored : kNotFound);
            // A refused case has no target to look at, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(t) << t.error().message;
        EXPECT_EQ(t->local.id, c.local);
        EXPECT_EQ(t->bytes, kText);
        ASSERT_TRUE(t->row);
        // Asking by the local id and asking by the server id must both end at the same pair of
        // rows, although only the content fingerprint connects them at the start.
        EXPECT_EQ((*t->row)["id"], "srv-1");
        EXPECT_EQ(t->local.server_id, "srv-1");  // linked
    }
    // no server row: loads without one, and the retry refuses it
    email("e-2", {{"b.pdf", kPdf, kScan}});
    // A missing server row is no error for the lookup itself. The caller decides: the retry needs
    // a vision record to work on and therefore answers 404.
    auto bare = load_target(world.state, remote, "e-2", "e-2-0");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->row);
    EXPECT_EQ(retry("e-2", "e-2-0"), (std::pair<int, json>{404, json(kNotFound)}));
}

TEST_F(Routes, TheListCarriesTheServerStateOrTheLocalDefaults) {
    email("e-1", {{"a.pdf", kPdf, kText}, {"b.pdf", kPdf, kScan}, {"logo.png", "image/png", "png"}}, {false, false, true});
    // The nulls are deliberate input: a row can exist with empty columns, and the list must handle
    // that differently from having no row.
    const auto id = server_row("e-1", "e-1-0", {{"analysis_labels", nullptr}, {"analysis_status", nullptr},
                                                {"analysis_summary", "发票"}, {"password_memory_id", "m-1"}});
    auto [status, body] = answer(list(world.state, "e-1"));
    ASSERT_EQ(status, 200) << body;
    const auto& items = body["attachments"];
    ASSERT_EQ(items.size(), 2u);  // the inline part is not listed
    // An item takes the server's id when a row is known and the local one otherwise, as the second
    // item shows.
    EXPECT_EQ(items[0]["id"], id);
    // A null list comes out as an empty array, and the entities, which the seeded row lacks, as an
    // empty object. A null status stays null and is not turned into "pending", which is kept for
    // attachments without a row.
    EXPECT_EQ(items[0]["analysis_labels"], json::array());
    EXPECT_TRUE(items[0]["analysis_status"].is_null());
    EXPECT_EQ(items[0]["analysis_summary"], "发票");
    EXPECT_EQ(items[0]["password_memory_id"], "m-1");
    EXPECT_EQ(items[0]["analysis_entities"], json::object());
    EXPECT_EQ(items[1]["id"], "e-1-1");
    EXPECT_EQ(items[1]["extraction_status"], "pending");
    EXPECT_EQ(items[1]["analysis_status"], "pending");
    // Without a server row the size comes from the local attachment.
    EXPECT_EQ(items[1]["size_bytes"], static_cast<std::int64_t>(kScan.size()));
    EXPECT_EQ(items[1]["content_disposition"], "attachment");
    EXPECT_EQ(items[1]["password_required"], false);

    // the server unreachable: every item keeps its defaults
    world.gw.inject({.path = world.gw.table_path("email_attachments"), .times = 0,
                     .answer = testsupport::Answer::json({{"message", "down"}}, 500)});
    auto [down, listed] = answer(list(world.state, "e-1"));
    ASSERT_EQ(down, 200);
    // The same attachment was listed under its server id a moment ago. With the gateway failing it
    // falls back to its local id, and the request still answers 200 with the failure only logged.
    EXPECT_EQ(listed["attachments"][0]["id"], "e-1-0");
    EXPECT_EQ(listed["attachments"][0]["analysis_status"], "pending");
    EXPECT_NE(testsupport::log_text().find("[附件] 读服务端附件状态失败"), std::string::npos);

    email("e-none", {});
    EXPECT_EQ(answer(list(world.state, "e-none")).second, json({{"attachments", json::array()}}));
}

TEST_F(Routes, UnlockChecksThePasswordAsSentAndSettlesTheRow) {
    // The outer blanks are part of this password, so trimming it anywhere on the way to the reader
    // would make the right password fail.
    const std::string blanks = " pw 2 ";
    email("e-1", {{"a.pdf", kPdf, kLocked},
                  {"b.pdf", kPdf, testsupport::encrypted_pdf(testsupport::pdf_file({.pages = {"Blank password"}}), blanks, "o")},
                  {"scan.pdf", kPdf, kLockedScan},
                  {"plain.pdf", kPdf, kText}});
    // Exactly at the limit, so this one must reach the reader and be called wrong, while one
    // character more is refused as invalid input before that.
    const std::string long_pw(kMaxPassword, 'x');
    struct Case {
        std::string name;
        json body;
        int status;
        json answer;
    };
    // The order matters, because all cases share one mail and the checks after the loop look at
    // what they leave behind. The attachment id is trimmed (" e-1-1 " finds "e-1-1") but the
    // password is not. A file that needs no password opens with any non-empty one.
    const std::vector<Case> cases = {
        {"no id", {{"password", "pw-1"}}, 400, "请输入有效的附件密码"},
        {"no password", {{"attachmentId", "e-1-0"}, {"password", ""}}, 400, "请输入有效的附件密码"},
        {"201 characters", {{"attachmentId", "e-1-0"}, {"password", long_pw + "x"}}, 400, "请输入有效的附件密码"},
        {"200 characters, wrong", {{"attachmentId", "e-1-0"}, {"password", long_pw}}, 400, "PDF 密码不正确，请重新输入"},
        {"blanks trimmed would be wrong", {{"attachmentId", " e-1-1 "}, {"password", "pw 2"}}, 400, "PDF 密码不正确，请重新输入"},
        {"blanks kept", {{"attachmentId", " e-1-1 "}, {"password", blanks}}, 200, {{"queued", true}, {"remember", false}}},
        {"a scan behind the password",
         {{"attachmentId", "e-1-2"}, {"password", "pw-scan"}, {"remember", true}},
         200,
         {{"queued", false}, {"remember", true}}},
        {"no password needed", {{"attachmentId", "e-1-3"}, {"password", "any"}}, 200, {{"queued", true}, {"remember", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unlock_with("e-1", c.body), (std::pair<int, json>{c.status, c.answer}));
    }
    // Only the try with 200 characters got as far as a wrong password for this file; the three
    // invalid requests were refused earlier. That single try is enough to mark the row as needing
    // a password.
    auto wrong = world.gw.select("email_attachments", {{"filename.eq", "a.pdf"}}).at(0);
    EXPECT_EQ(wrong["password_required"], true);
    EXPECT_EQ(wrong["analysis_reason"], "PDF 密码不正确，请重新输入");
    EXPECT_EQ(processed("e-1-0"), 0);  // nothing local changed
    auto scan = world.gw.select("email_attachments", {{"filename.eq", "scan.pdf"}}).at(0);
    // The password was right but no text came out, so the row is settled on the spot as a
    // suspected scan and the local attachment counts as processed, with no background job.
    EXPECT_EQ(scan["scan_suspected"], true);
    EXPECT_EQ(scan["extraction_status"], "unsupported");
    EXPECT_EQ(processed("e-1-2"), 1);
    EXPECT_EQ(world.gw.rows("attachment_password_memory").size(), 1u);  // the scan's password, still remembered
    // the opened ones are analysed in the background
    ASSERT_TRUE(testsupport::wait_until([&] {
        // Two is the number of queued answers above: b.pdf and plain.pdf. The file a.pdf is still
        // locked, and the scan was settled without analysis.
        return world.gw.select("email_attachments", {{"analysis_status.eq", "completed"}}).size() == 2;
    }, 30s, 20ms));
    auto opened = world.gw.select("email_attachments", {{"filename.eq", "b.pdf"}}).at(0);
    EXPECT_EQ(opened["analysis_summary"], "《b.pdf》已读");
    EXPECT_EQ(opened["processing_attempts"], 0);
}

TEST_F(Routes, RememberingTakesOnlyTheTrueValueAndTheExactTeamScope) {
    email("e-1", {{"a.pdf", kPdf, kLocked}, {"b.pdf", kPdf, kLocked}, {"c.pdf", kPdf, kLocked}});
    // The string "true" is not the boolean true, so the password is not kept.
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", "e-1-0"}, {"password", "pw-1"}, {"remember", "true"}}).second["remember"], false);
    EXPECT_TRUE(world.gw.rows("attachment_password_memory").empty());
    // "Team" with a capital letter does not match the exact scope name, so the password is kept
    // for the mailbox alone, the narrower choice. The keyword is trimmed before it is stored.
    auto [status, body] = unlock_with("e-1", {{"attachmentId", "e-1-1"}, {"password", "pw-1"}, {"remember", true},
                                              {"rememberScope", "Team"}, {"rememberKeyword", "  发票 "}});
    EXPECT_EQ(body["remember"], true);
    auto kept = world.gw.rows("attachment_password_memory");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["mailbox_id"], screening::testing::kMailbox);  // not team-wide
    EXPECT_EQ(kept[0]["filename_keyword"], "发票");
    EXPECT_EQ(kept[0]["sender_domain"], "customer.example");
    // the same password again: the gateway skips it, the unlock still succeeds
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", "e-1-2"}, {"password", "pw-1"}, {"remember", true}, {"rememberScope", "team"}}),
              (std::pair<int, json>{200, {{"queued", true}, {"remember", false}}}));
}

TEST_F(Routes, ARememberedPasswordOpensTheOthersWaitingForIt) {
    email("e-1", {{"价目表.pdf", kPdf, kLocked}});
    email("e-2", {{"价目表-更新.pdf", kPdf, testsupport::encrypted_pdf(testsupport::pdf_file({.pages = {"Price list v2"}}), "pw-1", "o")},
                  {"other.pdf", kPdf, testsupport::encrypted_pdf(kText, "pw-other", "o")}});
    // The wrong tries come first on purpose: they leave all three files marked as waiting for a
    // password, which is the state the remembered one is later tried on.
    for (const auto& [email_id, id] : std::vector<std::pair<std::string, std::string>>{{"e-1", "e-1-0"}, {"e-2", "e-2-0"}, {"e-2", "e-2-1"}})
        ASSERT_EQ(unlock_with(email_id, {{"attachmentId", id}, {"password", "wrong"}}).first, 400);
    // The keyword is contained in the name of the second mail's price list but not in "other.pdf",
    // so only one further file should open.
    ASSERT_EQ(unlock_with("e-1", {{"attachmentId", "e-1-0"}, {"password", "pw-1"}, {"remember", true},
                                  {"rememberKeyword", "价目表"}}).second["remember"], true);
    ASSERT_TRUE(testsupport::wait_until([&] {
        // One is the file unlocked by hand, the other is the price list from "e-2", for which
        // nobody typed the right password.
        return world.gw.select("email_attachments", {{"analysis_status.eq", "completed"}}).size() == 2;
    }, 30s, 20ms));
    auto next = world.gw.select("email_attachments", {{"filename.eq", "价目表-更新.pdf"}}).at(0);
    EXPECT_EQ(next["password_required"], false);
    EXPECT_EQ(next["analysis_summary"], "《价目表-更新.pdf》已读");
    // The count covers the later use on the second file; the unlock that created the record does
    // not add to it.
    EXPECT_EQ(world.gw.rows("attachment_password_memory").at(0)["hit_count"], 1);
    // another password's file still waits
    EXPECT_EQ(world.gw.select("email_attachments", {{"filename.eq", "other.pdf"}}).at(0)["password_required"], true);
}

// The page tells a wrong password from other refusals by its code, never by the text.
TEST_F(Routes, AWrongPasswordCarriesItsCode) {
    email("e-1", {{"a.pdf", kPdf, kLocked}});
    // Returns the raw result instead of going through `answer`, which would drop the error code
    // this test is about.
    auto call = [&](json body) {
        api::http::Req req;
        req.method = "POST";
        req.body = body.dump();
        return unlock(world.state, "e-1", req);
    };
    auto wrong = call({{"attachmentId", "e-1-0"}, {"password", "typo"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().status, 400);
    EXPECT_EQ(wrong.error().code, std::optional<std::string>("wrong_password"));
    auto empty = call({{"attachmentId", "e-1-0"}, {"password", ""}});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().status, 400);
    // Same status as a wrong password, so the status alone cannot tell the two apart; the absent
    // code does.
    EXPECT_FALSE(empty.error().code);
}

TEST_F(Routes, AWrongPasswordNeverUndoesAReadAttachment) {
    email("e-1", {{"a.pdf", kPdf, kLocked}});
    // The row is already read and linked, unlike the fresh rows of the other tests, where a wrong
    // password sets `password_required`. Here the wrong try must be answered as such and yet leave
    // these columns alone.
    const auto id = server_row("e-1", "e-1-0", {{"extraction_status", "completed"}, {"analysis_status", "completed"},
                                                {"analysis_summary", "已读"}, {"password_required", false}});
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", id}, {"password", "typo"}}),
              (std::pair<int, json>{400, json("PDF 密码不正确，请重新输入")}));
    auto r = row(id);
    EXPECT_EQ(r["extraction_status"], "completed");
    EXPECT_EQ(r["analysis_status"], "completed");
    EXPECT_EQ(r["password_required"], false);
}

// Wrong passwords in a row: five are read, then the attachment waits,
// longer after each further wrong one; a waiting try starts no reader and
// writes nothing; the right password after the wait opens the file and
// clears the count; another attachment never waits for this one.
TEST_F(Routes, WrongPasswordsInARowMakeTheNextTryWait) {
    testsupport::TempDir dir{"unlock-tries"};
    const auto started = dir.path() / "readers";
    // every reader process leaves a line behind before it reads
    read::set_reader_program({.path = "/bin/sh",
                              .args = {"-c", "echo >> \"$1\"; exec \"$0\" " + std::string(read::kReaderFlag),
                                       testsupport::program_path().string(), started.string()}});
    // Counts newlines, one per started process. Before the first start the file does not exist,
    // and the unopened stream simply gives 0.
    auto readers = [&] {
        std::ifstream in(started);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    };
    auto now = std::chrono::steady_clock::now();
    // The clock reads the local `now` by reference, so moving that variable moves the time for the
    // waiting rule without any sleeping.
    unlock_tries::tries().set_clock([&] { return now; });
    // Declared after `now` and so destroyed before it, which puts the real clock back while the
    // variable the lambda refers to still exists.
    testsupport::Restore clock{[] { unlock_tries::tries().set_clock(std::chrono::steady_clock::now); }};

    email("e-1", {{"a.pdf", kPdf, kLocked}, {"b.pdf", kPdf, kLocked}});
    const auto id = server_row("e-1", "e-1-0", {{"extraction_status", "pending"}});
    // Counts only updates of the attachment table, since reads of it are logged under the same
    // path.
    auto writes = [&] {
        std::size_t n = 0;
        for (const auto& l : world.gw.log_for(world.gw.table_path("email_attachments"))) n += l.method == "PATCH";
        return n;
    };
    const std::pair<int, json> wrong{400, json("PDF 密码不正确，请重新输入")};
    for (int i = 0; i < 5; ++i) ASSERT_EQ(unlock_with("e-1", {{"attachmentId", id}, {"password", "typo"}}), wrong) << i;
    EXPECT_EQ(readers(), 5);
    EXPECT_EQ(writes(), 1u);  // the run of wrong tries marks the row once

    // The body is a JSON object and not a bare message, so the route returns this refusal as a
    // normal JSON result with status 429 and not as an error.
    const std::pair<int, json> wait5{429, {{"error", "密码试错太多次，请 5 秒后再试"}, {"retryAfter", 5}}};
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", id}, {"password", "typo"}}), wait5);
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", id}, {"password", "pw-1"}}), wait5);  // even the right one waits
    now += 4s;
    // Four of the five seconds are over, so one is left. Asking during the wait does not prolong
    // it.
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", id}, {"password", "typo"}}).second["retryAfter"], 1);
    EXPECT_EQ(readers(), 5);
    EXPECT_EQ(writes(), 1u);
    // the other attachment of the mail answers at once
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", "e-1-1"}, {"password", "typo"}}), wrong);
    EXPECT_EQ(readers(), 6);

    // after the wait one more wrong try is read, and the next wait is twice as long
    now += 1s;
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", id}, {"password", "typo"}}), wrong);
    // The sixth wrong try has just been read, so the wait goes from 5 to 10 seconds.
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", id}, {"password", "typo"}}).second["retryAfter"], 10);
    EXPECT_EQ(readers(), 7);
    // Exactly the length of the wait: a try at the very end of it is already let through.
    now += 10s;
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", id}, {"password", "pw-1"}}).first, 200);
    EXPECT_EQ(readers(), 8);

    // ten quiet minutes start the count afresh (the other attachment has had one wrong try)
    for (int i = 0; i < 4; ++i) ASSERT_EQ(unlock_with("e-1", {{"attachmentId", "e-1-1"}, {"password", "typo"}}), wrong) << i;
    // The earlier wrong try plus the four in the loop make five, so this sixth one is turned away
    // unread.
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", "e-1-1"}, {"password", "typo"}}).first, 429);
    now += 10min;
    EXPECT_EQ(unlock_with("e-1", {{"attachmentId", "e-1-1"}, {"password", "typo"}}), wrong);
}

// One row of the retry table: the state before, the answer expected and the traces the retry
// should leave in the events and the audit.
struct RetryCase {
    std::string name;
    json earlier;  // the row's vision record
    json config;   // the organisation's vision settings, or null
    int status;
    json answer;
    // Whether a handling event is expected for the earlier attempt. The loop also requires that
    // attempt to fall on the current vision day.
    bool event = false;
    std::string result;  // the audit's outcome code; empty: no audit (refused before the reset)
};

TEST_F(Routes, RetryRefusesOrHandsOverAsTheRecordSays) {
    const auto day = start_of_vision_day(std::chrono::system_clock::now());
    // The very first moment of the vision day, which still counts as today because the day is
    // compared with "not before". An hour earlier is already yesterday.
    const auto today = core::util::iso_millis(day);
    const auto yesterday = core::util::iso_millis(day - std::chrono::hours(1));
    const json failed = {{"parsed_by", "AI 识别（Zentrel）"}, {"parser_status", "failed"}, {"parser_error", "超时"}, {"parsed_at", today}};
    // Takes the base by value, so `failed` stays unchanged and each case alters its own copy.
    auto with = [](json base, json extra) { base.update(extra); return base; };
    const std::string queued_ok = "已重新交给 AI 识别，稍等一会儿刷新就能看到结果";
    // The cases fall into three groups: refused with 409 before anything is reset and so without
    // an audit, handed over again, and reset but then stopped by the settings. A queued record
    // blocks a retry at 9 minutes but no longer at 11. A completed one blocks it too, unless its
    // note says that no text was found.
    const std::vector<RetryCase> cases = {
        {"never handed over", {{"parsed_by", nullptr}}, nullptr, 409, "这个附件没有交给过 AI 识别"},
        {"a parser plug-in's", with(failed, {{"parser_id", "p-1"}}), nullptr, 409, "这个附件没有交给过 AI 识别"},
        {"queued 9 minutes", with(failed, {{"parser_status", "queued"}, {"parsed_at", ago(9min)}}), nullptr, 409, "正在交给 AI 识别，请稍等"},
        {"read", with(failed, {{"parser_status", "completed"}, {"parser_error", nullptr}}), nullptr, 409, "AI 识别已经读出文字，不用重新识别"},
        {"read in part", with(failed, {{"parser_status", "completed"}, {"parser_error", kCutNote}}), nullptr, 409,
         "AI 识别已经读出了一部分（到了单次输出上限），重新识别也只能读出这么多"},
        {"read no text", with(failed, {{"parser_status", "completed"}, {"parser_error", kNoTextNote}}), nullptr, 200,
         {{"success", true}, {"queued", true}, {"message", queued_ok}}, true, "ok"},
        {"queued 11 minutes", with(failed, {{"parser_status", "queued"}, {"parsed_at", ago(11min)}}), nullptr, 200,
         {{"success", true}, {"queued", true}, {"message", queued_ok}}, true, "ok"},
        {"failed today", failed, nullptr, 200, {{"success", true}, {"queued", true}, {"message", queued_ok}}, true, "ok"},
        {"failed yesterday", with(failed, {{"parsed_at", yesterday}}), nullptr, 200,
         {{"success", true}, {"queued", true}, {"message", queued_ok}}, false, "ok"},
        {"refused today", with(failed, {{"parsed_by", kVisionSkippedLabel}}), nullptr, 200,
         {{"success", true}, {"queued", true}, {"message", queued_ok}}, false, "ok"},
        {"at the daily limit", failed, {{"vision_daily_limit", 0}}, 200, {{"success", true}, {"queued", false}}, true, "limit"},
        {"vision switched off", failed, {{"vision_enabled", false}}, 400,
         "已关闭“AI 识别扫描件和图片”，请联系平台管理员处理", false, "vision_disabled"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto email_id = fmt::format("r-{}", ++n);
        email(email_id, {{"scan.pdf", kPdf, kScan}});
        // The settings belong to the organisation and not to the mail, so those of an earlier case
        // would otherwise apply to the next one.
        world.gw.update("ai_configurations", [](auto& rows) { rows.clear(); });
        if (!c.config.is_null()) world.gw.seed("ai_configurations", {with(c.config, {{"organization_id", kOrg}})});
        const auto id = server_row(email_id, email_id + "-0", c.earlier);
        // Kept to show later that a refused retry leaves the vision record as it was.
        const auto before = row(id);
        auto [status, answer] = retry(email_id, id);
        EXPECT_EQ(status, c.status);
        if (c.result == "limit") {  // the day's count so far is in the message
            const auto message = answer["message"].get<std::string>();
            EXPECT_TRUE(message.starts_with("没有交给 AI 识别：今天已识别 ")) << message;
            EXPECT_TRUE(message.ends_with("达到每天 0 个的上限，这个附件不再识别")) << message;
            // The message holds a running count that depends on the cases before it. It is checked
            // by its beginning and end and then removed, so the rest can be compared as a whole.
            answer.erase("message");
        }
        EXPECT_EQ(answer, c.answer);
        // an earlier record of a past vision day writes no event
        const bool same_day = parse_time(c.earlier.value("parsed_at", json())) >= day;
        const auto events = world.gw.select("email_handling_events",
                                            {{"email_message_id.eq", email_id}, {"action_key.eq", "attachment_vision_retry"}});
        EXPECT_EQ(events.size(), c.event && same_day ? 1u : 0u);
        if (c.event && same_day) {
            EXPECT_EQ(events[0]["metadata"]["title"], "重新识别附件「scan.pdf」");
            EXPECT_EQ(events[0]["metadata"]["vision_label"], c.earlier["parsed_by"]);
        }
        const auto audits = world.gw.select("audit_logs", {{"resource_id.eq", id}, {"action.eq", "ai_vision.retry"}});
        // Stops the test on a mismatch, because the next check reads the first element. A
        // switched-off vision still leaves an audit, since it is found out only after the reset.
        ASSERT_EQ(audits.size(), c.result.empty() ? 0u : 1u);
        if (!c.result.empty()) {
            EXPECT_EQ(audits[0]["changes"]["result"], c.result);
        }
        // The two statuses get here by different ways, but the four columns of the vision record
        // must be the same as before in both.
        if (c.status == 409 || c.status == 400) {  // refused, or put back after the skip
            const auto after = row(id);
            for (const char* k : {"parsed_by", "parser_status", "parser_error", "parsed_at"})
                EXPECT_EQ(after.value(k, json()), before.value(k, json())) << k;
        }
    }
}

TEST_F(Routes, OfTwoRetriesAtOnceOneIsHandedOver) {
    email("e-1", {{"scan.pdf", kPdf, kScan}});
    const auto id = server_row("e-1", "e-1-0", {{"parsed_by", "AI 识别（Zentrel）"}, {"parser_status", "failed"},
                                                {"parsed_at", ago(60s)}});
    // the first one has read the row and is about to clear it when the
    // second one reads the same row
    world.gw.inject({.method = "PATCH", .path = world.gw.table_path("email_attachments"), .hold = true});
    auto first = std::async(std::launch::async, [&] { return retry("e-1", id); });
    // Once the update is held, the first retry has surely read the row. Starting the second one
    // earlier would leave the order to chance.
    ASSERT_TRUE(world.gw.wait_held(1));
    const auto second = retry("e-1", id);
    world.gw.release();
    EXPECT_EQ(second.first, 200) << second.second;
    // The retry that started first loses: by the time its update goes through, the other one has
    // already changed the row it had read. The loser must be refused and leave no audit, so the
    // file is not handed over twice.
    EXPECT_EQ(first.get(), (std::pair<int, json>{409, json("这个附件正在处理，请稍后再试")}));
    EXPECT_EQ(world.gw.select("audit_logs", {{"resource_id.eq", id}}).size(), 1u);
}

// Adds a way to stop the background analysis midway, so tests can look at the queue while jobs are
// running. The inherited destructor still waits for the queue to empty.
class Jobs : public Routes {
protected:
    // One e-mail with `n` locked PDFs, each opened by the unlock route
    // while the analysis is held at the gateway.
    void unlock_held(int n) {
        std::vector<MailPart> parts;
        for (int i = 0; i < n; ++i)
            parts.push_back({fmt::format("f{}.pdf", i), kPdf,
                             testsupport::encrypted_pdf(testsupport::pdf_file({.pages = {fmt::format("Invoice {}", i)}}), "pw-1", "o")});
        email("e-1", parts);
        // Set before the first unlock, so no analysis can slip through. With `times` at 0 the hold
        // is not used up by one request but applies until `let_go` clears it.
        world.gw.inject({.path = world.gw.workflow_path("morvane-attachment-analysis"), .times = 0, .hold = true});
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(unlock_with("e-1", {{"attachmentId", fmt::format("e-1-{}", i)}, {"password", "pw-1"}}).second["queued"], true);
        // Only as many requests can arrive as there are workers, so with ten files and four
        // workers this waits for four. Waiting for all ten would never succeed.
        ASSERT_TRUE(world.gw.wait_held(std::min<std::size_t>(n, jobs::kWorkers)));
    }
    void let_go() {
        // The hold is removed before the held requests are released; the other way round, jobs
        // moving up from the queue could be held again.
        world.gw.clear_faults();
        world.gw.release();
    }
    std::size_t analysed() { return world.gw.select("email_attachments", {{"analysis_status.eq", "completed"}}).size(); }
};

TEST_F(Jobs, FourRunAtOnceAndTheRestWaitTheirTurn) {
    unlock_held(10);
    // Ten files less the four being worked on leave six in the queue, and this is stable because
    // the running ones cannot finish yet.
    const auto c = jobs::counts();
    EXPECT_EQ(c.running, 4u);
    EXPECT_EQ(c.waiting, 6u);
    EXPECT_EQ(analysed(), 0u);
    let_go();
    ASSERT_TRUE(testsupport::wait_until([&] { return analysed() == 10; }, 60s, 20ms));
}

TEST_F(Jobs, WorkOfASpaceLeftMeanwhileWritesNothing) {
    unlock_held(6);
    // Raised while four jobs are held in the middle of their analysis and two have not started, so
    // both kinds must notice that their space is gone.
    mail::sync::raise_fence();  // what a space switch or a sign-out does
    let_go();
    ASSERT_TRUE(testsupport::wait_until([] { const auto c = jobs::counts(); return c.running == 0 && c.waiting == 0; }, 60s, 20ms));
    EXPECT_EQ(analysed(), 0u);
    const auto rows = world.gw.rows("email_attachments");
    EXPECT_EQ(rows.size(), 6u);
    // The unlock set this state before the jobs ran. Neither a result nor a failure is written
    // over it, so the rows stay as they were when the fence went up.
    for (const auto& r : rows) EXPECT_EQ(r["analysis_status"], "processing");
    EXPECT_NE(testsupport::log_text().find("后台处理没做完：" + std::string(mail::sync::kStale)), std::string::npos);
}

TEST_F(Jobs, AnAbandonedUnlockIsTakenOverByARoundAfterTenMinutes) {
    unlock_held(1);
    mail::sync::raise_fence();  // the job's space is left: it writes nothing more, as if the program had quit
    let_go();
    ASSERT_TRUE(testsupport::wait_until([] { const auto c = jobs::counts(); return c.running == 0 && c.waiting == 0; }, 60s, 20ms));
    ASSERT_EQ(world.gw.rows("email_attachments").at(0)["analysis_status"], "processing");
    // Bound after the fence was raised, so this round belongs to the current space and its writes
    // are accepted, unlike those of the stopped job.
    auto bound = mail::sync::bind(world.state);
    ASSERT_TRUE(bound);
    const auto touched = parse_time(world.gw.rows("email_attachments").at(0)["updated_at"]);
    ASSERT_TRUE(touched);
    // The clock is counted from the row's own last update, not from the test's start. The two
    // rounds then run at 599 and 601 seconds, just either side of ten minutes.
    const auto later = *touched + 601s;
    const std::vector<std::string> mailboxes = {screening::testing::kMailbox};
    auto held = run_round(world.state, *bound, mailboxes, [&] { return later - 2s; });
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(*held, 0u);  // still held by the job that stopped
    auto taken = run_round(world.state, *bound, mailboxes, [&] { return later; });
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(*taken, 1u);
    // No waiting is needed here: the round has done the analysis itself by the time it returns.
    EXPECT_EQ(analysed(), 1u);
}

}  // namespace routes_test
}  // namespace tidepost::attachments
