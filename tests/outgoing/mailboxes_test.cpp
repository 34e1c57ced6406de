// The signature routes of a mailbox on the gateway stand-in: who may read
// and change, how the save body and its lengths are checked, a save that
// changes nothing writes nothing, the image upload and its keep list, and
// how server failures are told.
#include "outgoing/mailboxes.hpp"

#include "core/util.hpp"
#include "mail/wire/signature.hpp"
#include "support/gateway.hpp"
#include "support/gateway_mailboxes.hpp"
#include "support/images.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

namespace tidepost::outgoing::mailboxes {
namespace {

using nlohmann::json;
using testsupport::MailboxWorkflows;

const std::string kMailbox = "11111111-0000-4000-8000-000000000001";
const std::string kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Builds a form body by hand around the fixed boundary XyZ, which must match the one upload() puts
// in the content type. A blank line ends the headers of each part. With no texts and no image,
// just the closing delimiter is left, which is a form without parts.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& texts, const std::optional<std::string>& image) {
    std::string body;
    for (const auto& [name, value] : texts)
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    if (image)
        body += "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"signature.png\"\r\nContent-Type: image/png\r\n\r\n" +
                *image + "\r\n";
    return body + "--XyZ--\r\n";
}

class SignatureRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::sign_in_to(world, space);
        workflows.add({{"id", kMailbox}, {"team_id", space.team_id}, {"email", "Sales@Example.test "}, {"status", "connected"},
                       {"settings", MailboxWorkflows::settings("imap.example.test", 993)}},
                      "pw");
    }
    api::http::Req put(std::string body) {
        api::http::Req r;
        r.method = "PUT";
        r.body = std::move(body);
        return r;
    }
    api::http::Req upload(const std::vector<std::pair<std::string, std::string>>& texts, const std::optional<std::string>& image) {
        api::http::Req r;
        r.method = "POST";
        r.content_type = "multipart/form-data; boundary=XyZ";
        r.body = multipart(texts, image);
        return r;
    }
    // Records a failure and returns null JSON instead of throwing, so the log shows the status and
    // message of an unexpected refusal ahead of the comparisons that fail after it.
    json ok(const api::http::Result& r) {
        if (!r) {
            ADD_FAILURE() << r.error().status << " " << r.error().message;
            return json();
        }
        return r->as_json()->value;
    }
    // Joins status and message into one string, so a single comparison checks both, and an
    // unexpected success reads "accepted".
    std::string refusal(const api::http::Result& r) {
        return r ? std::string("accepted") : std::to_string(r.error().status) + " " + r.error().message;
    }
    // The row carries the cleaned form of the address, not the spelling in the mailbox record,
    // because that is the form the routes look it up by.
    void seed(std::string html, const std::vector<mail::wire::signature::StoredImage>& images) {
        gateway.seed("mailbox_signatures", {{{"id", "sig-row"}, {"organization_id", space.organization_id},
                                             {"mailbox_email", "sales@example.test"}, {"html", std::move(html)},
                                             {"images", mail::wire::signature::images_json(images)},
                                             {"updated_at", "2024-01-01T00:00:00.000Z"}, {"deleted_at", nullptr}}});
    }
    // Counts every logged request that is not a GET, so tests clear the log first to leave out
    // what their own setup sent.
    std::size_t writes() {
        std::size_t n = 0;
        for (const auto& l : gateway.log())
            if (l.method != "GET") ++n;
        return n;
    }
    std::vector<json> rows() { return gateway.rows("mailbox_signatures"); }

    // Members are built in the order they are declared: gateway and state refer into world, and
    // workflows takes gateway and space, so world must stay first and workflows below both.
    testsupport::SignedInWorld world;
    testsupport::Gateway& gateway = world.gw;
    testsupport::SpaceSpec space;
    MailboxWorkflows workflows{gateway, space.organization_id, "personal-unused"};
    core::state::AppState& state = world.state;
    // The numbers are the byte size, width and height. The sizes fit the base64 text: eight
    // characters with two of padding hold 4 bytes, and four without padding hold 3.
    const mail::wire::signature::StoredImage one{kId1, "image/png", "iVBORw==", 4, 300, 100};
    const mail::wire::signature::StoredImage two{kId2, "image/jpeg", "/9j/", 3, 40, 40};
};

TEST_F(SignatureRoutes, MembersReadButChangeNothing) {
    // SetUp has already signed in with the default role, so the changed one takes effect only by
    // entering the space again.
    space.role = "member";
    testsupport::enter(state, space);
    auto view = ok(signature(state, kMailbox));
    EXPECT_EQ(view, (json{{"email", "sales@example.test"}, {"html", ""}, {"images", json::array()}, {"isSet", false},
                          {"updatedAt", nullptr}, {"canEdit", false}}));
    gateway.clear_log();
    // Neither body here could be accepted from an administrator either. Getting 403 and not 400
    // shows that the role is checked before the body is read.
    EXPECT_EQ(refusal(save_signature(state, kMailbox, put("not json"))), "403 只有邮箱管理员可以修改签名");
    EXPECT_EQ(refusal(upload_signature_image(state, kMailbox, upload({}, std::nullopt))), "403 只有邮箱管理员可以修改签名");
    EXPECT_EQ(writes(), 0u);
}

TEST_F(SignatureRoutes, SaveBodiesAndLengths) {
    // The body must be an object with exactly one "html" that is a string. A repeated key is
    // refused too, instead of one of the two values silently winning.
    for (const std::string bad : {"", "{}", R"({"html":null})", R"({"html":5})", R"({"html":"a","html":"b"})", "[]", "x"})
        EXPECT_EQ(refusal(save_signature(state, kMailbox, put(bad))), "400 签名内容格式不对") << bad;

    // Each step adds one character of three UTF-8 bytes, so a limit that counted bytes would trip
    // at a third of the length.
    auto cjk = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "签";
        return s;
    };
    // 100,000 characters (300,000 bytes) pass; what counts next is the cleaned length
    const std::string hidden = "<!--" + cjk(100'000 - 7) + "-->";
    EXPECT_EQ(refusal(save_signature(state, kMailbox, put(json{{"html", hidden}}.dump()))), "accepted");
    // One character more, 100,001, is refused by the raw length, although a single "x" would
    // remain after cleaning.
    EXPECT_EQ(refusal(save_signature(state, kMailbox, put(json{{"html", hidden + "x"}}.dump()))), "400 签名太长了，请删减一些内容");
    // Only 20,008 characters with the tags, far below the raw limit, so this refusal must come
    // from the cleaned length.
    EXPECT_EQ(refusal(save_signature(state, kMailbox, put(json{{"html", "<p>" + cjk(20'001) + "</p>"}}.dump()))),
              "400 签名太长了，请删减一些内容");
    EXPECT_EQ(refusal(save_signature(state, "not-a-uuid", put(R"({"html":""})"))), "404 邮箱不存在或无权操作");
    EXPECT_EQ(refusal(signature(state, "not-a-uuid")), "404 邮箱不存在或无权访问");

    // An unknown key is ignored, and saving empty HTML counts as having no signature.
    auto empty = ok(save_signature(state, kMailbox, put(R"({"html":"","other":1})")));
    EXPECT_EQ(empty["isSet"], false);
    EXPECT_EQ(empty["canEdit"], true);
}

TEST_F(SignatureRoutes, SaveCleansKeepsReferencedImagesAndAudits) {
    seed("<p>Old</p>", {one, two});
    // The first raw string needs the "~" delimiter because the onclick value contains a
    // parenthesis followed by a quote, which would end a plain one.
    const std::string html = R"~(<p onclick="x()">Ann</p><img src="sig-image:)~" + kId2 + R"("><img src="https://x.test/a.png">)";
    auto view = ok(save_signature(state, kMailbox, put(json{{"html", html}}.dump())));
    // The script attribute and the remote image are gone. The stored image is 40 by 40 pixels and
    // is written out at 20 by 20, with an empty alt added.
    EXPECT_EQ(view["html"], R"(<p>Ann</p><img src="sig-image:)" + kId2 + R"(" alt="" width="20" height="20">)");
    // Two images were seeded, but the HTML refers to kId2 alone, so kId1 is dropped by the save.
    ASSERT_EQ(view["images"].size(), 1u);
    EXPECT_EQ(view["images"][0]["id"], kId2);
    EXPECT_EQ(view["isSet"], true);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0]["html"], view["html"]);

    auto audits = gateway.rows("audit_logs");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0]["action"], "mailbox.signature_update");
    EXPECT_EQ(audits[0]["resource_type"], "mailbox_connection");
    EXPECT_EQ(audits[0]["resource_id"], kMailbox);
    // The audit holds the signature as plain text before and after, without markup, and the number
    // of images left, here 1.
    EXPECT_EQ(audits[0]["changes"],
              (json{{"mailbox_email", "sales@example.test"}, {"before", "Old"}, {"after", "Ann"}, {"images", 1}}));

    // the same again: nothing written, no audit
    gateway.clear_log();
    // The uncleaned input is sent again, so the comparison with the stored row has to be made
    // after cleaning; otherwise the onclick would look like a change.
    auto same = ok(save_signature(state, kMailbox, put(json{{"html", html}}.dump())));
    EXPECT_EQ(same, view);
    EXPECT_EQ(writes(), 0u);
    EXPECT_EQ(gateway.rows("audit_logs").size(), 1u);

    // without references every image goes
    EXPECT_EQ(ok(save_signature(state, kMailbox, put(R"({"html":"<p>Ann</p>"})")))["images"], json::array());
    EXPECT_EQ(gateway.rows("audit_logs").back()["changes"]["images"], 0);
}

TEST_F(SignatureRoutes, UploadKeepsOnlyTheNamedImages) {
    seed("<p>Ann</p>", {one, two});
    // The keep list is a JSON array sent as a text field, and the spaces around it are tolerated.
    // It names kId2, so kId1 goes and the new image is added behind the kept one. The stored HTML
    // refers to neither: an upload goes by this list, not by the saved references.
    auto added = ok(upload_signature_image(state, kMailbox, upload({{"keep", " [\"" + kId2 + "\"] "}}, testsupport::png_with_exif(40, 20))));
    const auto& image = added["image"];
    EXPECT_TRUE(core::util::is_uuid(image["id"].get<std::string>()));
    EXPECT_EQ(image["width"], 40);
    EXPECT_EQ(image["height"], 20);
    auto stored = mail::wire::signature::read_images(rows()[0]["images"]);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].id, kId2);
    EXPECT_EQ((*stored)[1].id, image["id"]);
    EXPECT_EQ(rows()[0]["html"], "<p>Ann</p>");
    // rebuilt without the Exif chunk
    EXPECT_EQ((*stored)[1].size, testsupport::png_with_exif(40, 20).size() - testsupport::kExifChunk.size());

    // without "keep" only the new image stays
    ok(upload_signature_image(state, kMailbox, upload({}, testsupport::png_with_exif(40, 20))));
    EXPECT_EQ(mail::wire::signature::read_images(rows()[0]["images"])->size(), 1u);
    // Two uploads changed the row, yet no audit was written; that belongs to saving the signature.
    EXPECT_TRUE(gateway.rows("audit_logs").empty());
}

TEST_F(SignatureRoutes, UploadRefusals) {
    EXPECT_EQ(refusal(upload_signature_image(state, kMailbox, upload({{"keep", "[]"}}, std::nullopt))), "400 没有收到图片，请重新选择");
    // 5 MB means 5 * 1,048,576 = 5,242,880 bytes. One byte more fails on size, while exactly that
    // many pass the size check and fail on the next one, since a run of "x" is no image.
    EXPECT_EQ(refusal(upload_signature_image(state, kMailbox, upload({}, std::string(5'242'881, 'x')))), "400 图片不能超过 5MB");
    EXPECT_EQ(refusal(upload_signature_image(state, kMailbox, upload({}, std::string(5'242'880, 'x')))),
              "400 图片无法识别，只支持 PNG、JPG、GIF，请换一张再试");
    // The body is a valid form; without the boundary in the content type its parts cannot be told
    // apart, so the whole request is refused.
    api::http::Req no_boundary = upload({}, testsupport::png_with_exif(40, 20));
    no_boundary.content_type = "multipart/form-data";
    EXPECT_EQ(refusal(upload_signature_image(state, kMailbox, no_boundary)), "400 请求格式不对");
    // a mailbox without a signature gets one with empty HTML and the image
    ok(upload_signature_image(state, kMailbox, upload({}, testsupport::png_with_exif(40, 20))));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0]["html"], "");
}

// A fault on the signature table is set anew before each call. The 5xx codes 502, 500 and 503 all
// reach the user as 502, worded for the step that failed: reading, saving or uploading. A 403
// keeps its status and gets a message about access instead.
TEST_F(SignatureRoutes, ServerFailuresAreToldPerStep) {
    gateway.inject(testsupport::Fault::status(gateway.table_path("mailbox_signatures"), 502, json::object()));
    EXPECT_EQ(refusal(signature(state, kMailbox)), "502 读取签名失败，请稍后再试");
    gateway.inject(testsupport::Fault::status(gateway.table_path("mailbox_signatures"), 500, json::object()));
    EXPECT_EQ(refusal(save_signature(state, kMailbox, put(R"({"html":"x"})"))), "502 保存签名失败，请稍后再试");
    gateway.inject(testsupport::Fault::status(gateway.table_path("mailbox_signatures"), 503, json::object()));
    EXPECT_EQ(refusal(upload_signature_image(state, kMailbox, upload({}, testsupport::png_with_exif(40, 20)))), "502 上传图片失败，请稍后再试");
    gateway.inject(testsupport::Fault::status(gateway.table_path("mailbox_signatures"), 403, json::object()));
    EXPECT_EQ(refusal(signature(state, kMailbox)), "403 没有权限访问这些数据，请重新登录后再试");
}

}  // namespace
}  // namespace tidepost::outgoing::mailboxes
