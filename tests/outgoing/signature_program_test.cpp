// The real program, headless, against the gateway stand-in program: an
// administrator uploads a PNG carrying Exif data and saves HTML that shows
// it, reads it back, and sees the mailbox list say it has a signature; a
// mail image pointing at the program's own address is refused by the image
// proxy without connecting.
#include "support/accounts.hpp"
#include "support/images.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using nlohmann::json;
namespace ts = tidepost::testsupport;

namespace {

// Runs the real program against a gateway seeded with one connected mailbox and checks the
// signature path over HTTP. The steps feed one another: the uploaded image's id goes into the
// saved HTML, the read must return that HTML cleaned, and the mailbox list must then report a
// signature. The last step asks the image proxy for the program's own address and looks in the log
// for the reason it was refused.
const std::string kMailbox = "11111111-0000-4000-8000-00000000000a";

// Joins the regular files directly inside the folder, in whatever order the directory yields them,
// so the result suits a substring search but not a check on order. A missing folder gives an empty
// string.
std::string day_logs(const std::filesystem::path& folder) {
    std::string all;
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& f : std::filesystem::directory_iterator(folder)) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        all += s.str();
    }
    return all;
}

TEST(SignatureProgram, UploadSaveReadAndTheListAgree) {
    ts::TempDir dir("signature-program");
    ts::GatewayProgram gateway(dir.path() / "gateway",
                               json{{"mailbox_connections",
                                 {{{"id", kMailbox}, {"organization_id", "org-a"}, {"team_id", ts::kPersonalA}, {"provider", "imap"},
                                   {"email", "sales@example.com"}, {"status", "connected"},
                                   {"settings", {{"host", "imap.example.com"}, {"port", 993}}}}}}});
    // The gateway comes first because its URL is needed here. Locals are destroyed in reverse, so
    // the program goes before the gateway and the folder they both use.
    ts::HeadlessProgram program(dir.path() / "home", gateway.url());
    ASSERT_EQ(ts::sign_in(program, "alice@example.com"), 200);
    auto c = program.client();

    const std::string png = ts::png_with_exif(64, 32);
    httplib::MultipartFormDataItems form = {{"image", png, "signature.png", "image/png"}, {"keep", "[]", "", ""}};
    auto uploaded = c.Post("/api/mailboxes/" + kMailbox + "/signature/images", form);
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->status, 200) << uploaded->body;
    const auto image = json::parse(uploaded->body)["image"];
    const std::string id = image["id"];
    // The reported size is the upload's less exactly the Exif chunk.
    EXPECT_EQ(image["size"], png.size() - ts::kExifChunk.size());

    auto saved = c.Put("/api/mailboxes/" + kMailbox + "/signature",
                       json{{"html", "<p>Alice</p><img src=\"sig-image:" + id + "\" onerror=\"x()\">"}}.dump(), "application/json");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200) << saved->body;

    auto read = c.Get("/api/mailboxes/" + kMailbox + "/signature");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->status, 200) << read->body;
    const auto view = json::parse(read->body);
    // The onerror handler is gone, an empty alt is added, and the display size is half the PNG's
    // pixels: 64 by 32 becomes 32 by 16.
    EXPECT_EQ(view["html"], "<p>Alice</p><img src=\"sig-image:" + id + "\" alt=\"\" width=\"32\" height=\"16\">");
    EXPECT_EQ(view["isSet"], true);
    EXPECT_EQ(view["canEdit"], true);
    ASSERT_EQ(view["images"].size(), 1u);
    EXPECT_EQ(view["images"][0]["id"], id);

    auto list = c.Get("/api/mailboxes");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200) << list->body;
    const auto mailboxes = json::parse(list->body)["mailboxes"];
    ASSERT_EQ(mailboxes.size(), 1u);
    EXPECT_EQ(mailboxes[0]["has_signature"], true);

    // a mail's image pointing at the program itself: refused before any connection
    const std::string own = "http://127.0.0.1:" + std::to_string(program.port()) + "/api/mailboxes";
    auto image_answer = c.Get("/tidepost-img/?u=" + httplib::detail::encode_query_param(own));
    ASSERT_TRUE(image_answer);
    EXPECT_EQ(image_answer->status, 502);
    EXPECT_EQ(image_answer->get_header_value("X-Content-Type-Options"), "nosniff");
    // A 502 could also follow a failed fetch; this log text shows that the local address itself
    // was the reason.
    EXPECT_NE(day_logs(program.data_dir() / "logs").find("[IMAGE] 取 127.0.0.1 的邮件图片失败：127.0.0.1 指向本机或内网地址"),
              std::string::npos);
}

}  // namespace
