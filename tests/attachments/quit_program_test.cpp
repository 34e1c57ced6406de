// The real program, headless, quits while an attachment analysis it
// started is still waiting on the gateway: it ends at once with status 0
// and leaves no crash record.
#include "attachments/mail_with_files.hpp"
#include "core/db.hpp"
#include "core/util.hpp"
#include "support/api_state.hpp"
#include "support/attachment_files.hpp"
#include "support/gateway.hpp"
#include "support/gateway_guidance.hpp"
#include "support/gateway_screening.hpp"
#include "support/program.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace tidepost::attachments {
namespace quit_program_test {

using nlohmann::json;
namespace ts = tidepost::testsupport;

// The ids are shared by both sides: the gateway is seeded with the team, mailbox and mail, and the
// local database gets rows with the same ids before the program starts. The program then signs in,
// is asked to unlock the PDF, and is stopped while the gateway holds the analysis call that
// follows. A differing id on one side would leave the local mail without its counterpart on the
// server.
constexpr const char* kOrg = "org-q";
constexpr const char* kTeam = "7d7d7d7d-0000-4000-8000-000000000001";
constexpr const char* kBox = "7d7d7d7d-0000-4000-8000-0000000000aa";
constexpr const char* kMail = "7d7d7d7d-0000-4000-8000-0000000000e1";

// The program's day log, for a failure's message.
std::string day_log(const std::filesystem::path& data) {
    // With the error code passed in, a missing logs directory gives an empty string instead of an
    // exception, so the helper can't hide the failure it is meant to explain. Several day files
    // are joined in whatever order the directory lists them.
    std::string out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(data / "logs", ec))
        if (f.path().extension() == ".log") {
            std::ifstream in(f.path());
            out.append(std::istreambuf_iterator<char>(in), {});
        }
    return out;
}

TEST(QuitProgram, AHeldAttachmentJobNeitherDelaysNorCrashesTheQuit) {
    // Declared first and so destroyed last, after the program and the gateway that are declared
    // below it.
    ts::TempDir dir{"attachment-quit"};
    ts::Gateway gw;
    ts::StandIn standin{gw};
    ts::serve_screening(gw);
    ts::serve_guidance(gw);
    standin.accounts.add(json{{"email", "sam@example.com"}, {"profileId", "p-sam"}, {"name", "Sam"}, {"code", "123456"},
                              {"teams", {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "组"}, {"chainRole", "team_admin"},
                                          {"tenantRole", "owner"}}}}});
    gw.seed("teams", {{{"id", kTeam}, {"organization_id", kOrg}, {"name", "组"}, {"status", "active"}, {"space_kind", "team"}}});
    standin.mailboxes.add({{"id", kBox}, {"organization_id", kOrg}, {"team_id", kTeam}, {"email", "sam@example.com"},
                           {"status", "connected"}, {"settings", {{"host", "127.0.0.1"}, {"port", 1}, {"secure", true}}}},
                          "pw");
    gw.seed("email_messages", {{{"id", kMail}, {"organization_id", kOrg}, {"team_id", kTeam}, {"mailbox_id", kBox},
                                {"sender_address", "client@customer.example"}, {"subject", "发票"},
                                {"received_at", "2025-03-01T08:00:00.000Z"}}});

    // the message is on this computer already, with its locked PDF
    const auto home = dir.path() / "home";
    // The database has to be created in the directory that the program, given only home, will open
    // as its own data.
    const auto data = home / "share" / "TidePost";
    std::filesystem::create_directories(data);
    {
        // This block ends the state and its connection before the program opens the same database.
        auto state = ts::make_state(data);
        auto conn = state.db.conn();
        // Locked with pw-1 as the user password, so the request below has to bring that password
        // to get at the text.
        const auto pdf = ts::encrypted_pdf(ts::pdf_file({.pages = {"Invoice 1280"}}), "pw-1", "owner");
        const auto raw = ts::mail_with_attachments({{"invoice.pdf", "application/pdf", pdf}});
        const core::db::BlobView blob{reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()};
        ASSERT_TRUE(conn->execute("INSERT INTO mailbox_connections (id, email, status, settings, created_at, updated_at, "
                                  "server_linked, team_id) VALUES (?1, 'sam@example.com', 'connected', '{}', ?2, ?2, 1, ?3)",
                                  kBox, core::util::now_iso(), kTeam));
        ASSERT_TRUE(conn->execute("INSERT INTO email_messages (id, mailbox_id, folder, uid_validity, uid, received_at, "
                                  "created_at, body_text, raw, registered) VALUES (?1, ?2, 'INBOX', 1, 1, "
                                  "'2025-03-01T08:00:00.000Z', '2025-03-01T08:00:00.000Z', '正文', ?3, 1)",
                                  kMail, kBox, blob));
        // The row describes the one file in the stored message: part 0, with the size of the
        // encrypted PDF. Its id, l-1, is what the request below sends.
        ASSERT_TRUE(conn->execute("INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, "
                                  "size_bytes, is_inline, created_at) VALUES ('l-1', ?1, 0, 'invoice.pdf', "
                                  "'application/pdf', ?2, 0, 'x')",
                                  kMail, static_cast<std::int64_t>(pdf.size())));
    }

    ts::HeadlessProgram program(home, gw.origin(), {{"DESKTOP_AI_SCREENING", "off"}});
    ASSERT_EQ(ts::sign_in(program, "sam@example.com"), 200);
    // The hold is set before the password is posted, so the analysis call can't slip through and
    // finish before the quit.
    gw.inject({.path = gw.workflow_path("morvane-attachment-analysis"), .times = 0, .hold = true});
    auto c = program.client();
    auto unlocked = c.Post(fmt::format("/api/emails/{}/attachments", kMail),
                           json({{"attachmentId", "l-1"}, {"password", "pw-1"}}).dump(), "application/json");
    ASSERT_TRUE(unlocked);
    ASSERT_EQ(unlocked->status, 200) << unlocked->body;
    // The unlock request itself returns at once; the analysis runs as a queued job, and that job
    // is what gets held.
    EXPECT_EQ(json::parse(unlocked->body)["queued"], true);
    // Without this wait the program could be stopped before the job had reached the gateway, and
    // the test would pass without a held call.
    ASSERT_TRUE(gw.wait_held(1)) << day_log(data);

    // The call is still held here, so the exit can't have waited for its answer. The release comes
    // only after the status is known.
    EXPECT_EQ(program.stop(), 0);
    const auto crashes = data / "logs" / "crashes";
    // Either state is a pass: the crash directory was never made, or it was made and holds
    // nothing.
    EXPECT_TRUE(!std::filesystem::exists(crashes) || std::filesystem::is_empty(crashes));
    gw.clear_faults();
    gw.release();
}

}  // namespace quit_program_test
}  // namespace tidepost::attachments
