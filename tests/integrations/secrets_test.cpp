// Webhook addresses, signing secrets and app secrets pass through to the
// server and never come back: not in any answer, not in the day log, not in
// a crash record.
#include "diagnostics/crash.hpp"
#include "core/util.hpp"
#include "integrations/fixture.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tidepost::integrations {
namespace {

using nlohmann::json;

const std::string kHookPath = "hook-path-7d1f0c9b-secret";
const std::string kSigning = "SEC-signing-5e2a8f31";
const std::string kAppSecret = "app-secret-c0ffee-4411";

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Secrets : public Integrations {};

TEST_F(Secrets, NeverComeBack) {
    // https, so the test post is refused by the address guard (a loopback
    // address is no public one), not by its scheme
    const std::string url = "https://127.0.0.1:9/" + kHookPath + "?token=" + kHookPath;
    std::vector<std::pair<int, json>> answers;
    sign_in("owner");
    answers.push_back(call("POST", "alerts/channels", {{"provider", "generic"}, {"name", "ERP"}, {"webhookUrl", url}, {"secret", kSigning}}));
    ASSERT_EQ(answers.back().first, 200) << answers.back().second.dump();
    const std::string id = answers.back().second["id"];
    answers.push_back(call("PUT", "tenant/im-apps", {{"provider", "feishu"}, {"appKey", "cli_1"}, {"appSecret", kAppSecret}}));
    ASSERT_EQ(answers.back().first, 200) << answers.back().second.dump();
    // the server holds them sealed
    const auto stored = gw.rows("mail_alert_group_channels")[0].dump();
    EXPECT_EQ(stored.find(kHookPath), std::string::npos);
    EXPECT_EQ(stored.find(kSigning), std::string::npos);
    ASSERT_TRUE(w.standin.integrations.app_secret(kOrg, "feishu"));
    EXPECT_EQ(w.standin.integrations.app_secret(kOrg, "feishu")->find(kAppSecret), std::string::npos);

    answers.push_back(call("PATCH", "alerts/channels", {{"id", id}, {"webhookUrl", url + "2"}, {"secret", kSigning + "2"}}));
    answers.push_back(call("POST", "alerts/channels", {{"action", "test"}, {"id", id}}));  // 127.0.0.1 is not a configured host
    answers.push_back(call("POST", "tenant/im-apps", {{"action", "test"}, {"provider", "feishu"}}));
    answers.push_back(call("PUT", "tenant/im-apps", {{"provider", "feishu"}, {"appKey", "cli_2"}, {"appSecret", kAppSecret + "2"}}));
    for (const char* path : {"alerts/channels", "alerts/config", "alerts/rules", "alerts/directory", "team-assign-rules", "tenant/im-apps"})
        answers.push_back(call("GET", path));
    answers.push_back(call_raw("POST", "alerts/channels", "{\"webhookUrl\":\"" + url + "\",\"secret\":\"" + kSigning + "\",\"provider\":1"));

    EXPECT_EQ(answers[3].first, 400);
    ASSERT_FALSE(w.standin.integrations.deliveries().empty());
    const auto refused = w.standin.integrations.deliveries()[0];
    EXPECT_FALSE(refused.delivered);
    EXPECT_EQ(refused.error, "127.0.0.1 指向本机或内网地址，不能连接");
    EXPECT_EQ(answers[3].second["error"], "测试消息没送到：127.0.0.1 指向本机或内网地址，不能连接");

    // A crash now keeps the tail of today's log, which holds every request
    // above, in its record.
    const testsupport::TempDir crashes;
    const std::string marker = "secrets test crash " + core::util::new_id();
    diagnostics::crash::save(crashes.path(), "panic", "api-worker", marker, "secrets_test.cpp:1:1", "frame");
    const auto records = diagnostics::crash::pending(crashes.path());
    ASSERT_EQ(records.size(), 1u);
    const auto record = json::parse(read_all(records[0]));
    EXPECT_EQ(record["message"], marker);
    EXPECT_NE(record["log_tail"].get<std::string>().find("[WEBHOOK]"), std::string::npos) << "the record holds the log of the refused post";

    std::vector<std::string> seen;
    for (const auto& [status, body] : answers) seen.push_back(body.dump());
    seen.push_back(testsupport::log_text());
    seen.push_back(read_all(records[0]));
    for (const auto& text : seen)
        for (const auto& secret : {kHookPath, kSigning, kAppSecret}) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text.substr(0, 400);
}

}  // namespace
}  // namespace tidepost::integrations
