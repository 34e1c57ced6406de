// AI vision: which attachments pass the gate and what it writes, the
// organisation's settings as read, the vision day, and the text a vision
// run keeps.
#include "attachments/read/reader.hpp"
#include "attachments/vision.hpp"
#include "core/util.hpp"
#include "screening/world.hpp"
#include "support/api_state.hpp"
#include "support/attachment_files.hpp"
#include "support/gateway_attachments.hpp"
#include "support/process.hpp"
#include "support/restore.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tidepost::attachments {
namespace vision_test {

using nlohmann::json;
using screening::testing::kOrg;
using Kind = VisionDecision::Kind;

// n counts copies, not bytes: 40000 copies of a three-byte UTF-8 character make 120000 bytes but
// 40000 characters.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The declared type is compared without regard to case or parameters, and the variants image/jpg
// and image/x-png are brought to their usual names. A declared image type outside the accepted
// ones settles the matter, so a.png sent as SVG gives nothing, while octet-stream, text/plain and
// an empty type leave it to the file name's extension.
TEST(VisionType, FromTheDeclaredTypeElseTheName) {
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
        {"Scan.PDF", "application/octet-stream", "application/pdf"},
        {"a.png", "image/svg+xml", std::nullopt},
        {"noextension", "", std::nullopt},
        {"x", "image/JPG; name=a.jpg", "image/jpeg"},
        {"x", "image/x-png", "image/png"},
        {"photo.JFIF", "", "image/jpeg"},
        {"a.webp", "text/plain", "image/webp"},
        {"a.tiff", "", std::nullopt},
    };
    for (const auto& [name, type, want] : cases) EXPECT_EQ(vision_content_type(name, type), want) << name << " " << type;
}

// Two different rules apply. A value of the wrong kind gives the default: null turns vision on,
// 5.0 gives 10 pages, the text "7" gives a daily limit of 300. An integer outside the range moves
// to the nearest end: 99 pages become 50, 0 bytes become 1 and a daily limit of -4 becomes 0.
TEST(VisionSettingsRead, ClampedAndDefaulted) {
    const json row = {{"vision_enabled", nullptr}, {"vision_max_pages", 5.0}, {"vision_max_bytes", 99999999},
                      {"vision_daily_limit", -4}};
    const auto s = VisionSettings::from_row(&row);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.max_pages, 10);  // a fraction is never rounded
    EXPECT_EQ(s.max_bytes, 8388608);
    EXPECT_EQ(s.daily_limit, 0);
    const json low = {{"vision_enabled", false}, {"vision_max_pages", 99}, {"vision_max_bytes", 0}, {"vision_daily_limit", "7"}};
    const auto l = VisionSettings::from_row(&low);
    EXPECT_FALSE(l.enabled);
    EXPECT_EQ(l.max_pages, 50);
    EXPECT_EQ(l.max_bytes, 1);
    EXPECT_EQ(l.daily_limit, 300);
    // A null pointer stands for no settings row, and a row that is not an object is treated the
    // same way.
    const auto none = VisionSettings::from_row(nullptr);
    EXPECT_EQ(none.max_bytes, 5242880);
    const json list = json::array();
    EXPECT_EQ(VisionSettings::from_row(&list).max_pages, 10);
}

// 16:00 UTC is midnight at UTC+8. The boundary belongs to the new day: one millisecond earlier
// still counts to the day before, and so does midnight UTC.
TEST(VisionDay, BeginsAtSixteenUtc) {
    const auto at = [](const char* t) { return *core::util::parse_rfc3339(t); };
    EXPECT_EQ(start_of_vision_day(at("2025-03-02T15:59:59.999Z")), at("2025-03-01T16:00:00.000Z"));
    EXPECT_EQ(start_of_vision_day(at("2025-03-02T16:00:00.000Z")), at("2025-03-02T16:00:00.000Z"));
    EXPECT_EQ(start_of_vision_day(at("2025-03-02T00:00:00.000Z")), at("2025-03-01T16:00:00.000Z"));
}

TEST(VisionReply, TextAsKept) {
    const auto marker = std::string("\n〔以下未识别完：AI 单次输出长度到了上限〕");
    // The count includes the leading line break. It matters because the marker has to fit inside
    // the 40000 character limit: 40000 - 23 leaves the 39977 characters expected below.
    EXPECT_EQ(core::util::char_length(marker), 23u);
    const auto forty = repeat("字", 40000);
    struct Case {
        std::string name;
        json reply;
        std::optional<std::string> text;
        bool cut = false;
    };
    // Exactly 40000 characters pass untouched, and one more causes a cut. The text "true" counts
    // as a set flag while "yes" does not. A reply holding just the no-text marker gives nothing,
    // even with blanks around it and a full stop after it. In the last case CRLF and a lone CR
    // become a line feed, the tab stays, and NUL, U+0085 and U+009F are removed; the length 16 is
    // given because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"text a number", {{"text", 5}}, std::nullopt},
        {"text missing", json::object(), std::nullopt},
        {"marker in blanks", {{"text", " \n 〔没有文字〕。 \n"}}, std::nullopt},
        {"exactly 40000", {{"text", forty}, {"truncated", false}}, forty},
        {"40001", {{"text", forty + "尾"}}, repeat("字", 39977) + marker, true},
        {"truncated as text", {{"text", "短"}, {"truncated", "true"}}, "短" + marker, true},
        {"truncated as other text", {{"text", "短"}, {"truncated", "yes"}}, "短"},
        {"controls", {{"text", std::string("a\r\nb\rc\td\0e\u0085f\u009fg", 16)}}, "a\nb\nc\tdefg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = vision_text(c.reply);
        ASSERT_EQ(got.has_value(), c.text.has_value());
        // Nothing to compare when no text was expected; the assertion above has already matched
        // both sides.
        if (!got) continue;
        EXPECT_EQ(got->text, *c.text);
        EXPECT_EQ(got->cut, c.cut);
    }
}

// Runs the vision code against a world with one mail, e-1. attachment() seeds a server row and
// returns its id, queue_vision or run_vision changes that row, and row() reads it back. world must
// come before ai and remote, which are taken from it.
class Vision : public ::testing::Test {
protected:
    screening::testing::World world;
    testsupport::AttachmentVision& ai = world.w.standin.attachment_vision;
    testsupport::Restore readers{[] { read::set_reader_program({}); }};
    account::remote::Remote remote = world.remote();
    int rows = 0;

    Vision() {
        read::set_reader_program({.path = testsupport::program_path()});
        world.mail("e-1");
        auto conn = world.state.db.conn();
        EXPECT_TRUE(conn->execute("INSERT INTO email_attachments (id, email_message_id, part_index, filename, content_type, "
                                  "size_bytes, created_at) VALUES ('l1', 'e-1', 0, 'scan.pdf', 'application/pdf', 1, 'x')"));
    }
    Work work() { return Work{Email::from_row(world.email("e-1")), world.state, world.state.gateway, remote}; }
    // Ids count up within a test as s-1, s-2 and so on. parsed_at defaults to now, so a row that
    // counts as a use falls in today's vision day unless extra moves it. With no parser_status,
    // the new row is free to be queued.
    std::string attachment(json extra = json::object()) {
        json r = {{"id", fmt::format("s-{}", ++rows)}, {"organization_id", kOrg}, {"email_message_id", "e-1"},
                  {"filename", "f"}, {"parsed_at", core::util::now_iso()}};
        r.update(extra);
        world.gw.seed("email_attachments", {r});
        return r["id"];
    }
    // at(0) throws if no row has this id, so a wrong id cannot pass for an empty row.
    json row(const std::string& id) { return world.gw.select("email_attachments", {{"id.eq", id}}).at(0); }
    // The table is emptied first, so settings from an earlier case never stay behind. Null leaves
    // it empty, which means the defaults.
    void config(json columns) {
        world.gw.update("ai_configurations", [](auto& rows) { rows.clear(); });
        if (columns.is_null()) return;
        columns["organization_id"] = kOrg;
        world.gw.seed("ai_configurations", {columns});
    }
    // Built in memory rather than read from the database, so each case can choose a name and type
    // while keeping the id of the stored row l1.
    Local local(const std::string& name, const std::string& type) {
        Local l;
        l.id = "l1";
        l.email_message_id = "e-1";
        l.filename = name;
        l.content_type = type;
        return l;
    }
};

// Each case makes one row and passes it through the gate. The decision's value depends on its
// kind: the content type when queued, a short code when skipped, and the message for the reader
// when limited.
TEST_F(Vision, TheGateInOrder) {
    // Not a real picture: for images the gate goes by the type and the number of bytes. PDFs are
    // built properly below because their pages are counted.
    const auto png = [](std::size_t n) { return std::string(n, 'p'); };
    const auto pdf = [](std::size_t pages) {
        return testsupport::pdf_file({.pages = std::vector<std::string>(pages, "x")});
    };
    struct Case {
        std::string name;
        json config;  // null: no row
        std::string file, type, bytes;
        bool encrypted = false, forced = false;
        VisionDecision want;
    };
    // Limits are inclusive: 8192 bytes, 5242880 bytes and 2 pages of 2 are all queued. One byte
    // more, 5242881, still prints as 5.0MB. A size limit stored as 0 is raised to 1 byte and shown
    // as 1KB, as the message does not go below a whole KB. In the last case forced is true and the
    // file is still refused, so forcing does not lift the daily limit.
    const std::vector<Case> cases = {
        {"8191-byte png", nullptr, "a.png", "image/png", png(8191), false, false, {Kind::Skipped, "small_image"}},
        {"8192-byte png", nullptr, "a.png", "image/png", png(8192), false, false, {Kind::Queued, "image/png"}},
        {"encrypted", nullptr, "a.pdf", "application/pdf", pdf(1), true, false, {Kind::Skipped, "encrypted"}},
        {"not a picture", nullptr, "a.doc", "application/msword", png(9000), false, false, {Kind::Skipped, "not_pdf_or_image"}},
        {"switched off", {{"vision_enabled", false}}, "a.png", "", png(9000), false, false, {Kind::Skipped, "vision_disabled"}},
        {"at the size limit", nullptr, "a.png", "image/png", png(5242880), false, false, {Kind::Queued, "image/png"}},
        {"over the size limit", nullptr, "a.png", "image/png", png(5242881), false, false,
         {Kind::Limited, "附件太大（5.0MB），AI 识别只看 5MB 以内的"}},
        {"size limit stored as 0", {{"vision_max_bytes", 0}}, "a.png", "image/png", png(8192), false, false,
         {Kind::Limited, "附件太大（8KB），AI 识别只看 1KB 以内的"}},
        {"broken pdf", nullptr, "a.pdf", "application/pdf", "%PDF-1.4 broken", false, false, {Kind::Skipped, "pdf_unreadable"}},
        {"pages at the limit", {{"vision_max_pages", 2}}, "a.pdf", "application/pdf", pdf(2), false, false,
         {Kind::Queued, "application/pdf"}},
        {"pages over the limit", {{"vision_max_pages", 2}}, "a.pdf", "application/pdf", pdf(3), false, false,
         {Kind::Limited, "页数太多（3 页），AI 识别只看 2 页以内"}},
        {"daily limit 0", {{"vision_daily_limit", 0}}, "a.png", "image/png", png(8192), false, true,
         {Kind::Limited, "今天已识别 0 个附件，达到每天 0 个的上限，这个附件不再识别"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config(c.config);
        const auto id = attachment();
        auto got = queue_vision(work(), local(c.file, c.type), id, c.bytes, c.encrypted, c.forced);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, c.want);
        const auto r = row(id);
        // The kinds differ in what they leave on the row: queued and limited both write a status
        // and a parsed_by, while skipped leaves the status unset.
        if (c.want.kind == Kind::Queued) {
            EXPECT_EQ(r["parser_status"], "queued");
            EXPECT_EQ(r["parsed_by"], "AI 识别（Zentrel）");
        } else if (c.want.kind == Kind::Limited) {
            EXPECT_EQ(r["parser_status"], "failed");
            EXPECT_EQ(r["parsed_by"], "AI 识别（已跳过）");
            EXPECT_EQ(r["parser_error"], c.want.value);
        } else {
            EXPECT_TRUE(!r.contains("parser_status") || r["parser_status"].is_null());
        }
        // Queued rows count as uses. If the three queued cases stayed, the last case would report
        // 3 attachments today instead of 0.
        world.gw.update("email_attachments", [](auto& rows) { rows.clear(); });
    }
}

// A use is recognised by parsed_by, whatever its status, so the failed run counts and the skipped
// one does not.
TEST_F(Vision, ThreeUsesPerEmailUnlessForcedAndOneWinnerPerRow) {
    const auto png = std::string(9000, 'p');
    // two uses and a refusal: the refusal is not a use
    attachment({{"parsed_by", "AI 识别（Zentrel）"}, {"parser_status", "completed"}});
    attachment({{"parsed_by", "AI 识别（Zentrel）"}, {"parser_status", "failed"}});
    attachment({{"parsed_by", "AI 识别（已跳过）"}, {"parser_status", "failed"}});
    EXPECT_EQ(count_for_email(remote, "e-1").value(), 2u);
    auto third = queue_vision(work(), local("a.png", "image/png"), attachment(), png, false, false);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->kind, Kind::Queued);
    EXPECT_EQ(count_for_email(remote, "e-1").value(), 3u);
    EXPECT_EQ(count_today(remote, kOrg, std::chrono::system_clock::now()).value(), 3u);

    // The count is now 3, the most one mail may have, so the same call as before is refused. The
    // refusal marks its own row as skipped and adds no use.
    auto fourth = queue_vision(work(), local("a.png", "image/png"), attachment(), png, false, false);
    EXPECT_EQ(fourth.value(), (VisionDecision{Kind::Limited, "这封邮件已经识别了 3 个附件，AI 识别每封最多 3 个"}));
    auto forced = queue_vision(work(), local("a.png", "image/png"), attachment(), png, false, true);
    EXPECT_EQ(forced->kind, Kind::Queued);

    // a row someone else already queued is left alone
    const auto taken = attachment({{"parser_status", "queued"}, {"parsed_by", "x"}});
    // Forced, so the limit per mail cannot be what stops it: the answer comes from the row's own
    // queued status.
    EXPECT_EQ(queue_vision(work(), local("a.png", "image/png"), taken, png, false, true).value(), (VisionDecision{Kind::Skipped, "raced"}));
    EXPECT_EQ(row(taken)["parsed_by"], "x");
    // yesterday's uses do not count today
    attachment({{"parsed_by", "AI 识别（Zentrel）"}, {"parsed_at", "2020-01-01T00:00:00.000Z"}});
    // Four are the two seeded uses, the third and the forced one. The refused row and the row with
    // parsed_by "x" do not count.
    EXPECT_EQ(count_today(remote, kOrg, std::chrono::system_clock::now()).value(), 4u);
}

// The same row goes through four replies in turn. The result has two layers: an error goes back to
// the caller, while an empty optional inside a good result means that no text was kept and the
// reason is on the row.
TEST_F(Vision, RunStoresTheTextOrRecordsTheFailure) {
    const auto id = attachment({{"parser_status", "queued"}});
    // The flag arrives as text and is accepted as in the reply cases above, so the marker is
    // added. A partial text still completes the row; parser_error then holds a note about the
    // missing rest.
    ai.push_data({{"text", "第一页\r\n合计 99 元"}, {"truncated", "true"}});
    auto stored = run_vision(work(), local("scan.pdf", "application/pdf"), id, "application/pdf", "bytes");
    ASSERT_TRUE(stored);
    ASSERT_TRUE(*stored);
    EXPECT_EQ(**stored, "第一页\n合计 99 元\n〔以下未识别完：AI 单次输出长度到了上限〕");
    auto r = row(id);
    EXPECT_EQ(r["parser_status"], "completed");
    EXPECT_EQ(r["analysis_status"], "processing");
    EXPECT_EQ(r["parser_error"], "只读出一部分：AI 单次输出长度到了上限，后面的内容没有识别");
    const auto call = ai.calls().at(0);
    // The bytes travel as Base64: the five letters of "bytes" become eight characters, the last
    // one padding.
    EXPECT_EQ(call["input"]["attachment"],
              json({{"filename", "scan.pdf"}, {"content_type", "application/pdf"}, {"content_base64", "Ynl0ZXM="}}));

    // A successful call that finds no text is treated as a failure to read, not as an empty text.
    ai.push_data({{"text", "〔没有文字〕"}});
    auto none = run_vision(work(), local("scan.pdf", "application/pdf"), id, "application/pdf", "b");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(row(id)["parser_error"], "AI 识别没有读出文字");

    ai.push_error("AI_TIMEOUT", "超时了", 504);
    auto failed = run_vision(work(), local("scan.pdf", "application/pdf"), id, "application/pdf", "b");
    ASSERT_TRUE(failed);
    EXPECT_FALSE(*failed);
    EXPECT_EQ(row(id)["parser_status"], "failed");
    EXPECT_NE(testsupport::log_text().find(fmt::format("[附件] {} AI 识别失败：", id)), std::string::npos);

    // Unlike the timeout, which is recorded on the row and gives an empty optional, a rate limit
    // is returned as an error, so the caller can tell the two apart.
    ai.apply({.rate_limited = 1});
    auto limited = run_vision(work(), local("scan.pdf", "application/pdf"), id, "application/pdf", "b");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().code, "AI_RATE_LIMITED");
    EXPECT_EQ(row(id)["parser_status"], "failed");
}

}  // namespace vision_test
}  // namespace tidepost::attachments
