// The server signature of a mailbox address: reads and writes through the
// gateway stand-in (the normalised address, the lenient row reader, the
// insert that loses a race and ends as an update), the carry-over of a
// signature kept only on this computer, and the signature a message takes.
#include "mail/mailbox_access.hpp"

#include "core/util.hpp"
#include "support/gateway.hpp"
#include "support/gateway_mailboxes.hpp"
#include "support/logs.hpp"
#include "support/mail_space.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tidepost::mail::mailbox_access {
namespace {

using nlohmann::json;
using wire::signature::StoredImage;

// Images and `sig-image:` references in the HTML share this id. Cleaning keeps an image tag only
// when its id is among the row's readable images, so the two have to match.
const std::string kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";

class SignatureStorage : public ::testing::Test {
protected:
    void SetUp() override { testsupport::sign_in_to(world, space); }

    // Throws instead of asserting, because a gtest ASSERT can only return from a void function;
    // the exception still fails the test.
    account::remote::Remote remote() {
        auto r = account::remote::connect(state);
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }
    // Soft-deleted rows are included, so a count here is of everything in the table, not just live
    // signatures.
    std::vector<json> rows() { return gateway.rows("mailbox_signatures"); }
    // Writes straight into the gateway's table, past `store_signature`. The address is therefore
    // not normalised: pass it trimmed and in lower case, or lookups will miss it. A null
    // `deleted_at` makes a live row.
    void seed(std::string email, json html, json images, json deleted_at = nullptr) {
        gateway.seed("mailbox_signatures", {{{"id", core::util::new_id()}, {"organization_id", space.organization_id},
                                             {"mailbox_email", std::move(email)}, {"html", std::move(html)},
                                             {"images", std::move(images)}, {"updated_at", "2024-01-01T00:00:00.000Z"},
                                             {"deleted_at", std::move(deleted_at)}}});
    }
    void local_signature(const std::string& email, const std::string& html, const std::string& images) {
        auto conn = state.db.conn();
        ASSERT_TRUE(conn->execute("INSERT INTO mail_signatures (email, html, images, updated_at) VALUES (?1, ?2, ?3, '2024')",
                                  email, html, images));
    }
    // Gives -1 when the query fails, so a broken read cannot pass for the empty table that
    // `CarryOver` expects.
    std::int64_t local_rows() {
        auto conn = state.db.conn();
        auto n = conn->scalar("SELECT COUNT(*) FROM mail_signatures");
        return n && *n ? **n : -1;
    }
    LocalMailbox local(const std::string& email) { return LocalMailbox{"m-1", email, space.team_id, json(), true}; }

    // `gateway` and `state` below are references into this object, so it has to stay declared
    // before them.
    testsupport::SignedInWorld world;
    testsupport::Gateway& gateway = world.gw;
    testsupport::SpaceSpec space;
    core::state::AppState& state = world.state;
    // The 300 by 100 size comes out as width 150 and height 50 in the cleaned tag, half of each.
    const StoredImage image{kId1, "image/png", "iVBORw==", 4, 300, 100};
};

TEST_F(SignatureStorage, OneRowPerNormalisedAddress) {
    auto stored = store_signature(remote(), "  Sales@Example.TEST ", "<p>Hi</p>", {image});
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->html, "<p>Hi</p>");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0]["mailbox_email"], "sales@example.test");
    EXPECT_EQ(rows()[0]["organization_id"], space.organization_id);
    EXPECT_EQ(rows()[0]["updated_by"], "profile-ann");
    EXPECT_EQ(rows()[0]["images"], wire::signature::images_json({image}));

    // The second write spells the address differently from the first yet must hit the same row,
    // and its empty image list replaces the stored image instead of leaving it.
    auto again = store_signature(remote(), "sales@example.test", "<p>Bye</p>", {});
    ASSERT_TRUE(again);
    ASSERT_EQ(rows().size(), 1u);
    auto loaded = load_signature(remote(), "SALES@example.test");
    // Two layers: the outer one is empty when the read failed, the inner one when there is no live
    // row.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->row.html, "<p>Bye</p>");
    EXPECT_TRUE((*loaded)->row.images.empty());
}

TEST_F(SignatureStorage, RowsReadLenientlyAndCleaned) {
    const json list = wire::signature::images_json({image});
    struct Case {
        json images;
        std::size_t count;
    };
    // The image list is accepted as an array or as a string holding that array. Broken text, an
    // object, null and an entry with nothing but an id each give no images, without failing the
    // row.
    for (const auto& c : std::vector<Case>{{list, 1}, {list.dump(), 1}, {"not json", 0}, {json::object(), 0}, {nullptr, 0},
                                           {json::array({{{"id", kId1}}}), 0}}) {
        // A numeric `updated_at` reads as an empty string, and the script goes in every case.
        auto s = signature_of({{"id", "r"}, {"html", "<p>x</p><script>y()</script><img src=\"sig-image:" + kId1 + "\">"},
                               {"images", c.images}, {"updated_at", 5}});
        SCOPED_TRACE(c.images.dump());
        EXPECT_EQ(s.row.images.size(), c.count);
        EXPECT_EQ(s.row.updated_at, "");
        // Without a readable image the tag referring to it is removed too, so no dangling
        // reference remains.
        EXPECT_EQ(s.row.html, c.count ? "<p>x</p><img src=\"sig-image:" + kId1 + R"(" alt="" width="150" height="50">)"
                                      : "<p>x</p>");
    }
}

TEST_F(SignatureStorage, OnlyDeletedRowsCountAsNone) {
    seed("sales@example.test", "<p>old</p>", json::array(), "2024-02-01T00:00:00.000Z");
    auto loaded = load_signature(remote(), "sales@example.test");
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(*loaded);
    ASSERT_TRUE(store_signature(remote(), "sales@example.test", "<p>new</p>", {}));
    // Storing adds a fresh row beside the deleted one; it neither revives nor overwrites it.
    EXPECT_EQ(rows().size(), 2u);
}

TEST_F(SignatureStorage, AnInsertThatLosesTheRaceUpdatesTheOtherRow) {
    gateway.inject(testsupport::Fault{"POST", gateway.table_path("mailbox_signatures"), 1, {}, true, std::nullopt});
    // Connected on the test's thread; the task below holds it by reference, so it must outlive
    // `store.get()`.
    auto r = remote();
    auto store = std::async(std::launch::async, [&] { return store_signature(r, "sales@example.test", "<p>mine</p>", {}); });
    // Once the insert is held, the first read has already found nothing. Seeding only now makes
    // the insert collide when released.
    ASSERT_TRUE(gateway.wait_held(1));
    seed("sales@example.test", "<p>theirs</p>", json::array());  // another desktop, between our read and our insert
    gateway.release();
    auto stored = store.get();
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->html, "<p>mine</p>");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0]["html"], "<p>mine</p>");
    EXPECT_EQ(gateway.log_for(gateway.table_path("mailbox_signatures")).size(), 4u);  // read, insert, read, update
}

TEST_F(SignatureStorage, AWriteAnsweringNoRowGivesTheContentAsGiven) {
    // The insert is answered with 201 and an empty array, so the result has to be built from the
    // arguments, with a timestamp that still parses.
    gateway.inject(testsupport::Fault{"POST", gateway.table_path("mailbox_signatures"), 1, {}, false,
                                      testsupport::Answer::json(json::array(), 201)});
    auto stored = store_signature(remote(), "sales@example.test", "<p>x</p>", {image});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->html, "<p>x</p>");
    EXPECT_EQ(stored->images, std::vector<StoredImage>{image});
    EXPECT_TRUE(core::util::parse_rfc3339(stored->updated_at));
}

TEST_F(SignatureStorage, CarryOver) {
    auto conn = state.db.conn();
    // no local row: nothing happens
    carry_over(state, *conn, local("sales@example.test"));
    EXPECT_TRUE(rows().empty());

    // hostile local HTML arrives cleaned; images that do not read are dropped
    local_signature("sales@example.test", "<p onclick=\"x()\">Ann</p><script>alert(1)</script><a href=\"javascript:x\">l</a>", "[{]");
    carry_over(state, *conn, local("sales@example.test"));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0]["html"], "<p>Ann</p><a target=\"_blank\" rel=\"noopener noreferrer\">l</a>");
    EXPECT_EQ(rows()[0]["images"], json::array());
    EXPECT_EQ(local_rows(), 0);

    // the server's row wins and stays untouched
    local_signature("sales@example.test", "<p>local</p>", "[]");
    carry_over(state, *conn, local("sales@example.test"));
    EXPECT_EQ(rows()[0]["html"], "<p>Ann</p><a target=\"_blank\" rel=\"noopener noreferrer\">l</a>");
    // The local row is removed even though nothing was uploaded, since the server already has a
    // signature.
    EXPECT_EQ(local_rows(), 0);

    // a failed store keeps the local row and says so
    local_signature("other@example.test", "<p>local</p>", "[]");
    // A new address, so no existing server row can settle the matter before the failure. Keeping
    // the local row leaves its content available for another attempt.
    gateway.inject(testsupport::Fault::status(gateway.table_path("mailbox_signatures"), 500, json::object()));
    testsupport::LogSince log;
    carry_over(state, *conn, local("other@example.test"));
    EXPECT_EQ(local_rows(), 1);
    EXPECT_NE(log.text().find("[MAILBOX] 本机邮箱 other@example.test 的备注、签名没传上去："), std::string::npos) << log.text();
}

TEST_F(SignatureStorage, OutgoingSignature) {
    seed("sales@example.test", "<p>Ann</p><img src=\"sig-image:" + kId1 + "\">", wire::signature::images_json({image}));
    auto out = outgoing_signature(state, "Sales@example.test");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "Ann");
    EXPECT_EQ(out->attachments.size(), 1u);
    // Checked before the fault is injected, so this is a plain absence of a signature.
    EXPECT_FALSE(outgoing_signature(state, "nobody@example.test"));

    gateway.inject(testsupport::Fault::status(gateway.table_path("mailbox_signatures"), 500, json::object()));
    testsupport::LogSince log;
    // The row exists, but a failed read gives the same empty result as no signature; only the log
    // line tells them apart.
    EXPECT_FALSE(outgoing_signature(state, "sales@example.test"));
    EXPECT_NE(log.text().find("[signature] 读取签名失败，本封不带签名："), std::string::npos) << log.text();
}

}  // namespace
}  // namespace tidepost::mail::mailbox_access
