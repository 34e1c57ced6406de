// Attachments end to end: the headless program syncs a real Dovecot mailbox
// holding mail with every kind of attachment and reads, analyses and shares
// them through the stand-in's rows; screening gets their texts; two programs
// of one team read and analyse each attachment once.
#include "core/base64.hpp"
#include "support/attachment_files.hpp"
#include "support/program_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

namespace tidepost::attachments::program_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-a";
constexpr const char* kTeam = "5a5a5a5a-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "5a5a5a5a-0000-4000-8000-0000000000aa";
const std::string kPdf = "application/pdf";

// bytes is the raw content; message() does the encoding. inline_part marks a picture shown within
// the body, which gets an inline disposition and a Content-ID.
struct Part {
    std::string name, type, bytes;
    bool inline_part = false;
};

// A message from the customer with these parts after a plain body, sent
// `minute` minutes after ten o'clock.
std::string message(const std::string& id, const std::string& subject, const std::vector<Part>& parts, int minute = 0) {
    // minute fills a two-digit field of the Date header, so it has to stay between 0 and 59. The
    // id becomes part of the Message-ID and must differ between messages.
    std::string raw = fmt::format(
        "From: Customer <billing@customer.example>\r\nTo: box@tidepost.test\r\nSubject: {}\r\n"
        "Date: Mon, 01 Jan 2024 10:{:02}:00 +0000\r\nMessage-ID: <{}@customer.example>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        "附件请查收。\r\n",
        subject, minute, id);
    for (const auto& p : parts) {
        const auto text = core::base64::encode(p.bytes);
        std::string lines;
        // Breaks the base64 text into lines of 76 characters, the MIME limit: 200 characters
        // become lines of 76, 76 and 48. Each ends in CRLF, so the next boundary starts on a line
        // of its own.
        for (std::size_t i = 0; i < text.size(); i += 76) lines.append(text, i, 76).append("\r\n");
        raw += p.inline_part ? fmt::format("--XX\r\nContent-Type: {}\r\nContent-Disposition: inline; filename=\"{}\"\r\n"
                                           "Content-ID: <{}@customer.example>\r\nContent-Transfer-Encoding: base64\r\n\r\n{}",
                                           p.type, p.name, p.name, lines)
                             : fmt::format("--XX\r\nContent-Type: {}\r\nContent-Disposition: attachment; filename=\"{}\"\r\n"
                                           "Content-Transfer-Encoding: base64\r\n\r\n{}",
                                           p.type, p.name, lines);
    }
    // Closes the last part. With no parts at all the message holds just the text body, which is
    // enough for mail meant only to wake the program.
    return raw + "--XX--\r\n";
}

std::string text_pdf(const std::string& text) { return ts::pdf_file({.pages = {text}}); }

class AttachmentsProgram : public ts::ProgramWorld {
protected:
    AttachmentsProgram() : ProgramWorld("attachments-program") {}

    // Gives null unless exactly one row has this file name, so a missing row and a doubled one
    // both keep settled() from coming true. File names therefore have to be unique within a test.
    json row(const std::string& name) {
        auto rows = gw.select("email_attachments", {{"filename.eq", name}});
        return rows.size() == 1 ? rows.front() : json();
    }
    // True once each named attachment has a row that is completed or skipped. "failed" doesn't
    // count as settled, because a retry may still follow; a wait on this then runs on.
    bool settled(const std::vector<std::string>& names) {
        for (const auto& n : names) {
            const auto r = row(n);
            if (!r.is_object()) return false;
            const auto status = r.value("analysis_status", json());
            if (status != "completed" && status != "skipped") return false;
        }
        return true;
    }
    // The texts the latest screening call of the e-mail with this subject carried.
    std::set<std::string> screened_texts(const std::string& subject) {
        std::set<std::string> out;
        for (const auto& c : ai.calls()) {
            const auto& input = c.value("input", json::object());
            if (input.value("email", json::object()).value("subject", json()) != subject) continue;
            // Emptied at each matching call, so what remains belongs to the last one. A last call
            // without attachments leaves the set empty, even if an earlier one had texts.
            out.clear();
            for (const auto& a : input.value("attachments", json::array()))
                if (a.contains("extracted_text") && a["extracted_text"].is_string()) out.insert(a["extracted_text"].get<std::string>());
        }
        return out;
    }
};

TEST_F(AttachmentsProgram, EveryKindSettlesAndScreeningGetsTheTexts) {
    connect({kOrg, kTeam, kMailbox, "files-one@tidepost.test"});
    // A remembered password of the customer's domain. The hit count is set per entry, so that the
    // wrong one can look like the better choice.
    auto memory = [](const char* id, int hits) {
        return json{{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"sender_domain", "customer.example"},
                    {"hit_count", hits}, {"created_at", "2025-01-01T00:00:00.000Z"}};
    };
    // The wrong password has more hits than the right one, so the file opens only if a failed try
    // doesn't end the search.
    standin.attachment_passwords.add(memory("m-wrong", 5), "Qz7-wrong");
    standin.attachment_passwords.add(memory("m-right", 1), "Qz7-open-sesame");
    // Kept in a variable because the same bytes are compared below with what the vision call
    // received.
    const auto scan = ts::pdf_file({.image_only = true});
    deliver(message("kinds", "对账单和合同",
                    {{"invoice.pdf", kPdf, text_pdf("Invoice total 100")},
                     {"contract.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                      ts::docx_file(ts::document_xml({"合同条款"}))},
                     {"book.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ts::workbook("book.xlsx")},
                     {"locked.pdf", kPdf, ts::encrypted_pdf(text_pdf("Paid in full"), "Qz7-open-sesame", "owner")},
                     {"scan.pdf", kPdf, scan},
                     {"files.zip", "application/zip", ts::zip_file({{.name = "a.txt", .data = "x"}})},
                     {"logo.png", "image/png", std::string(20000, 'p'), true}}));
    auto program = start_signed_in();

    // The inline picture is left out, since it never gets a row and the wait would not end.
    const std::vector<std::string> names = {"invoice.pdf", "contract.docx", "book.xlsx", "locked.pdf", "scan.pdf", "files.zip"};
    ASSERT_TRUE(wait_for([&] { return settled(names); }, 180s)) << gw.rows("email_attachments").size() << " rows";
    const std::vector<std::pair<std::string, json>> wants = {
        {"invoice.pdf", {{"extraction_status", "completed"}, {"analysis_status", "completed"}}},
        {"contract.docx", {{"extraction_status", "completed"}, {"analysis_status", "completed"}}},
        {"book.xlsx", {{"extraction_status", "completed"}, {"analysis_status", "completed"}}},
        {"locked.pdf", {{"extraction_status", "completed"}, {"analysis_status", "completed"}}},
        {"scan.pdf",
         {{"extraction_status", "completed"}, {"analysis_status", "completed"}, {"scan_suspected", true},
          {"parsed_by", "AI 识别（Zentrel）"}, {"parser_status", "completed"}}},
        {"files.zip",
         {{"extraction_status", "unsupported"}, {"analysis_status", "skipped"}, {"analysis_reason", "当前格式无法提取文本"}}},
    };
    for (const auto& [name, columns] : wants) {
        SCOPED_TRACE(name);
        const auto r = row(name);
        for (const auto& [k, v] : columns.items()) EXPECT_EQ(r.value(k, json()), v) << k;
    }
    EXPECT_TRUE(row("logo.png").is_null()) << "an inline picture is not read";
    // Went from 1 to 2: the password that opened the file is credited once.
    EXPECT_EQ(gw.select("attachment_password_memory", {{"id.eq", "m-right"}}).at(0)["hit_count"], 2);
    // Only the scan goes to the vision call, because the other files yield text by themselves. It
    // is sent as the whole file in base64.
    ASSERT_EQ(standin.attachment_vision.calls().size(), 1u);
    EXPECT_EQ(standin.attachment_vision.calls()[0]["input"]["attachment"]["content_base64"], core::base64::encode(scan));
    // Six files have rows, but the archive yields no text and is skipped, which leaves five.
    EXPECT_EQ(standin.attachment_analysis.calls().size(), 5u);

    // Screening (again, once the texts came late) gets them.
    ASSERT_TRUE(wait_for([&] { return screened_texts("对账单和合同").size() >= 5; }, 120s))
        << screened_texts("对账单和合同").size() << " texts; calls: " << [&] {
               // Lists the subject and the number of attachments of each screening call. It runs
               // only when the wait has failed, as the assertion's message is not built otherwise.
               std::string out;
               for (const auto& c : ai.calls())
                   out += c.value("input", json::object()).value("email", json::object()).value("subject", std::string("?")) + " " +
                          std::to_string(c.value("input", json::object()).value("attachments", json::array()).size()) + "; ";
               return out;
           }();
    const auto texts = screened_texts("对账单和合同");
    // Three ways to a text: read straight from a PDF, read after unlocking it, and recognised from
    // a scan. The last one reaches screening in the words of the vision answer.
    EXPECT_TRUE(texts.contains("Invoice total 100"));
    EXPECT_TRUE(texts.contains("Paid in full"));
    EXPECT_TRUE(texts.contains("扫描件《scan.pdf》：发票金额 1280 元"));
}

// Two programs of one team: each attachment is read and analysed once, and
// an e-mail's attachment finished after its screening requeues it once
// across both.
TEST_F(AttachmentsProgram, TwoProgramsOfOneTeamReadAndAnalyseEachAttachmentOnce) {
    connect({kOrg, kTeam, kMailbox, "files-two@tidepost.test"});
    constexpr int kMails = 6;
    // Two attachments for each of six e-mails make the twelve names collected below.
    for (int i = 0; i < kMails; ++i)
        deliver(message(fmt::format("two-{}", i), fmt::format("资料 {}", i),
                        {{fmt::format("note-{}.txt", i), "text/plain", fmt::format("第 {} 份说明", i)},
                         {fmt::format("sheet-{}.pdf", i), kPdf, text_pdf(fmt::format("Sheet {}", i))}}));
    // Both programs run at once over the same mailbox and the same team rows, so each attachment
    // is open to both and has to be claimed by one.
    auto first = start_signed_in("home-1");
    auto second = start_signed_in("home-2");

    std::vector<std::string> names;
    for (int i = 0; i < kMails; ++i) {
        names.push_back(fmt::format("note-{}.txt", i));
        names.push_back(fmt::format("sheet-{}.pdf", i));
    }
    ASSERT_TRUE(wait_for([&] { return settled(names); }, 180s)) << gw.rows("email_attachments").size() << " rows";
    // Twelve rows and not twenty-four: the two programs share a row for an attachment they both
    // find.
    EXPECT_EQ(gw.rows("email_attachments").size(), names.size());
    // Keeps duplicates, unlike the set made from it below. Twelve calls over twelve distinct names
    // can only mean one call for each.
    std::multiset<std::string> analysed;
    for (const auto& c : standin.attachment_analysis.calls())
        analysed.insert(c["input"]["attachment"].value("filename", std::string()));
    EXPECT_EQ(analysed.size(), names.size());
    EXPECT_EQ(std::set<std::string>(analysed.begin(), analysed.end()).size(), names.size());
    for (const auto& r : gw.rows("email_attachments")) EXPECT_EQ(r["analysis_status"], "completed") << r.dump();

    // each e-mail screened once, and once more for each re-screen its late
    // attachments claimed: one per finish that came after a screening,
    // whichever program saw it, so at most one per attachment
    const auto rescreens = [](const json& e) {
        // A counter that is missing or null counts as no re-screen.
        const auto& n = e.value("ai_attachment_rescreens", json());
        return n.is_number_integer() ? n.get<int>() : 0;
    };
    // Compares the screening calls of each e-mail with its counter: a counter of 1 has to go with
    // two calls. The two are out of step for a moment while a claimed re-screen waits to run, so
    // this is polled.
    const auto in_step = [&] {
        std::map<std::string, int> calls;
        for (const auto& c : ai.calls()) ++calls[c["input"]["email"].value("subject", std::string())];
        const auto emails = gw.rows("email_messages");
        // Without this guard an empty table would pass the loop below without a single check.
        if (emails.size() != static_cast<std::size_t>(kMails) || screened() != static_cast<std::size_t>(kMails)) return false;
        for (const auto& e : emails)
            if (calls[e.value("subject", std::string())] != 1 + rescreens(e)) return false;
        return true;
    };
    ASSERT_TRUE(wait_for(in_step, 120s));
    // The balance may be reached just before a surplus call arrives, so it has to hold a little
    // longer.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(in_step());
    // Each e-mail has two attachments and each can cause one re-screen at most.
    for (const auto& e : gw.rows("email_messages")) EXPECT_LE(rescreens(e), 2) << e.dump();
}

// A round reads at most ten attachments but finishes the e-mail it is on:
// the attachment counts of the program's rounds over mail holding `files`
// attachments per e-mail, oldest first (rounds take the newest first).
class AttachmentRounds : public AttachmentsProgram {
protected:
    // Delivers one e-mail per entry of files, lets the program read them all and returns the count
    // logged by each round in order. All mail is in the mailbox before the program starts, so that
    // the first round doesn't begin on a part of it.
    std::vector<int> rounds(const std::string& user, const std::vector<int>& files) {
        connect({kOrg, kTeam, kMailbox, user});
        int total = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::vector<Part> parts;
            for (int f = 0; f < files[i]; ++f)
                parts.push_back({fmt::format("{}-{}.txt", i, f), "text/plain", fmt::format("说明 {} {}", i, f)});
            total += files[i];
            // the arrival time orders the mail
            server->deliver(user, "INBOX", message(fmt::format("{}-{}", user, i), fmt::format("资料 {}", i), parts, static_cast<int>(i)),
                            std::chrono::system_clock::now() - std::chrono::hours(24) + std::chrono::minutes(i));
        }
        auto program = start_signed_in();
        // The captured number is how many attachments one round read.
        const std::string line = R"(\[附件\] 读完 (\d+) 个附件)";
        const auto read = [&] {
            // Rounds are added up, because how the total is split between them is the very thing
            // under test.
            int n = 0;
            for (int r : logged_counts(*program, line)) n += r;
            return n;
        };
        EXPECT_TRUE(wait_for([&] { return read() == total; }, 180s)) << read() << " of " << total;
        return logged_counts(*program, line);
    }
};

// With one file each, the limit of ten falls exactly between two e-mails, and the eleventh waits
// for the next round.
TEST_F(AttachmentRounds, ElevenEmailsTakeTwoRounds) {
    EXPECT_EQ(rounds("files-eleven@tidepost.test", std::vector<int>(11, 1)), (std::vector<int>{10, 1}));
}

// The e-mail with five files is the oldest and so comes last. The nine single files bring the
// round to 9, still below ten, so that e-mail is begun and read to its end: 9 + 5 = 14.
TEST_F(AttachmentRounds, NinePlusFiveIsOneRound) {
    EXPECT_EQ(rounds("files-fourteen@tidepost.test", {5, 1, 1, 1, 1, 1, 1, 1, 1, 1}), (std::vector<int>{14}));
}

// A program killed while its attachment is being analysed leaves the row
// "processing"; another program takes it over once it is 600 seconds old.
TEST_F(AttachmentsProgram, ARowLeftByAKilledProgramIsTakenOverLater) {
    connect({kOrg, kTeam, kMailbox, "files-killed@tidepost.test"});
    deliver(message("killed", "资料", {{"note.txt", "text/plain", "说明"}}));
    // Set before the program starts, so that its first analysis call is sure to be held.
    gw.inject(ts::Fault::held(gw.workflow_path("morvane-attachment-analysis")));
    auto first = start_signed_in("home-1");
    // Once the call is held, the row has been claimed and the answer is still out: the moment at
    // which the kill has to fall.
    ASSERT_TRUE(gw.wait_held(1, 120s));
    first->kill();
    first.reset();
    // The fault has to go before the second program starts, or its own analysis would be held as
    // well.
    gw.clear_faults();
    gw.release();
    // The killed program could write nothing after its claim, so the row still looks as if someone
    // were working on it.
    ASSERT_EQ(row("note.txt").value("analysis_status", json()), "processing");

    auto second = start_signed_in("home-2");
    // not yet 600 seconds: the second leaves it alone round after round
    const auto rounds_before = logged_counts(*second, R"(\[附件\] 读完 (\d+) 个附件)").size();
    // That nothing happens can only be shown by giving the second program time to do it.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(row("note.txt").value("analysis_status", json()), "processing");
    EXPECT_EQ(logged_counts(*second, R"(\[附件\] 读完 (\d+) 个附件)").size(), rounds_before);
    gw.update("email_attachments", [](std::vector<json>& rows) {
        // Ages the claim far past 600 seconds instead of waiting for it.
        for (auto& r : rows) r["updated_at"] = "2020-01-01T00:00:00.000Z";
    });
    // new mail wakes the rounds
    deliver(message("killed-late", "资料 晚到", {}));
    ASSERT_TRUE(wait_for([&] { return row("note.txt").value("analysis_status", json()) == "completed"; }, 120s))
        << row("note.txt").dump();
    // The killed program's claim counts as the first attempt and the takeover as the second.
    EXPECT_EQ(row("note.txt")["processing_attempts"], 2);
}

// A space switch while an attachment is being analysed: the round started
// in the old space writes nothing more.
TEST_F(AttachmentsProgram, ASpaceSwitchMidRoundWritesNothingMore) {
    const std::string other = "5a5a5a5a-0000-4000-8000-000000000002";
    // The other space is made known to the account here, so that the switch below is accepted.
    connect({kOrg, kTeam, kMailbox, "files-switch@tidepost.test", false, {other}});
    deliver(message("switch", "资料", {{"note.txt", "text/plain", "说明"}}));
    // Holding the analysis keeps the round in the middle of its work while the space is switched.
    gw.inject(ts::Fault::held(gw.workflow_path("morvane-attachment-analysis")));
    auto program = start_signed_in();
    ASSERT_TRUE(gw.wait_held(1, 120s));
    auto [switched, body] = call(*program, "POST", "/api/context/space", {{"spaceId", other}});
    ASSERT_EQ(switched, 200) << body.dump();
    // Taken after the switch has answered and before the release, so that only requests made from
    // then on are looked at. It serves as an index into the log, which holds one entry per
    // request.
    const auto before = gw.request_count();
    gw.release();
    std::this_thread::sleep_for(5s);
    std::size_t writes = 0;
    const auto log = gw.log();
    // Adds 1 for each request to the attachment table that isn't a read; reads are allowed, as
    // they change nothing.
    for (std::size_t i = before; i < log.size(); ++i)
        writes += log[i].path == gw.table_path("email_attachments") && log[i].method != "GET";
    EXPECT_EQ(writes, 0u);
    // The analysis did get its answer, but the old round dropped it, so the row stays as it was
    // claimed.
    EXPECT_EQ(row("note.txt").value("analysis_status", json()), "processing");
}

}  // namespace
}  // namespace tidepost::attachments::program_test
