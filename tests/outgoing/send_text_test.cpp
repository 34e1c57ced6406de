// The text work of outgoing mail, without network or storage: recipient
// input (split, read, validity, the line of a forwarded header block),
// subjects, footers and bodies byte for byte, attachment id lists, upload
// limits, forward sizes, failure texts, audit details, the order of the
// sent history and the inputs of the reply draft.
#include "api/http.hpp"
#include "mail/wire/smtp.hpp"
#include "outgoing/address_input.hpp"
#include "outgoing/compose.hpp"
#include "outgoing/delivery.hpp"
#include "outgoing/forward.hpp"
#include "outgoing/reply.hpp"
#include "outgoing/reply_draft.hpp"
#include "outgoing/sent_history.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace ms = tidepost::outgoing::send;
namespace draft = tidepost::outgoing::reply_draft;
using nlohmann::json;
using ms::Address;

namespace {

TEST(AddressInput, ValidityRule) {
    for (const char* ok : {"a@b.c", "a@b.c.", "a@b..c", "<a@b.c>", "\"x\"@b.c", "用户@例子.中国"})
        EXPECT_TRUE(ms::valid_email(ok)) << ok;
    // Blanks are refused anywhere, the wide U+3000 as well as tab and line breaks, and so is a
    // byte that is not valid UTF-8.
    for (const char* bad : {"ab.c", "a@bc", "a@.bc", "a@bc.", "@b.c", "a b@c.d", "a@b.c\t", "a@b@c.d", "a\r\n@b.c", "",
                            "a\xff@b.c", "a\u3000b@c.d"})
        EXPECT_FALSE(ms::valid_email(bad)) << bad;
}

TEST(AddressInput, ReplyTextAndJsonLists) {
    EXPECT_EQ(ms::parse_address_input(" A@Example.COM "), (std::vector<Address>{{"", "a@example.com"}}));
    // Commas and semicolons split, in their wide forms too, and the empty pieces between two of
    // them are dropped.
    EXPECT_EQ(ms::parse_address_input("a@x.cn,b@x.cn；,c@x.cn"),
              (std::vector<Address>{{"", "a@x.cn"}, {"", "b@x.cn"}, {"", "c@x.cn"}}));
    // The entry with the bad address is dropped without a word here. A caller that wants to refuse
    // such input asks has_invalid_address_input() as well.
    EXPECT_EQ(ms::parse_address_input(R"([{"name":" Bo ","address":"B@X.CN"},{"address":"bad"}])"),
              (std::vector<Address>{{"Bo", "b@x.cn"}}));
    EXPECT_TRUE(ms::parse_address_input(R"(["a@x.cn"])").empty());  // strings carry no "address"
    EXPECT_TRUE(ms::has_invalid_address_input("a@x.cn, nope"));
    EXPECT_FALSE(ms::has_invalid_address_input("a@x.cn,, ；b@x.cn"));
    // Text that starts with a bracket is taken for JSON. When it does not parse it gives no
    // addresses, and so no invalid one either.
    EXPECT_FALSE(ms::has_invalid_address_input("  [not json"));
}

TEST(AddressInput, ForwardSplit) {
    auto typed = ms::split_address_input(json("Bob <bob@x.cn> carol@X.cn，dave"));
    EXPECT_EQ(typed.valid, (std::vector<Address>{{"", "<bob@x.cn>"}, {"", "carol@x.cn"}}));
    EXPECT_EQ(typed.invalid, (std::vector<std::string>{"Bob", "dave"}));
    // The empty address and the number 5 are passed over and appear in neither list.
    auto list = ms::split_address_input(json::parse(R"(["a@x.cn", {"name": "N", "address": ""}, {"name": " Z ", "address": "Z@x.cn"}, 5])"));
    EXPECT_EQ(list.valid, (std::vector<Address>{{"", "a@x.cn"}, {"Z", "z@x.cn"}}));
    EXPECT_TRUE(list.invalid.empty());
    // a name cut at 100 characters is trimmed again, so the list reads back the same
    auto cut = ms::split_address_input(json::array({{{"name", std::string(99, 'n') + " tail"}, {"address", "a@x.cn"}}}));
    EXPECT_EQ(cut.valid[0].name, std::string(99, 'n'));
    // A string whose text is a JSON list is read as that list, even with blanks around it.
    auto inside = ms::split_address_input(json(R"( ["a@x.cn"] )"));
    EXPECT_EQ(inside.valid, (std::vector<Address>{{"", "a@x.cn"}}));
    auto long_bad = ms::split_address_input(json(std::string(150, 'q')));
    ASSERT_EQ(long_bad.invalid.size(), 1u);
    // An invalid entry is cut to 100 characters, which bounds the error text it is shown in.
    EXPECT_EQ(long_bad.invalid[0], std::string(100, 'q'));
    EXPECT_TRUE(ms::split_address_input(json(42)).valid.empty());
}

TEST(AddressInput, FormatAndReadBack) {
    const std::vector<Address> list = {{"Bob Li", "bob@x.cn"}, {"", "c@x.cn"}};
    EXPECT_EQ(ms::format_address_list(list), "Bob Li <bob@x.cn>、c@x.cn");
    EXPECT_EQ(ms::format_address_list({}), "");
    // the JSON-list form read back gives the same list
    EXPECT_EQ(ms::parse_address_input(ms::address_list_json(list).dump()), list);
}

TEST(Subjects, ReplyAndForward) {
    // A reply prefix counts only with the plain colon, so "re：x" with the wide one gets a second
    // prefix. Carriage return and line feed each become a blank. That is why the "Bcc: y" case has
    // two blanks, and why subject text cannot begin a header line of its own.
    const std::vector<std::pair<std::string, std::string>> reply = {
        {"Re: x", "Re: x"}, {"RE : x", "RE : x"}, {"回复: x", "回复: x"}, {"Report", "Re: Report"},
        {"re：x", "Re: re：x"}, {"回复：x", "Re: 回复：x"}, {"", "Re: "}, {"x\r\nBcc: y", "Re: x  Bcc: y"},
        {"Re:\nx", "Re: x"}};
    for (const auto& [in, out] : reply) EXPECT_EQ(ms::reply_subject(in), out) << in;
    // A forward prefix may have the wide colon and a number in brackets, but the brackets must
    // hold digits and the colon must be there. The subject is trimmed after line breaks became
    // blanks, so "\r\n" ends up empty and gets the text for a missing subject.
    const std::vector<std::pair<std::string, std::string>> forward = {
        {"FW: Budget", "FW: Budget"}, {"Fwd[2]： 报价", "Fwd[2]： 报价"}, {"转发：合同", "转发：合同"},
        {"Fw Budget", "Fw: Fw Budget"}, {"Re: Budget", "Fw: Re: Budget"}, {"", "Fw: （无主题）"},
        {"Fw[]: x", "Fw: Fw[]: x"}, {"Fw[a]: x", "Fw: Fw[a]: x"}, {"Fw [12] : x", "Fw [12] : x"},
        {"fwd", "Fw: fwd"}, {"fw", "Fw: fw"}, {"转发", "Fw: 转发"}, {"  x  ", "Fw: x"},
        {"x\r\nBcc: x", "Fw: x  Bcc: x"}, {"\r\n", "Fw: （无主题）"}};
    for (const auto& [in, out] : forward) EXPECT_EQ(ms::forward_subject(in), out) << in;
}

const std::string kFooterText = "Sent by tidepost.app";
// ByteForByte compares sent_by_html() with this text first. The other expected bodies are put
// together from it.
const std::string kFooterHtml =
    R"(<div style="color:#94a3b8;font-size:12px">Sent by <a href="https://tidepost.app" style="color:#94a3b8">tidepost.app</a></div>)";

// The html already names its image by cid, so the body builders only have to place it.
tidepost::mail::wire::signature::OutgoingSignature signature() {
    tidepost::mail::wire::signature::OutgoingSignature s;
    s.html = R"(<p>Alice</p><img src="cid:sig-1">)";
    s.text = "Alice";
    return s;
}

TEST(ReplyBodies, ByteForByte) {
    EXPECT_EQ(ms::sent_by_html(), kFooterHtml);
    // Without a signature and without typed html the mail stays plain text, and no html form is
    // built just for the footer.
    auto plain = ms::reply_bodies("Line one\nLine <two>", "", std::nullopt);
    EXPECT_EQ(plain.text, "Line one\nLine <two>\n\n" + kFooterText);
    EXPECT_FALSE(plain.html);
    // A signature has html, so the typed text needs an html form as well: it is escaped, and its
    // line feeds become <br>. The plain form keeps "<two>" as typed.
    auto signed_ = ms::reply_bodies("Line one\nLine <two>", "", signature());
    EXPECT_EQ(signed_.text, "Line one\nLine <two>\n\nAlice\n\n" + kFooterText);
    EXPECT_EQ(*signed_.html, R"(Line one<br>Line &lt;two&gt;<br><div><p>Alice</p><img src="cid:sig-1"></div><br>)" + kFooterHtml);
    // With no text in front, the footer stands alone, without the empty line that would otherwise
    // separate it.
    auto blank = ms::reply_bodies("", "", std::nullopt);  // blank text with an upload
    EXPECT_EQ(blank.text, kFooterText);
    EXPECT_FALSE(blank.html);
    auto html = ms::reply_bodies("x", "<p>x</p>", std::nullopt);
    EXPECT_EQ(*html.html, "<p>x</p><br>" + kFooterHtml);
}

// The values are awkward on purpose of the checks below: a name with blanks and angle brackets, a
// time that cannot be read, a subject with a leading blank and a long run of line feeds.
ms::ForwardOriginal original() {
    ms::ForwardOriginal o;
    o.sender_address = "bob@x.cn";
    o.sender_name = " Bob <B> ";
    o.received_at = "not a time";
    o.subject = " 报价 & 合同";
    o.to = {{"", "me@x.cn"}};
    o.text = "Hello\n\n\n\nthere";
    return o;
}

TEST(ForwardBodies, WithAndWithoutSignature) {
    // The name is trimmed but the subject keeps its leading blank, hence the two blanks after
    // "主题:". The unreadable time is shown as it came, and four line feeds shrink to two.
    const std::string block_text =
        "---------- 转发的邮件 ----------\n发件人: Bob <B> <bob@x.cn>\n时间: not a time\n主题:  报价 & 合同\n收件人: me@x.cn\n\nHello\n\nthere";
    const std::string block_html =
        R"(<div style="color:#475569;font-size:13px;line-height:1.6"><div>---------- 转发的邮件 ----------</div>)"
        R"(<div><b>发件人:</b> Bob &lt;B&gt; &lt;bob@x.cn&gt;</div><div><b>时间:</b> not a time</div>)"
        R"(<div><b>主题:</b>  报价 &amp; 合同</div><div><b>收件人:</b> me@x.cn</div></div><br>)"
        R"(<div><div style="white-space:pre-wrap">Hello)" "\n\nthere</div></div>";
    // The footer goes between the note and the quoted message, in the mail only. The record has
    // the same two pieces without it.
    auto without = ms::build_forward_bodies("  see below ", "", original(), std::nullopt);
    EXPECT_EQ(without.record_text, "see below\n\n" + block_text);
    EXPECT_EQ(without.record_html, "<div>see below</div><br>" + block_html);
    EXPECT_EQ(without.mail_text, "see below\n\n" + kFooterText + "\n\n" + block_text);
    EXPECT_EQ(without.mail_html, "<div>see below</div><br>" + kFooterHtml + "<br>" + block_html);
    // An empty note leaves neither an empty div nor leading blank lines. The signature appears in
    // the mail but not in the record's text.
    auto with = ms::build_forward_bodies("", "", original(), signature());
    EXPECT_EQ(with.record_text, block_text);
    EXPECT_EQ(with.mail_text, "Alice\n\n" + kFooterText + "\n\n" + block_text);
    EXPECT_EQ(with.mail_html, R"(<div><p>Alice</p><img src="cid:sig-1"></div><br>)" + kFooterHtml + "<br>" + block_html);
}

TEST(ForwardBodies, QuotedHtmlKeepsOnlyCarriedImagesAndEmptyCcHasNoLine) {
    auto o = original();
    // The html writes "Keep@x" and the list of carried parts has "keep@x". The match ignores case,
    // and the src is written in the form the list has. The image with no carried part and the
    // script are removed.
    o.html = R"(<p>Offer attached, please check the figures</p><img src="cid:Keep@x"><img src="cid:gone@x"><script>x()</script>)";
    o.content_ids = {"keep@x"};
    auto b = ms::build_forward_bodies("", "", o, std::nullopt);
    EXPECT_NE(b.record_html.find(R"(src="cid:keep@x")"), std::string::npos) << b.record_html;
    EXPECT_EQ(b.record_html.find("gone@x"), std::string::npos);
    EXPECT_EQ(b.record_html.find("script"), std::string::npos);
    EXPECT_EQ(b.record_text.find("抄送"), std::string::npos);
    // The Cc line appears only once there is somebody to name. A text of blanks counts as none, so
    // a notice takes its place.
    o.cc = {{"C", "c@x.cn"}};
    o.text = " ";
    auto c = ms::build_forward_bodies("", "", o, std::nullopt);
    EXPECT_NE(c.record_text.find("\n抄送: C <c@x.cn>\n"), std::string::npos);
    EXPECT_NE(c.record_text.find("（原邮件没有文本正文）"), std::string::npos);
}

TEST(ForwardBodies, ReceivedTimeInTheLocalZone) {
    // tzset() makes the C library read the changed variable, so the results do not depend on the
    // machine's zone. 06:07 UTC is 14:07 in Shanghai, eight hours ahead.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    EXPECT_EQ(ms::forward_time("2024-03-05T06:07:00Z"), "2024年3月5日星期二 14:07");
    EXPECT_EQ(ms::forward_time("2024-03-10T23:30:00+00:00"), "2024年3月11日星期一 07:30");  // next day, next weekday
    EXPECT_EQ(ms::forward_time(""), "");
    // The environment belongs to the whole process, so the zone set here must not reach the tests
    // that run later.
    unsetenv("TZ");
    tzset();
}

TEST(IdList, Forms) {
    const std::string a = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string b = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // Entries are trimmed and put in lower case, so both spellings give the same id. The repeat is
    // kept, while the number and the text that is no id are dropped.
    EXPECT_EQ(ms::id_list(json::array({a, " " + std::string("0F8FAD5B-D9CB-469F-A165-70867728950E") + " ", 5, "x"})),
              (std::vector<std::string>{a, a}));
    EXPECT_EQ(ms::id_list(json("[\"" + a + "\"]")), std::vector<std::string>{a});
    // Plain text is split at commas and line breaks, and what is no id falls away.
    EXPECT_EQ(ms::id_list(json(a + ", " + b + "\nnope")), (std::vector<std::string>{a, b}));
    // Ids in braces, with the urn prefix or without hyphens are accepted but handed on as written.
    // They are not turned into the usual hyphenated form.
    EXPECT_EQ(ms::id_list(json("{" + a + "}")), std::vector<std::string>{"{" + a + "}"});
    EXPECT_EQ(ms::id_list(json("urn:uuid:" + a)), std::vector<std::string>{"urn:uuid:" + a});
    EXPECT_EQ(ms::id_list(json("0f8fad5bd9cb469fa16570867728950e")), std::vector<std::string>{"0f8fad5bd9cb469fa16570867728950e"});
    EXPECT_TRUE(ms::id_list(json("  ")).empty());
    EXPECT_TRUE(ms::id_list(json(7)).empty());
}

TEST(Uploads, LimitsAndNames) {
    auto files = [](std::vector<std::size_t> sizes) {
        std::vector<tidepost::api::http::FormFile> out;
        for (auto s : sizes) out.push_back({"attachments", "f.bin", "", std::string(s, 'x')});
        return out;
    };
    // The pointers lead into the vector passed in, so that vector must outlive the check. This is
    // why each list below is a named variable.
    auto pointers = [](const std::vector<tidepost::api::http::FormFile>& f) {
        std::vector<const tidepost::api::http::FormFile*> out;
        for (const auto& x : f) out.push_back(&x);
        return out;
    };
    const std::size_t mib = 1024 * 1024;
    auto ten = files(std::vector<std::size_t>(10, 1));
    // The limits themselves are allowed: ten files pass and eleven do not, 10 MiB passes and one
    // byte more does not.
    EXPECT_FALSE(ms::upload_limit_error(pointers(ten)));
    auto eleven = files(std::vector<std::size_t>(11, 1));
    EXPECT_EQ(ms::upload_limit_error(pointers(eleven)), "单封邮件最多添加 10 个附件");
    auto big = files({10 * mib + 1});
    EXPECT_EQ(ms::upload_limit_error(pointers(big)), "单个附件不能超过 10MB");
    auto exact = files({10 * mib});
    EXPECT_FALSE(ms::upload_limit_error(pointers(exact)));
    // Each file is under the limit for one file, but together they make 27 MiB, over the 25 for
    // the whole message.
    auto three = files({9 * mib, 9 * mib, 9 * mib});
    EXPECT_EQ(ms::upload_limit_error(pointers(three)), "附件总大小不能超过 25MB");

    // Line breaks are taken out of the name, which is later written into a header. A file without
    // a type gets the general binary one.
    tidepost::api::http::FormFile odd{"attachments", "a\r\nb.txt", "", "x"};
    auto made = ms::uploads({&odd});
    EXPECT_EQ(made[0].filename, "ab.txt");
    EXPECT_EQ(made[0].content_type, "application/octet-stream");
    EXPECT_FALSE(made[0].content_id);
    // Nothing is left of this name once the line breaks are gone, so a fixed one is used.
    tidepost::api::http::FormFile empty_name{"attachments", "\r\n", "text/plain", "x"};
    EXPECT_EQ(ms::upload_filename(empty_name), "attachment");
    tidepost::api::http::FormFile long_name{"attachments", std::string(300, 'n'), "", "x"};
    EXPECT_EQ(ms::upload_filename(long_name), std::string(255, 'n'));
}

TEST(ForwardSizes, EncodedEstimateAndMegabytes) {
    // Four characters for each started three bytes, and a CRLF for each started line of 76.
    // 19,156,674 bytes give 25,542,232 characters in 336,082 lines, so 26,214,396 in all. One byte
    // more starts a new group and a new line, which adds 6 and crosses 25 MiB, or 26,214,400.
    EXPECT_EQ(ms::encoded_size(19'156'674), 26'214'396u);
    EXPECT_EQ(ms::encoded_size(19'156'675), 26'214'402u);
    // A megabyte is 1024 * 1024 bytes here, so 20,000,000 bytes are 19.07, rounded to 19.1.
    EXPECT_EQ(ms::megabytes(20'000'000), "19.1MB");
    EXPECT_EQ(ms::megabytes(ms::encoded_size(20'000'000)), "26.1MB");
    EXPECT_EQ(ms::megabytes(26'214'400), "25.0MB");
}

TEST(FailureText, FollowsTheCauseInEitherLanguage) {
    using tidepost::mail::wire::smtp::SendCause;
    using tidepost::mail::wire::smtp::SendFailure;
    struct Case {
        SendFailure failure;
        bool forward;
        const char* zh;
        const char* en;
    };
    // A failure holds the cause, the recorded text, the recipient and the server's own words, the
    // last two where known. A full mailbox without a recipient gets a sentence that names nobody.
    // The forward flag shows in the wording of the Other cause.
    const Case cases[] = {
        {{SendCause::TooBig, "DATA failed: 552: 552 5.3.4 Error", ""}, true, "邮件太大，被邮箱服务拒收了，请去掉一些附件后再试",
         "The message is too big and the mail server refused it. Remove some attachments and try again"},
        {{SendCause::Recipient, "RCPT failed: 550: 550 5.1.1 no such user", "bob@x.test"}, false,
         "邮箱服务拒收了收件人 bob@x.test，请检查这个地址后再试",
         "The mail server refused the recipient bob@x.test. Check the address and try again"},
        {{SendCause::BadReply, "Too large response headers: 102400 > 102400", ""}, false, "该邮箱的 SMTP 服务器没有正常应答，请稍后再试",
         "This mailbox's SMTP server did not answer properly. Try again later"},
        {{SendCause::MailboxFull, "RCPT failed: 452: 452 4.2.2 Mailbox full", "bob@x.test", "452 4.2.2 Mailbox full"}, false,
         "收件人 bob@x.test 的邮箱满了，收不下这封邮件，请稍后再试",
         "The mailbox of bob@x.test is full and cannot take the message. Try again later"},
        {{SendCause::MailboxFull, "DATA failed: 552: 552 5.2.2 Over quota", "", "552 5.2.2 Over quota"}, true,
         "收件人的邮箱满了，收不下这封邮件，请稍后再试",
         "A recipient's mailbox is full and cannot take the message. Try again later"},
        {{SendCause::Busy, "MAIL failed: 421: 421 4.3.2 Service not available", "", "421 4.3.2 Service not available"}, false,
         "该邮箱的 SMTP 服务器暂时忙，没能收下这封邮件，请稍后再试",
         "This mailbox's SMTP server is busy and did not take the message. Try again later"},
        {{SendCause::Rejected, "DATA failed: 554: 554 5.7.1 Message rejected: spam", "", "554 5.7.1 Message rejected: spam"},
         true, "邮箱服务拒收了这封邮件：554 5.7.1 Message rejected: spam",
         "The mail server refused the message: 554 5.7.1 Message rejected: spam"},
        // the words of the recorded text do not decide: only the cause does
        {{SendCause::Other, "552 message too big", ""}, false, "邮件发送失败，请检查该邮箱的 SMTP 配置后重试",
         "Sending failed. Check this mailbox's SMTP settings and try again"},
        {{SendCause::Other, "535 auth", ""}, true, "邮件转发失败，请检查该邮箱的 SMTP 配置后重试",
         "Forwarding failed. Check this mailbox's SMTP settings and try again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.text);
        EXPECT_EQ(ms::send_failure_message(c.failure, c.forward, "zh"), c.zh);
        EXPECT_EQ(ms::send_failure_message(c.failure, c.forward, "en"), c.en);
    }
}

TEST(Audit, Details) {
    ms::SentRecordValues v;
    v.mailbox_address = "me@x.cn";
    v.reply_mode = "reply_all";
    v.subject = "Re: x";
    v.to = {{"Bob", "bob@x.cn"}};
    v.bcc = {{"", "d@x.cn"}};
    // The first file has no source and the second no size. In the details a missing source is left
    // out and a missing size becomes null, and the content type is not carried over.
    v.attachments = {json{{"filename", "a.pdf"}, {"contentType", "application/pdf"}, {"size", 3}},
                     json{{"filename", "b"}, {"source", "upload"}}};
    v.signature_text = "Alice";
    // The extra fields are laid over the computed ones, so "over" replaces the reply_all taken
    // from the values.
    auto d = ms::audit_details(v, "rec-1", json{{"status", "sent"}, {"message_id", "<m@x>"}, {"mode", "over"}});
    EXPECT_EQ(d, json::parse(R"({"sent_email_message_id":"rec-1","mailbox":"me@x.cn","subject":"Re: x","to":["bob@x.cn"],
        "cc":[],"bcc":["d@x.cn"],"attachments":[{"filename":"a.pdf","size":3},{"filename":"b","size":null,"source":"upload"}],
        "signature":true,"mode":"over","status":"sent","message_id":"<m@x>"})"));
    // A forward has no mode in its details, and without signature text the flag is false. Extra
    // details that are no object are ignored.
    v.reply_mode = "forward";
    v.signature_text.reset();
    auto f = ms::audit_details(v, "rec-1", json("ignored"));
    EXPECT_FALSE(f.contains("mode"));
    EXPECT_EQ(f["signature"], false);
}

TEST(History, ServerFirstOnceUndatedFirstStableByInstant) {
    auto e = [](std::string id, json created) { return json{{"id", id}, {"created_at", created}}; };
    // s1 is 02:00 in UTC, so it comes before s2 although its clock time is later. "shared" is in
    // both lists: the server's copy at 04:00 counts, and the local one from April is dropped.
    std::vector<json> server = {e("s1", "2024-05-01T10:00:00+08:00"), e("shared", "2024-05-01T04:00:00Z"),
                                e("s2", "2024-05-01T03:00:00Z")};
    std::vector<json> local = {e("shared", "2024-04-01T00:00:00Z"), e("l1", "2024-05-01T03:30:00Z"), e("l2", "bad"),
                               e("l3", "2024-05-01T03:00:00.000Z")};
    auto merged = ms::merge_history(server, local);
    std::vector<std::string> ids;
    for (const auto& m : merged) ids.push_back(m["id"]);
    // The entry with the unreadable time comes first. s2 and l3 are the same instant, and the tie
    // leaves the server's entry ahead of the local one.
    EXPECT_EQ(ids, (std::vector<std::string>{"l2", "s1", "s2", "l3", "l1", "shared"}));
}

TEST(ReplyDraftInput, CutsAndTheSharedBudget) {
    // The trim comes before the cut: the other way round, the two leading blanks would use up room
    // and only 7998 letters would be left.
    EXPECT_EQ(draft::clip("  " + std::string(9000, 'd') + "  ", 8000), std::string(8000, 'd'));
    // The length counts characters and not bytes, so a Chinese character is not cut in the middle.
    EXPECT_EQ(draft::clip(" 你好 ", 1), "你");
    // One summary may have 1500 characters and all together 4000. The first two take 3000, so
    // c.pdf gets the remaining 1000 and d.pdf nothing. A blank summary gives way to the extracted
    // text, and the entry without a name is left out and uses up no room.
    std::vector<json> texts = {
        {{"filename", " a.pdf "}, {"analysis_summary", std::string(1600, 'a')}},
        {{"filename", "b.pdf"}, {"analysis_summary", "  "}, {"extracted_text", std::string(1600, 'b')}},
        {{"filename", "  "}, {"analysis_summary", "left out"}},
        {{"filename", "c.pdf"}, {"extracted_text", std::string(1600, 'c')}},
        {{"filename", "d.pdf"}, {"extracted_text", "d"}},
    };
    auto out = draft::summarize_attachments(texts);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], json({{"filename", "a.pdf"}, {"summary", std::string(1500, 'a')}}));
    EXPECT_EQ(out[1]["summary"], std::string(1500, 'b'));
    EXPECT_EQ(out[2]["summary"], std::string(1000, 'c'));
    // A file still appears by name once the room is used up, so the list of attachments stays
    // complete.
    EXPECT_EQ(out[3], json({{"filename", "d.pdf"}, {"summary", ""}}));
}

}  // namespace
