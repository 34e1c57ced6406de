/*
 * Builds whole messages as strings: shared headers, a content type, then a body of numbered
 * paragraphs, encoded by the helpers where the type asks for it. Neither the clock nor an outside
 * seed takes part, so the same arguments give the same bytes on each run. inbox() picks among the
 * four builders by position.
 */
#include "support/mail_corpus.hpp"

#include <glib.h>
#include <iconv.h>

#include <random>

namespace tidepost::testsupport::corpus {

namespace {

std::string gbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GB18030", "UTF-8");
    // The worst growth is a two-byte UTF-8 character that takes four bytes in GB18030, so twice
    // the input is enough room.
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inleft = utf8.size(), outleft = out.size();
    char* o = out.data();
    iconv(cd, &in, &inleft, &o, &outleft);
    iconv_close(cd);
    // iconv lowers outleft by what it wrote. Ten Chinese characters are 30 bytes in and a buffer
    // of 76; 20 are written, 56 are left, and the string shrinks to 20.
    out.resize(out.size() - outleft);
    return out;
}

// Base64 in lines of 76, as mailers send it.
std::string base64(const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string flat(encoded);
    g_free(encoded);
    std::string out;
    // The last, shorter line ends in CR LF too, so a boundary can follow it directly: 100
    // characters become lines of 76 and 24.
    for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
    return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    // The standard fixes this generator's output for a seed, and no distribution is used, so the
    // bytes are the same with every standard library.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// Ends after a complete header line but without the blank line: the caller adds its Content-Type
// and then closes the header block.
std::string headers(const std::string& subject, int n) {
    return "Received: from mx.example.com (mx.example.com [192.0.2.1]) by mail.example.cn with ESMTPS id " +
           std::to_string(n) +
           "\r\n\tfor <me@example.cn>; Mon, 6 May 2024 09:15:00 +0800\r\n"
           "From: \"Sales Team\" <sales@example.com>\r\n"
           "To: me@example.cn, \"Li Lei\" <li.lei@example.cn>\r\n"
           "Cc: team@example.cn\r\n"
           "Subject: " + subject + "\r\n"
           "Message-ID: <bench-" + std::to_string(n) + "@example.com>\r\n"
           "In-Reply-To: <prev-" + std::to_string(n) + "@example.com>\r\n"
           "References: <root@example.com> <prev-" + std::to_string(n) + "@example.com>\r\n"
           "Date: Mon, 06 May 2024 09:15:00 +0800\r\n"
           "MIME-Version: 1.0\r\n";
}

std::string paragraph(int i) {
    return "第" + std::to_string(i) +
           "段：本季度销售额同比增长百分之十二，请各位在周五前确认下季度的目标和预算安排。"
           "The quarterly numbers are attached; please review the forecast before Friday.\r\n";
}

}  // namespace

std::string plain_message(int n) {
    std::string body;
    for (int i = 0; i < 30; ++i) body += paragraph(i);
    return headers("Quarterly numbers", n) + "Content-Type: text/plain; charset=utf-8\r\n"
           "Content-Transfer-Encoding: 8bit\r\n\r\n" + body;
}

std::string html_message(int n) {
    std::string text, html = "<html><head><style>p{font:14px sans-serif}</style></head><body><table>";
    for (int i = 0; i < 60; ++i) {
        text += paragraph(i);
        html += "<tr><td class=\"c\"><p>" + paragraph(i) + "</p><a href=\"https://example.com/x?i=" +
                std::to_string(i) + "\">link</a></td></tr>\r\n";
    }
    html += "</table></body></html>\r\n";
    return headers("=?utf-8?B?5paw5ZOB5LiK5biC?= newsletter", n) +
           "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
           "--alt\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64(text) + "--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64(html) + "--alt--\r\n";
}

std::string attachments_message(int n, std::size_t pdf_kib, std::size_t jpeg_kib) {
    std::string body;
    for (int i = 0; i < 5; ++i) body += paragraph(i);
    return headers("Contract and photos", n) +
           "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
           "--mix\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body +
           "--mix\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
           "filename*=UTF-8''%E5%90%88%E5%90%8C.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64(random_bytes(pdf_kib * 1024, static_cast<unsigned>(n))) +
           "--mix\r\nContent-Type: image/jpeg; name=\"photo.jpg\"\r\nContent-Disposition: attachment; "
           "filename=\"photo.jpg\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64(random_bytes(jpeg_kib * 1024, static_cast<unsigned>(n + 1))) + "--mix--\r\n";
}

std::string gbk_message(int n) {
    std::string body;
    for (int i = 0; i < 30; ++i) body += paragraph(i);
    // base64() ends its line with CR LF, which must not land inside the encoded word. The
    // subject's 20 GB18030 bytes give exactly 28 characters, so the cut drops just the line end; a
    // subject of another length needs another number.
    return headers("=?gb2312?B?" + base64(gbk("关于下季度预算的通知")).substr(0, 28) + "?=", n) +
           "Content-Type: text/plain; charset=\"gb2312\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + gbk(body);
}

std::vector<std::string> inbox(std::size_t count, std::size_t pdf_kib, std::size_t jpeg_kib) {
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        int n = static_cast<int>(i);
        // The pattern repeats every ten messages, so the mix is exact only for multiples of ten:
        // 25 messages are 9 plain, 10 HTML, 2 with attachments and 4 GBK.
        switch (i % 10) {
            case 0: case 1: case 2: out.push_back(plain_message(n)); break;
            case 3: case 4: case 5: case 6: out.push_back(html_message(n)); break;
            case 7: out.push_back(attachments_message(n, pdf_kib, jpeg_kib)); break;
            default: out.push_back(gbk_message(n)); break;
        }
    }
    return out;
}

}  // namespace tidepost::testsupport::corpus
