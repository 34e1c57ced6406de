// The real program, headless, against the gateway stand-in program: a
// handling action and its undo through the local API, and a restore from
// the trash that moves the e-mail through the state machine.
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace ts = tidepost::testsupport;
using nlohmann::json;

namespace {

// Writes a seed file, starts the gateway process on it and hands the first line the gateway prints
// to the program under test. After the sign-in, requests go through the program's HTTP client and
// the JSON answers are compared. The steps share one program and one gateway, so their order
// counts: the undo needs the no_action before it.
const std::string kTeam = "33333333-3333-4333-8333-333333333333";
const std::string kOpen = "4c5d6e7f-0000-4000-8000-0123456789ab";
const std::string kTrashed = "5c5d6e7f-0000-4000-8000-0123456789ab";

json seed() {
    json team = {{"id", kTeam}, {"organizationId", "org-1"}, {"name", "Sales"}, {"teamType", "general"}, {"chainRole", "team_admin"}};
    // The shared columns come first and extra is merged over them, so a caller can add a column or
    // replace a default.
    auto email = [](const std::string& id, json extra) {
        json r = {{"id", id}, {"organization_id", "org-1"}, {"team_id", kTeam}, {"ai_labels", json::array()}, {"subject", "s"}};
        r.update(extra);
        return r;
    };
    return {{"accounts", {{{"email", "admin@example.com"}, {"profileId", "p-admin"}, {"name", "Admin"}, {"code", "123456"}, {"teams", {team}}}}},
            {"tables",
             {{"email_messages",
               {email(kOpen, {{"handling_state", "open"}}),
                email(kTrashed, {{"handling_state", "triaging"}, {"deleted_at", "2026-01-01T00:00:00.000Z"}, {"purged_at", nullptr}})}}}}};
}

TEST(HandlingProgram, StateUndoAndARestoreThatMoves) {
    ts::TempDir data{"handling-program"};
    ts::write_file(data.path() / "seed.json", seed().dump());
    // Locals are destroyed in reverse order: the program goes before the gateway it talks to, and
    // the directory with the output files goes last.
    ts::Stopped gateway{ts::Process::spawn(
        {(ts::program_path().parent_path() / "gateway_standin").string(), "--seed", (data.path() / "seed.json").string()},
        {{}, data.path() / "gateway.out", data.path() / "gateway.err"})};
    ts::HeadlessProgram program(data.path() / "home", ts::first_line(data.path() / "gateway.out"));
    ASSERT_EQ(ts::sign_in(program, "admin@example.com"), 200);
    auto c = program.client();
    auto shell = c.Get("/api/desktop/shell");
    ASSERT_TRUE(shell);
    ASSERT_EQ(shell->status, 200) << shell->body;
    // No answer at all throws and ends the test. A body that is not JSON becomes a discarded value
    // instead of throwing, so the status check after the call can still report it.
    auto post = [&](const std::string& path, const json& body) {
        auto r = c.Post(path, body.dump(), "application/json");
        if (!r) throw std::runtime_error("no answer to " + path);
        return std::pair{r->status, json::parse(r->body, nullptr, false)};
    };

    const auto state_path = "/api/emails/" + kOpen + "/state";
    auto [status, done] = post(state_path, {{"action", "no_action"}});
    ASSERT_EQ(status, 200) << done.dump();
    EXPECT_EQ(done, (json{{"alertId", nullptr}, {"emailId", kOpen}, {"notice", "已确认无需处理"}, {"state", "no_action"}, {"success", true}}));
    auto [undo_status, undone] = post(state_path, {{"action", "undo_no_action"}});
    ASSERT_EQ(undo_status, 200) << undone.dump();
    EXPECT_EQ(undone["state"], "open");
    EXPECT_EQ(undone["notice"], "已撤销，回到“待办”");
    EXPECT_EQ(undone["success"], true);
    EXPECT_TRUE(undone["alertId"].is_null());

    // This e-mail was seeded in triaging with deleted_at set; one call both restores it and moves
    // it to done, hence moved and state in the answer.
    auto [restore_status, restored] = post("/api/emails/" + kTrashed + "/restore", {{"moveTo", "done"}});
    ASSERT_EQ(restore_status, 200) << restored.dump();
    EXPECT_EQ(restored, (json{{"moved", true}, {"notice", "邮件已恢复，已标为已完成"}, {"state", "done"}, {"success", true}}));
    // An unknown scope is refused with 400 and does not fall back to the single e-mail.
    auto [again_status, again] = post(state_path, {{"action", "done"}, {"scope", "all"}});
    EXPECT_EQ(again_status, 400);
    EXPECT_EQ(again["error"], "处理范围只能是整件事或只这一封");
}

}  // namespace
