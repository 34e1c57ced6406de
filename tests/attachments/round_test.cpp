// The attachment round: each kind of attachment settles on its shared row
// as the round's endings say, the round's bounds, two desktops sharing the
// work through the rows, remembered passwords, and the binding to the
// space the round started in.
#include "attachments/read/reader.hpp"
#include "attachments/round.hpp"
#include "attachments/rows/context.hpp"
#include "attachments/texts/texts.hpp"
#include "attachments/vision.hpp"
#include "core/base64.hpp"
#include "core/util.hpp"
#include "mail/sync_fence.hpp"
#include "attachments/mail_with_files.hpp"
#include "screening/world.hpp"
#include "support/attachment_files.hpp"
#include "support/gateway_attachments.hpp"
#include "support/api_state.hpp"
#include "support/process.hpp"
#include "support/restore.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace tidepost::attachments {
namespace round_test {

using nlohmann::json;
using screening::testing::kMailbox;
using screening::testing::kOrg;
using screening::testing::kTeam;
using testsupport::MailPart;
using std::chrono::system_clock;

const std::string kPdf = "application/pdf";

std::string text_pdf(const std::string& text) { return testsupport::pdf_file({.pages = {text}}); }

// One attachment row from a desktop's own database. server_id and text are optional because their
// columns may be NULL: no shared row linked yet, or no text kept.
struct Kept {
    std::int64_t processed = 0;
    std::optional<std::string> server_id, text;
};

class Round : public ::testing::Test {
protected:
    screening::testing::World world;
    testsupport::StandIn& standin = world.w.standin;
    testsupport::Restore readers{[] { read::set_reader_program({}); }};
    // Next received position to hand to mail_with_files. Tests about order rely on later calls
    // making newer mail.
    int emails = 0;

    Round() { read::set_reader_program({.path = testsupport::program_path()}); }

    // A registered e-mail with these files, received after the ones before it.
    void email(const std::string& id, const std::vector<MailPart>& parts, const std::vector<bool>& inline_parts = {},
               const core::state::AppState* on = nullptr) {
        // With a second desktop given, the position of the mail registered last is used again, so
        // both desktops hold the same mail with the same age. This requires registering it on the
        // first desktop immediately before: after one mail emails is 1, and the copy gets 0 as the
        // original did.
        testing::mail_with_files(world, id, parts, on ? emails - 1 : emails++, inline_parts, on);
    }

    // Binds to the current space afresh on every call and passes a binding failure on as the
    // round's own error. Tests that must hold one binding across a fence, or set a reading time,
    // call run_round themselves.
    std::expected<std::size_t, api::http::ApiError> round(const core::state::AppState& s, Clock clock = {}) {
        auto bound = mail::sync::bind(s);
        if (!bound) return std::unexpected(bound.error());
        return run_round(s, *bound, {kMailbox}, clock);
    }
    std::expected<std::size_t, api::http::ApiError> round() { return round(world.state); }

    // Looks up the shared row through the gateway, as opposed to kept(), which reads the local
    // one. A missing row comes back as JSON null, which tests use to prove that nothing was
    // registered.
    json row(const std::string& email_id, const std::string& name) {
        auto rows = world.gw.select("email_attachments", {{"email_message_id.eq", email_id}, {"filename.eq", name}});
        return rows.empty() ? json() : rows.front();
    }
    // Local ids are the e-mail id plus the position of the file in the mail, so "e-1-4" is the
    // fifth file of e-1. Without a desktop given it reads the first one's database.
    Kept kept(const std::string& local_id, const core::state::AppState* on = nullptr) {
        auto conn = (on ? *on : world.state).db.conn();
        auto st = conn->query("SELECT processed, server_id, extracted_text FROM email_attachments WHERE id = ?1", local_id);
        EXPECT_TRUE(st && *st->step());
        return {st->int64(0), st->text_opt(1), st->text_opt(2)};
    }
    std::size_t analyses() { return standin.attachment_analysis.calls().size(); }
};

TEST_F(Round, EachKindSettlesAsItsEndingSays) {
    // A PDF with a picture and no text layer, which has to go through vision to yield text.
    const auto scan = testsupport::pdf_file({.image_only = true});
    const auto locked = testsupport::encrypted_pdf(text_pdf("secret"), "pw", "owner");
    const std::vector<MailPart> parts = {
        {"invoice.pdf", kPdf, text_pdf("Invoice total 100")},
        {"contract.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         testsupport::docx_file(testsupport::document_xml({"合同条款"}))},
        {"book.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", testsupport::workbook("book.xlsx")},
        {"locked.pdf", kPdf, locked},
        {"scan.pdf", kPdf, scan},
        {"files.zip", "application/zip", testsupport::zip_file({{.name = "a.txt", .data = "x"}})},
        {"logo.png", "image/png", std::string(20000, 'p')},
    };
    // The flags run parallel to parts; the last one marks logo.png as inline.
    email("e-1", parts, {false, false, false, false, false, false, true});
    auto handled = round();
    ASSERT_TRUE(handled) << handled.error().message;
    EXPECT_EQ(*handled, 6u);  // the inline picture is not the round's

    // What one file should end as: columns lists the shared columns to compare, leaving the others
    // unchecked, and text says whether the local row must hold extracted text.
    struct Want {
        std::string name;
        json columns;
        bool text;
    };
    // Keep this in the order of parts: the loop below builds the local id from the index, so a row
    // moved here would be checked against another file's local row.
    const std::vector<Want> wants = {
        {"invoice.pdf", {{"extraction_status", "completed"}, {"analysis_status", "completed"}, {"parser_status", nullptr}}, true},
        {"contract.docx", {{"extraction_status", "completed"}, {"analysis_status", "completed"}}, true},
        {"book.xlsx", {{"extraction_status", "completed"}, {"analysis_status", "completed"}}, true},
        {"locked.pdf",
         {{"extraction_status", "unsupported"}, {"analysis_status", "skipped"}, {"password_required", true},
          {"analysis_reason", "PDF 已加密，请输入密码后分析"}, {"parser_status", nullptr}},
         false},
        {"scan.pdf",
         {{"extraction_status", "completed"}, {"analysis_status", "completed"}, {"scan_suspected", true},
          {"parsed_by", "AI 识别（Zentrel）"}, {"parser_status", "completed"}, {"parser_error", nullptr}},
         true},
        {"files.zip",
         {{"extraction_status", "unsupported"}, {"analysis_status", "skipped"}, {"analysis_reason", "当前格式无法提取文本"},
          {"scan_suspected", false}, {"parser_status", nullptr}},
         false},
    };
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const auto& w = wants[i];
        SCOPED_TRACE(w.name);
        const auto r = row("e-1", w.name);
        ASSERT_TRUE(r.is_object());
        // A column absent from the row is read as null, so an expected nullptr accepts both a
        // missing column and one stored as null.
        for (const auto& [k, v] : w.columns.items()) EXPECT_EQ(r.value(k, json()), v) << k;
        const auto k = kept(fmt::format("e-1-{}", i));
        // Processed means settled, not read: the locked PDF and the zip reach 1 as well, which
        // keeps later rounds from picking them up again.
        EXPECT_EQ(k.processed, 1);
        EXPECT_EQ(k.server_id, r["id"].get<std::string>());
        EXPECT_EQ(k.text.has_value(), w.text);
        EXPECT_EQ(r.contains("extracted_text") && !r["extracted_text"].is_null(), false);  // texts stay here
    }
    EXPECT_EQ(kept("e-1-0").text, "Invoice total 100");
    EXPECT_EQ(kept("e-1-4").text, "扫描件《scan.pdf》：发票金额 1280 元");
    EXPECT_TRUE(row("e-1", "logo.png").is_null());
    EXPECT_EQ(kept("e-1-6").processed, 0);
    // Invoice, contract, workbook and scan are analysed; the locked PDF and the zip end as skipped
    // without costing a call.
    EXPECT_EQ(analyses(), 4u);
    ASSERT_EQ(standin.attachment_vision.calls().size(), 1u);
    // Vision is sent the whole PDF file, byte for byte, rather than a rendered page.
    EXPECT_EQ(standin.attachment_vision.calls()[0]["input"]["attachment"]["content_base64"], core::base64::encode(scan));

    // screening now gets the texts
    const auto texts = texts::screening_texts(world.state, world.remote(), "e-1");
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0]["extracted_text"], "Invoice total 100");

    // nothing is left: a second round handles nothing and asks nothing
    const auto before = world.gw.log().size();
    // An unchanged request log is stricter than a zero count: the idle round must decide from
    // local rows alone, without a single gateway request.
    EXPECT_EQ(round().value(), 0u);
    EXPECT_EQ(world.gw.log().size(), before);
}

TEST_F(Round, ALockedPdfOpensWithTheSecondRememberedPassword) {
    const auto locked = testsupport::encrypted_pdf(text_pdf("Paid in full"), "Qz7-open-sesame", "owner");
    email("e-1", {{"locked.pdf", kPdf, locked}});
    // Both memories belong to the same team and sender domain and differ in hit count, so a round
    // has two candidates for this one file.
    const auto memory = [](const char* id, int hits) {
        return json{{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"sender_domain", "customer.example"},
                    {"hit_count", hits}, {"created_at", "2025-01-01T00:00:00.000Z"}};
    };
    standin.attachment_passwords.add(memory("m-wrong", 5), "Qz7-wrong");
    standin.attachment_passwords.add(memory("m-right", 1), "Qz7-open-sesame");
    ASSERT_EQ(round().value(), 1u);
    EXPECT_EQ(kept("e-1-0").text, "Paid in full");
    EXPECT_EQ(row("e-1", "locked.pdf")["analysis_status"], "completed");
    // Success raises the count of the password that opened the file, from 1 to 2, while the failed
    // one stays at 5.
    EXPECT_EQ(world.gw.select("attachment_password_memory", {{"id.eq", "m-right"}}).at(0)["hit_count"], 2);
    EXPECT_EQ(world.gw.select("attachment_password_memory", {{"id.eq", "m-wrong"}}).at(0)["hit_count"], 5);
    // Both remembered passwords start with the same unusual prefix, so one search shows that
    // neither the right nor the wrong one reached the log.
    EXPECT_EQ(testsupport::log_text().find("Qz7-"), std::string::npos);
}

// Rounds work from the newest mail back. Of eleven mails with one file each, the first round takes
// a-10 down to a-01 and stops at ten, leaving a-00, which was registered first, for the second
// round.
TEST_F(Round, TenAttachmentsEndARoundButTheLastEmailIsFinished) {
    for (int i = 0; i < 11; ++i) email(fmt::format("a-{:02}", i), {{"a.txt", "text/plain", fmt::format("text {}", i)}});
    ASSERT_EQ(round().value(), 10u);
    EXPECT_EQ(kept("a-00-0").processed, 0);  // the oldest waits
    EXPECT_EQ(round().value(), 1u);
    EXPECT_EQ(kept("a-00-0").processed, 1);
}

// One mail's slow files hold a round no longer than its reading time and
// the reads under way: two files are read at once, none is started after
// the time, and the rest stay candidates for the next pass, which is asked
// for at once.
TEST_F(Round, SlowFilesAreReadTwoAtOnceUntilTheReadingTime) {
    using namespace std::chrono_literals;
    testsupport::TempDir dir("tidepost-slow-readers");
    read::ReaderProgram slow;
    slow.path = "/bin/sh";
    // each stand-in reader notes when it started and ended, then fails
    // (how long each takes is read from a file, so that the first pass's
    // reads far outlast its reading time even on a busy machine)
    slow.args = {"-c", "d=" + dir.path().string() + "; date +%s%N >$d/$$.start; sleep $(cat $d/sleep); date +%s%N >$d/$$.end; exit 86"};
    // Three seconds is twice the 1500ms reading time given below, so both first reads are still
    // running when the time is up and no third may start.
    testsupport::write_file(dir / "sleep", "3");
    read::set_reader_program(slow);
    std::vector<MailPart> files;
    for (int i = 0; i < 10; ++i)
        files.push_back({fmt::format("{}.docx", i), "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                         fmt::format("file {}", i)});
    email("slow", files);
    auto wake = std::make_shared<core::rt::Signal>();
    world.state.process_wake = wake;
    auto bound = mail::sync::bind(world.state);
    ASSERT_TRUE(bound);

    ASSERT_EQ(run_round(world.state, *bound, {kMailbox}, {}, 1500ms).value(), 2u);
    std::vector<std::pair<long long, long long>> spans;  // start, end
    // Start and end files of one reader share its process id as their name. Filtering on .start
    // also skips the sleep setting, which lies in the same directory.
    for (const auto& f : std::filesystem::directory_iterator(dir.path()))
        if (f.path().extension() == ".start") {
            auto end = f.path();
            end.replace_extension(".end");
            // The stamps are nanoseconds since the epoch, nineteen digits, which fit in a long
            // long but not in an int.
            spans.emplace_back(std::stoll(testsupport::read_file(f.path())), std::stoll(testsupport::read_file(end)));
        }
    ASSERT_EQ(spans.size(), 2u);
    // Two spans overlap when each begins before the other ends. Spans 0 to 3 and 0.1 to 3.1 pass
    // both checks; run one after the other, as 0 to 3 and 3.1 to 6.1, they fail one of them,
    // whichever order the directory listing gives.
    EXPECT_LT(spans[0].first, spans[1].second);  // the two ran at the same time
    EXPECT_LT(spans[1].first, spans[0].second);
    for (int i = 2; i < 10; ++i) EXPECT_EQ(kept(fmt::format("slow-{}", i)).processed, 0) << i;
    // A zero wait only polls: the signal must already have been raised by the time the round
    // returned.
    EXPECT_TRUE(wake->wait_for(0ms)) << "the next pass is not asked for";

    // the next pass takes the rest
    testsupport::write_file(dir / "sleep", "0.2");
    ASSERT_EQ(run_round(world.state, *bound, {kMailbox}).value(), 8u);
    // Exit code 86 is how a reader reports running out of memory. A failed read still counts as
    // handled and leaves its reason on the shared row.
    EXPECT_EQ(row("slow", "9.docx")["extraction_error"], std::string(read::kOutOfMemory));
}

// The limit of ten is tested between mails, not between files. The nine newer mails bring the
// count to 9, still under ten, so the oldest mail is begun and its five files are all finished: 9
// + 5 = 14.
TEST_F(Round, NinePlusFiveIsFourteen) {
    email("five", {{"1.txt", "text/plain", "1"}, {"2.txt", "text/plain", "2"}, {"3.txt", "text/plain", "3"},
                   {"4.txt", "text/plain", "4"}, {"5.txt", "text/plain", "5"}});
    for (int i = 0; i < 9; ++i) email(fmt::format("n-{}", i), {{"a.txt", "text/plain", fmt::format("t{}", i)}});
    EXPECT_EQ(round().value(), 14u);
}

TEST_F(Round, TwoDesktopsReadAndAnalyseEachAttachmentOnce) {
    screening::testing::Desktop second(world);
    email("e-1", {{"a.txt", "text/plain", "甲"}, {"b.txt", "text/plain", "乙"}});
    email("e-1", {{"a.txt", "text/plain", "甲"}, {"b.txt", "text/plain", "乙"}}, {}, &second.state);
    auto one = std::async(std::launch::async, [&] { return round(); });
    auto two = std::async(std::launch::async, [&] { return round(second.state); });
    // Only success is asserted, not the counts: which desktop wins which row depends on timing.
    ASSERT_TRUE(one.get());
    ASSERT_TRUE(two.get());
    // the one that lost a row links it and takes it in a later round
    ASSERT_TRUE(round(second.state));
    ASSERT_TRUE(round());
    // Two files on two desktops make four local rows but must share two server rows, with one
    // analysis per file.
    EXPECT_EQ(world.gw.rows("email_attachments").size(), 2u);
    EXPECT_EQ(analyses(), 2u);
    for (const auto* s : {&world.state, &second.state})
        for (const char* id : {"e-1-0", "e-1-1"}) {
            const auto k = kept(id, s);
            EXPECT_EQ(k.processed, 1) << id;
            EXPECT_TRUE(k.server_id) << id;
        }
}

TEST_F(Round, ARowLeftProcessingIsTakenOverAfterSixHundredSeconds) {
    email("e-1", {{"a.txt", "text/plain", "甲"}});
    // another desktop registered the row and stopped mid-analysis
    const auto now = system_clock::now();
    // The hash is that of the local file's content, so the round recognises the seeded row as the
    // same attachment and links to it instead of registering another.
    world.gw.seed("email_attachments",
                  {{{"id", "s-1"}, {"organization_id", kOrg}, {"team_id", kTeam}, {"email_message_id", "e-1"},
                    {"filename", "a.txt"}, {"content_hash", fingerprint("甲")}, {"extraction_status", "processing"},
                    {"analysis_status", "processing"}, {"processing_attempts", 1},
                    {"updated_at", core::util::iso_millis(now)}}});
    // One second either side of the limit, with a fixed clock, so neither the test's running time
    // nor the milliseconds rounded off updated_at can tip the result. The passes share state: the
    // first links the row but leaves it unprocessed, and the second takes it.
    for (const auto& [after, taken] : {std::pair{599, false}, std::pair{601, true}}) {
        SCOPED_TRACE(after);
        ASSERT_EQ(round(world.state, [&, after = after] { return now + std::chrono::seconds(after); }).value(), taken ? 1u : 0u);
        EXPECT_EQ(kept("e-1-0").server_id, "s-1");
        EXPECT_EQ(kept("e-1-0").processed, taken ? 1 : 0);
    }
    // From the seeded 1 to 2: taking the row over counts as an attempt, while the pass at 599
    // seconds, which left it alone, does not.
    EXPECT_EQ(row("e-1", "a.txt")["processing_attempts"], 2);
    EXPECT_EQ(row("e-1", "a.txt")["analysis_status"], "completed");
}

TEST_F(Round, AnAttachmentFinishedAfterScreeningRequeuesItOnce) {
    email("e-1", {{"a.txt", "text/plain", "甲"}});
    // Makes the mail look already screened by the AI, with no rescreens so far; that is the state
    // in which a late attachment has to queue it again.
    world.gw.update("email_messages", [](auto& rows) {
        for (auto& r : rows) {
            r["processing_status"] = "completed";
            r["state_actor_type"] = "ai";
            r["ai_processed_at"] = "2025-03-01T10:00:00.000Z";
            r["ai_attachment_rescreens"] = 0;
        }
    });
    screening::testing::Desktop second(world);
    email("e-1", {{"a.txt", "text/plain", "甲"}}, {}, &second.state);
    ASSERT_EQ(round().value(), 1u);
    ASSERT_TRUE(round(second.state));
    // The second desktop's round also settles its own copy of the file, yet the counter stays at
    // 1, so the mail is not screened again once per desktop.
    EXPECT_EQ(world.email("e-1")["ai_attachment_rescreens"], 1);
    EXPECT_EQ(world.job("e-1")["status"], "pending");
}

// With the mail gone from the server there is no row to share, so the local files are marked
// processed without being read into anything. Otherwise every later round would find them as
// candidates again.
TEST_F(Round, AnEmailGoneFromTheServerEndsItsLocalWork) {
    email("e-1", {{"a.txt", "text/plain", "甲"}, {"b.txt", "text/plain", "乙"}});
    world.gw.update("email_messages", [](auto& rows) { rows.clear(); });
    EXPECT_EQ(round().value(), 0u);
    EXPECT_EQ(kept("e-1-0").processed, 1);
    EXPECT_EQ(kept("e-1-1").processed, 1);
    EXPECT_TRUE(world.gw.rows("email_attachments").empty());
}

TEST_F(Round, ASpaceSwitchMidRoundWritesNothingMore) {
    email("e-1", {{"a.txt", "text/plain", "甲"}});
    email("e-2", {{"b.txt", "text/plain", "乙"}});
    // The delay holds the first analysis open long enough for the fence to be raised while it is
    // still waiting for its answer.
    standin.attachment_analysis.apply({.delay = std::chrono::milliseconds(400)});
    auto bound = mail::sync::bind(world.state);
    ASSERT_TRUE(bound);
    auto running = std::async(std::launch::async, [&] { return run_round(world.state, *bound, {kMailbox}); });
    while (analyses() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Makes the binding taken above stale while the round is still using it, as a switch of space
    // would.
    mail::sync::raise_fence();
    const auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, mail::sync::kStale);
    // the analysis that was under way stored nothing; the other e-mail was never started
    EXPECT_EQ(row("e-2", "b.txt")["analysis_status"], "processing");
    EXPECT_EQ(kept("e-2-0").processed, 0);
    EXPECT_TRUE(row("e-1", "a.txt").is_null());
    EXPECT_EQ(kept("e-1-0").server_id, std::nullopt);
}

TEST_F(Round, TheStepIsGatedAndLogsItsCount) {
    email("e-1", {{"a.txt", "text/plain", "甲"}});
    // Searches start from this offset, so lines logged earlier in the same process cannot satisfy
    // or spoil the checks.
    const auto logged = testsupport::log_text().size();
    const auto attachment_reads = [&] {
        std::size_t n = 0;
        for (const auto& r : world.gw.log()) n += r.path.find("email_") != std::string::npos;
        return n;
    };
    // Neither an empty mailbox list nor a state without a gateway may cause a request or a log
    // line. The gateway is dropped from a clone, because the last call needs it in world.state.
    run(world.state, {});
    auto no_gateway = world.state.clone();
    no_gateway.gateway.reset();
    run(no_gateway, {kMailbox});
    EXPECT_EQ(attachment_reads(), 0u);
    EXPECT_EQ(testsupport::log_text().find("[附件]", logged), std::string::npos);
    run(world.state, {kMailbox});
    EXPECT_NE(testsupport::log_text().find("[附件] 读完 1 个附件", logged), std::string::npos);
}

}  // namespace round_test
}  // namespace tidepost::attachments
