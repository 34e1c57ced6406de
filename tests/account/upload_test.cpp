// Uploads through the gateway stand-in: a signed address for the signed-in
// user, the PUT with the headers it names, and what refuses an upload.
#include "account/upload.hpp"

#include "support/gateway_uploads.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace tidepost;
namespace ts = tidepost::testsupport;

namespace {

struct UploadWorld : ts::SignedInWorld {
    ts::Uploads uploads{gw, [this](const std::string& token) {
                            // The lookup runs at the moment of the check, so a sign-in after
                            // construction counts. Without a live token for this account the check
                            // answers false.
                            auto live = accounts.access_token_of("alice@example.com");
                            return live && *live == token;
                        }};
    UploadWorld() {
        ts::add_cast(accounts);
        uploads.serve_over_https();
        EXPECT_TRUE(account::upload::set_storage_origin(uploads.origin()));
    }
    ~UploadWorld() { account::upload::set_storage_origin("https://storage.googleapis.com"); }
};

}  // namespace

TEST(Upload, TheBundleReachesTheStorageUnderTheSignedAddress) {
    UploadWorld w;
    w.signed_in_as("alice@example.com");
    const std::string bytes(3000, 'z');
    auto object = account::upload::put(w.state, account::upload::Kind::log, bytes);
    ASSERT_TRUE(object) << object.error().text;
    auto stored = w.uploads.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].object, *object);
    EXPECT_TRUE(object->starts_with("logs/"));
    EXPECT_EQ(stored[0].bytes, bytes);
    // One gateway request is expected, and it names the byte count of the bundle: 3000 for the
    // 3000 letters above.
    auto asked = w.gw.log_for(w.gw.workflow_path("desktop-upload-url"));
    ASSERT_EQ(asked.size(), 1u);
    auto body = nlohmann::json::parse(asked[0].body);
    EXPECT_EQ(body["kind"], "log");
    EXPECT_EQ(body["size"], 3000);
}

TEST(Upload, RefusedUploadsSendNothingToTheStorage) {
    UploadWorld w;
    // Signed out: nothing is asked of the storage.
    auto r = account::upload::put(w.state, account::upload::Kind::log, "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().signed_out);

    w.signed_in_as("alice@example.com");
    struct Case {
        const char* name;
        nlohmann::json answer;
        int status;
        std::string text;
    };
    // The first three answers carry status 200 and no error field, so the text ends at the colon.
    // The fourth appends its error value, QUOTA, and leaves the code out.
    const Case cases[] = {
        {"another host", {{"success", true}, {"upload_url", "https://evil.example/upload/x"}}, 200,
         "desktop-upload-url 返回 HTTP 200："},
        {"plain HTTP to the storage host", {{"success", true}, {"upload_url", "http://storage.googleapis.com/x"}}, 200,
         "desktop-upload-url 返回 HTTP 200："},
        {"success not true", {{"success", "yes"}, {"upload_url", w.uploads.origin() + "/upload/x"}}, 200,
         "desktop-upload-url 返回 HTTP 200："},
        {"refused", {{"error", "QUOTA"}, {"code", "X"}}, 429, "desktop-upload-url 返回 HTTP 429：QUOTA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.gw.inject(ts::Fault::status(w.gw.workflow_path("desktop-upload-url"), c.status, c.answer));
        auto refused = account::upload::put(w.state, account::upload::Kind::log, "x");
        ASSERT_FALSE(refused);
        EXPECT_FALSE(refused.error().signed_out);
        EXPECT_EQ(refused.error().text, c.text);
    }
    // One check after the loop covers the signed-out call and the four refusals together.
    EXPECT_TRUE(w.uploads.stored().empty());
}

TEST(Upload, OnlyAnHttpsOriginIsTakenForTheStorage) {
    UploadWorld w;
    // In order: wrong scheme, empty host, a path, user info, an upper-case scheme, a query, a
    // leading blank.
    for (const char* refused : {"http://127.0.0.1:9", "https://", "https://host/path", "https://user@host", "HTTPS://host",
                                "https://host?x", " https://host"})
        EXPECT_FALSE(account::upload::set_storage_origin(refused)) << refused;
    // the origin stays the stand-in's: an upload still goes through
    w.signed_in_as("alice@example.com");
    auto stored = account::upload::put(w.state, account::upload::Kind::log, "x");
    EXPECT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(w.uploads.stored().size(), 1u);
}
