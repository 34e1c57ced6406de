// The real program, headless, against the gateway stand-in program: curl
// fetches GET /api/inbox/export as a CSV attachment with its Chinese file
// name encoded, and the desktop command "download_api_file" saves the same
// file into the download folder.
#include "support/accounts.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using namespace tidepost;
using nlohmann::json;
namespace ts = tidepost::testsupport;
namespace fs = std::filesystem;

namespace {

// Both mails are seeded under this team id, and the account that signs in below has to see that
// team for the export to list them.
const std::string kPersonal = ts::kPersonalA;

// Binary mode keeps the byte order mark and CRLF line ends intact for exact comparison. A file
// that cannot be opened gives an empty string, so the comparison fails instead of throwing.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets no handling state, which is why the status cell in the expected file reads "待判定".
json mail(const std::string& id, const std::string& subject, const std::string& at) {
    return {{"id", id}, {"organization_id", "org-a"}, {"team_id", kPersonal}, {"subject", subject},
            {"sender_name", "王五"}, {"sender_address", "w@x.cn"}, {"received_at", at}, {"ai_labels", json::array()}};
}

TEST(InboxExportProgram, CurlGetsTheFileAndTheCommandSavesIt) {
    ts::TempDir dir("export-program");
    // The organization's zone turns 02:30 UTC into 10:30 in the file. One subject has a comma and
    // needs quotes; the other starts with "=" and gets an apostrophe.
    ts::GatewayProgram gateway(dir.path() / "gateway",
                               {{"organizations", {{{"id", "org-a"}, {"timezone", "Asia/Shanghai"}}}},
                                {"email_messages", {mail("00000000-0000-4000-8000-000000000001", "报价, 第二版", "2024-03-10T02:30:00Z"),
                                                    mail("00000000-0000-4000-8000-000000000002", "=1+1", "2024-03-11T02:30:00Z")}}});
    const fs::path home = dir.path() / "home";
    // Created before the program starts, as the folder the desktop command is expected to save
    // into.
    fs::create_directories(home / "Downloads");
    ts::HeadlessProgram program(home, gateway.url());
    ASSERT_EQ(ts::sign_in(program, "alice@example.com"), 200);

    const std::string url = "http://127.0.0.1:" + std::to_string(program.port()) + "/api/inbox/export?tab=all";
    // Headers and body go to separate files so the body can be compared byte for byte. With -sS
    // curl prints no progress but still reports errors, which the next check shows.
    auto curl = ts::Process::spawn({"/usr/bin/curl", "-sS", "-D", (dir.path() / "headers").string(), "-o",
                                    (dir.path() / "body").string(), url},
                                   {{}, dir.path() / "curl.out", dir.path() / "curl.err"});
    ASSERT_EQ(curl.wait_for(std::chrono::seconds(60)), 0) << slurp(dir.path() / "curl.err");
    const std::string headers = slurp(dir.path() / "headers");
    EXPECT_NE(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
    EXPECT_NE(headers.find("text/csv; charset=utf-8\r\n"), std::string::npos) << headers;
    // The plain name has one underscore for each of the five Chinese characters. The match ends at
    // the dash because the time that follows depends on the clock.
    EXPECT_NE(headers.find("attachment; filename=\"_____-"), std::string::npos) << headers;
    // The same five characters as percent-encoded UTF-8, three bytes each.
    EXPECT_NE(headers.find("filename*=UTF-8''%E6%94%B6%E4%BB%B6%E7%AE%B1%E5%AF%BC%E5%87%BA-"), std::string::npos) << headers;
    // Newest mail first. Seven empty cells follow the status, making eleven per line.
    const std::string expected =
        "\xEF\xBB\xBF收到时间,发件人,主题,状态,编号,流程,负责人,级别,截止,关闭时间,最后处理说明\r\n"
        "2024-03-11 10:30,王五 <w@x.cn>,'=1+1,待判定,,,,,,,\r\n"
        "2024-03-10 10:30,王五 <w@x.cn>,\"报价, 第二版\",待判定,,,,,,,\r\n";
    EXPECT_EQ(slurp(dir.path() / "body"), expected);

    auto c = program.client();
    auto saved = c.Post("/__desktop/command/download_api_file", json{{"path", "/api/inbox/export?tab=all"}}.dump(),
                        "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;
    // The command answers with the saved file's path as a JSON string.
    const fs::path path = json::parse(saved->body).get<std::string>();
    EXPECT_EQ(path.parent_path(), home / "Downloads");
    EXPECT_TRUE(path.filename().string().starts_with("收件箱导出-")) << path;
    EXPECT_EQ(path.extension(), ".csv");
    EXPECT_EQ(slurp(path), expected);
}

}  // namespace
