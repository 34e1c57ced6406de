#!/usr/bin/env python3
# Writes the .eml fixtures of the message parser tests. Each file shows one
# fault seen in real mail; the GBK bytes are produced here so the committed
# files hold exactly what Chinese mailers send. Run from this folder.
import base64
import quopri


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def b64_lines(data: bytes) -> str:
    s = b64(data)
    return "\n".join(s[i:i + 76] for i in range(0, len(s), 76))


def ew(text: str, label: str, codec: str) -> str:
    return "=?%s?B?%s?=" % (label, b64(text.encode(codec)))


def write(name: str, text, crlf=True):
    data = text if isinstance(text, bytes) else text.encode("utf-8")
    data = data.replace(b"\r\n", b"\n")
    if crlf:
        data = data.replace(b"\n", b"\r\n")
    with open(name, "wb") as f:
        f.write(data)


PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")
GIF = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9"
PDF = b"%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n"

# 1. Text labelled GB2312 (and a subject labelled GBK) that holds characters
#    only GBK / GB18030 have: "镕", "喆", and an emoji (4 bytes in GB18030).
write("gb2312_label_gbk_text.eml",
      "From: " + ew("朱镕基", "gb2312", "gbk") + " <Zhu@Example.CN>\n"
      "To: " + ew("李喆", "GB2312", "gbk") + " <li.zhe@example.cn>\n"
      "Subject: " + ew("会议纪要 😀", "gbk", "gb18030") + "\n"
      "Message-ID: <gbk-1@example.cn>\n"
      "Date: Mon, 06 May 2024 09:15:00 +0800\n"
      "MIME-Version: 1.0\n"
      "Content-Type: text/plain; charset=\"gb2312\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines("镕基同志：\n请于周三前提交喆的报告。\n".encode("gbk")) + "\n")

# 2. Raw 8-bit GBK in Subject and the From phrase, and an unlabelled GBK body.
write("raw_8bit_gbk_headers.eml",
      b"From: " + "王小明".encode("gbk") + b" <wang@example.cn>\n"
      b"To: team@example.cn\n"
      b"Subject: " + "关于下周的项目安排".encode("gbk") + b"\n"
      b"Message-ID: <raw-8bit@example.cn>\n"
      b"Date: Tue, 07 May 2024 10:00:00 +0800\n"
      b"MIME-Version: 1.0\n"
      b"Content-Type: text/plain\n"
      b"Content-Transfer-Encoding: 8bit\n"
      b"\n" + "大家好，项目下周一开始。\n".encode("gbk"))

# 3. File names in RFC 2231 form (UTF-8; GB2312-labelled GBK split over two
#    continuations) and as encoded words inside quoted strings.
write("rfc2231_encoded_word_names.eml",
      "From: sender@example.com\n"
      "To: you@example.com\n"
      "Subject: files\n"
      "Message-ID: <names@example.com>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\n"
      "\n"
      "--b1\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "\n"
      "four files\n"
      "--b1\n"
      "Content-Type: application/pdf\n"
      "Content-Disposition: attachment; filename*=UTF-8''%E5%B9%B4%E5%BA%A6%E6%8A%A5%E5%91%8A.pdf\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(PDF) + "\n"
      "--b1\n"
      "Content-Type: application/vnd.ms-excel\n"
      "Content-Disposition: attachment;\n"
      " filename*0*=gb2312''%D6%EC%E9%46;\n"
      " filename*1*=%BB%F9.xls\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(b"xls") + "\n"
      "--b1\n"
      "Content-Type: application/msword; name=\"" + ew("合同草案.doc", "GB2312", "gbk") + "\"\n"
      "Content-Disposition: attachment\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(b"doc") + "\n"
      "--b1\n"
      "Content-Type: image/png\n"
      "Content-Disposition: attachment; filename=\"=?utf-8?Q?photo_=E7=85=A7=E7=89=87.png?=\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(PNG) + "\n"
      "--b1--\n")

# 4. HTML only: no text/plain part anywhere.
html = ("<html><head><title>T</title><style>p{color:red}</style></head><body>"
        "<p>Hello &amp; welcome,</p><p>second&nbsp;line<br>third line</p>"
        "<script>alert(1)</script></body></html>\n")
write("html_only.eml",
      "From: News <news@example.com>\n"
      "To: you@example.com\n"
      "Subject: html only\n"
      "Message-ID: <html-only@example.com>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: text/html; charset=utf-8\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "\n" + quopri.encodestring(html.encode()).decode())

# 5. multipart/related whose HTML names its image with an upper-case "CID:".
write("related_uppercase_cid.eml",
      "From: shop@example.com\n"
      "To: you@example.com\n"
      "Subject: logo\n"
      "Message-ID: <related@example.com>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/alternative; boundary=\"alt\"\n"
      "\n"
      "--alt\n"
      "Content-Type: text/plain; charset=utf-8\n"
      "\n"
      "plain version\n"
      "--alt\n"
      "Content-Type: multipart/related; boundary=\"rel\"; type=\"text/html\"\n"
      "\n"
      "--rel\n"
      "Content-Type: text/html; charset=utf-8\n"
      "\n"
      "<p><img src=\"CID:Logo@Example.COM\"></p>\n"
      "--rel\n"
      "Content-Type: image/png\n"
      "Content-ID: <Logo@Example.COM>\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(PNG) + "\n"
      "--rel\n"
      "Content-Type: application/pdf; name=\"terms.pdf\"\n"
      "Content-ID: <terms@example.com>\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(PDF) + "\n"
      "--rel\n"
      "Content-Type: image/gif\n"
      "Content-ID: <  >\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(GIF) + "\n"
      "--rel--\n"
      "--alt--\n")

# 6. Attachments without any file name, one without a Content-Type and one
#    whose type names no subtype.
write("unnamed_parts.eml",
      "From: scanner@example.com\n"
      "To: you@example.com\n"
      "Subject: scans\n"
      "Message-ID: <unnamed@example.com>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"u\"\n"
      "\n"
      "--u\n"
      "Content-Type: text/plain\n"
      "\n"
      "scans attached\n"
      "--u\n"
      "Content-Type: image/jpeg\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(JPEG) + "\n"
      "--u\n"
      "Content-Type: application/pdf\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(PDF) + "\n"
      "--u\n"
      "Content-Disposition: attachment\n"
      "\n"
      "no type at all\n"
      "--u\n"
      "Content-Type: application\n"
      "Content-Disposition: attachment\n"
      "\n"
      "no subtype\n"
      "--u--\n")

# 7. Dispositions in capitals: ATTACHMENT with a Content-ID is still a file.
write("uppercase_attachment.eml",
      "From: report@example.com\n"
      "To: you@example.com\n"
      "Subject: chart\n"
      "Message-ID: <upper@example.com>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"m\"\n"
      "\n"
      "--m\n"
      "Content-Type: text/plain\n"
      "\n"
      "see chart\n"
      "--m\n"
      "Content-Type: image/png\n"
      "Content-Disposition: ATTACHMENT; filename=chart.png\n"
      "Content-ID: <Chart@Example.com>\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(PNG) + "\n"
      "--m\n"
      "Content-Type: image/gif\n"
      "Content-Disposition: INLINE\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(GIF) + "\n"
      "--m\n"
      "Content-Type: image/jpeg\n"
      "Content-ID: <photo@example.com>\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(JPEG) + "\n"
      "--m--\n")

# 8. A multipart whose closing boundary never comes (cut-off message).
write("missing_closing_boundary.eml",
      "From: cut@example.com\n"
      "To: you@example.com\n"
      "Subject: cut off\n"
      "Message-ID: <cut@example.com>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"cut\"\n"
      "\n"
      "--cut\n"
      "Content-Type: text/plain\n"
      "\n"
      "body before the file\n"
      "--cut\n"
      "Content-Type: text/csv; name=\"data.csv\"\n"
      "Content-Disposition: attachment; filename=\"data.csv\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(b"a,b\n1,2\n") + "\n")

# 9. A forwarded message attached as message/rfc822, itself with a file.
inner = ("From: Inner Sender <inner@example.org>\n"
         "To: you@example.com\n"
         "Subject: Inner\n"
         "Message-ID: <inner@example.org>\n"
         "MIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"in\"\n"
         "\n"
         "--in\n"
         "Content-Type: text/plain\n"
         "\n"
         "inner body\n"
         "--in\n"
         "Content-Type: application/pdf; name=\"inner.pdf\"\n"
         "Content-Disposition: attachment; filename=\"inner.pdf\"\n"
         "Content-Transfer-Encoding: base64\n"
         "\n" + b64_lines(PDF) + "\n"
         "--in--\n")
write("rfc822_attachment.eml",
      "From: fwd@example.com\n"
      "To: you@example.com\n"
      "Subject: Fwd: Inner\n"
      "Message-ID: <fwd@example.com>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"f\"\n"
      "\n"
      "--f\n"
      "Content-Type: text/plain\n"
      "\n"
      "See attached.\n"
      "--f\n"
      "Content-Type: message/rfc822\n"
      "Content-Disposition: attachment\n"
      "\n" + inner +
      "--f--\n")

# 10. One message, once with CR LF and once with LF line ends, its To and
#     From folded.
same = ("From: \"Zhang San\"\n <zhang@example.com>\n"
        "To: a@example.com,\n\tb@example.com\n"
        "Subject: line ends\n"
        "Message-ID: <line-ends@example.com>\n"
        "Date: Wed, 08 May 2024 12:00:00 +0000\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"le\"\n"
        "\n"
        "--le\n"
        "Content-Type: text/plain; charset=utf-8\n"
        "\n"
        "first line\nsecond line\n"
        "--le\n"
        "Content-Type: application/octet-stream; name=\"blob.bin\"\n"
        "Content-Transfer-Encoding: base64\n"
        "\n" + b64_lines(bytes(range(256))) + "\n"
        "--le--\n")
write("line_ends_crlf.eml", same, crlf=True)
write("line_ends_lf.eml", same, crlf=False)

# Imperfect mail that old mailers, list servers and broken gateways send
# every day; each still shows its text.

# 11. A Content-Type that names no subtype: plain text in the charset it names.
write("content_type_without_subtype.eml",
      b"From: Old Mailer <old@example.com>\n"
      b"To: you@example.com\n"
      b"Subject: no subtype\n"
      b"Message-ID: <no-subtype@example.com>\n"
      b"Date: Thu, 09 May 2024 08:00:00 +0000\n"
      b"MIME-Version: 1.0\n"
      b"Content-Type: text; charset=iso-8859-1\n"
      b"Content-Transfer-Encoding: 8bit\n"
      b"\n"
      b"Caf\xe9 opens at nine.\n")

# 12. A header block that runs straight into the body, without the blank
#    line; a later line of the body looks like a header.
write("header_block_without_blank_line.eml",
      "From: Gateway <gw@example.com>\n"
      "To: you@example.com\n"
      "Subject: no blank line\n"
      "Message-ID: <no-blank@example.com>\n"
      "Date: Thu, 09 May 2024 09:00:00 +0000\n"
      "The report is attached below.\n"
      "Note: totals are in euros.\n")

# 13. No header block at all: a bare fragment as digests deliver it.
write("no_header_block.eml",
      "Meeting moved to Friday, same room.\n"
      "Bring the printed agenda.\n")

# 14. The text itself as an inline part with a file name, then a file.
write("inline_text_with_file_name.eml",
      "From: legacy@example.com\n"
      "To: you@example.com\n"
      "Subject: inline text file\n"
      "Message-ID: <inline-text@example.com>\n"
      "MIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"it\"\n"
      "\n"
      "--it\n"
      "Content-Type: text/plain; charset=utf-8; name=\"msg.txt\"\n"
      "Content-Disposition: inline; filename=\"msg.txt\"\n"
      "\n"
      "Quarterly figures are in the PDF.\n"
      "--it\n"
      "Content-Type: application/pdf; name=\"q2.pdf\"\n"
      "Content-Disposition: attachment; filename=\"q2.pdf\"\n"
      "Content-Transfer-Encoding: base64\n"
      "\n" + b64_lines(PDF) + "\n"
      "--it--\n")

# 15. A From without a domain.
write("from_without_domain.eml",
      "From: foo\n"
      "To: you@example.com\n"
      "Subject: local sender\n"
      "Message-ID: <local-sender@example.com>\n"
      "\n"
      "Sent from a host without a mail domain.\n")
