#!/usr/bin/env python3
"""Writes a few hundred realistic messages for the demo mailbox.

    scripts/demo-mail.py OUTPUT_DIR [--count N] [--to ADDRESS] [--seed S]
                         [--images DIR --images-url URL] [--reading-paths]
                         [--older N] [--app-mail] [--scene-samples]
                         [--work-mail N] [--team-mail [--team-to ADDRESS]]

Each message is one RFC 822 file (NNNN.eml) in OUTPUT_DIR: Chinese and
English mail from colleagues, customers and suppliers, threads with
replies, HTML newsletters, notices from services and from the product's
own platform (signed, as the receiving server reports), and messages with
attachments (CSV, plain text, a small PNG, a small PDF). With
--reading-paths, the newest messages more show each way an attachment is
read: a Word document, a workbook, an attached e-mail, a ZIP archive, a
scanned (image-only) PDF and a PDF with a password (encrypted with qpdf; the
password is in the mail), and a later PDF under the same password, which
the program opens by itself once the first one's password is saved. Dates spread over
the last three weeks, so a first sync takes them all; each file's
modification time is the message's arrival time. The same seed gives the
same messages. With --images, the newsletters' pictures are written as
PNG files into DIR and the newsletters load them from URL (a plain-http
server on this computer), so a reader shows them through its image proxy.
With --older, N more messages arrived 35 to 150 days ago: a first sync,
which takes the newest mail, leaves them on the server, where the mail
tidy-up finds them (files "older-NNNN.eml"). With --app-mail, a card
statement, a flight notice and an electricity bill join the newest: mail
the bill and trip apps and the demo's electricity plug-in make works of.
With --scene-samples, a recurring kind of mail to draft a custom plug-in
from: monthly property-fee bills with an amount and a due date from two
companies' domains and one from a webmail address (files "scene-NNNN.eml").
With --work-mail, the mail the first N open works of the demo came from
(scripts/demo_works.py: a bank's statements, an airline's notices, the
landlord's rent notices, a customer's questions), from the last four days,
each Message-ID naming its work (files "work-NNNN.eml"). With --team-mail,
the demo team's mail (scripts/demo_team.py) goes into OUTPUT_DIR/team, for
the team's own mailbox (addressed to --team-to).
"""

import argparse
import base64
import datetime
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib
from email.headerregistry import Address
from email.message import EmailMessage
from email.utils import format_datetime
from pathlib import Path

import demo_team
import demo_works

PEOPLE = [
    ("王芳", "wang.fang", "huaxin-trade.cn"),
    ("李强", "li.qiang", "huaxin-trade.cn"),
    ("张伟", "zhang.wei", "dongfang-logistics.com"),
    ("刘洋", "liu.yang", "dongfang-logistics.com"),
    ("陈静", "chen.jing", "lanting-design.cn"),
    ("赵磊", "zhao.lei", "jinqiao-parts.com"),
    ("Emma Clarke", "emma.clarke", "northwind-supplies.co.uk"),
    ("James Porter", "j.porter", "harbourline.com"),
    ("Sofia Martins", "sofia", "atlas-freight.eu"),
    ("Daniel Kim", "dkim", "brightpath.io"),
    ("Priya Natarajan", "priya.n", "meridian-tech.com"),
    ("Lucas Weber", "l.weber", "weber-industrie.de"),
]

NEWSLETTERS = [
    ("行业周报", "weekly", "supplychain-news.cn", "zh"),
    ("TechBrief", "newsletter", "techbrief.io", "en"),
    ("跨境电商观察", "digest", "crossborder-insight.com", "zh"),
    ("Product Updates", "updates", "cloudnote.app", "en"),
]

NOTICES = [
    ("系统通知", "noreply", "pay.huaxin-trade.cn", "zh"),
    ("GitLab", "gitlab", "git.brightpath.io", "en"),
    ("Calendar", "calendar-notification", "meridian-tech.com", "en"),
    ("物流提醒", "notify", "dongfang-logistics.com", "zh"),
]

# Notices of the product's own platform: marked by their origin header and
# signed by the platform's domain, which the receiving server vouches for on
# top of the message, above the Received field of the hop that brought it in
# (the demo's seed names this sender as the platform's).
PLATFORM_SENDER = ("TidePost", "notice", "notice.tidepost.test")
PLATFORM_AUTH = (f"Authentication-Results: localhost; dkim=pass header.d={PLATFORM_SENDER[2]} "
                 "header.s=demo\n").encode()

ZH_TOPICS = [
    ("关于第三季度采购订单的确认", "请确认附件中的采购订单明细，数量和交期如有调整请在周五前回复。"),
    ("样品寄送安排", "样品已经准备好，预计明天上午寄出，快递单号稍后发给您。"),
    ("报价单更新", "根据最新的原材料价格，我们调整了部分型号的报价，详见附件。"),
    ("会议纪要：新品发布准备", "今天会议确定了发布时间和分工，请各位按照纪要推进。"),
    ("发票已开具", "上月的增值税发票已经开好，纸质版将随货寄出。"),
    ("合同条款修改意见", "法务对付款条件提出了两点修改意见，麻烦看一下是否可以接受。"),
    ("仓库盘点结果", "本周盘点已完成，差异清单见附件，请财务核对。"),
    ("客户投诉处理进展", "客户反馈的包装破损问题已经联系物流公司调查，预计三天内给出结论。"),
    ("下周出差安排", "下周二到周四在深圳拜访客户，行程和酒店已经订好。"),
    ("付款提醒", "订单 PO-2024-{n} 的尾款将于本月底到期，请安排付款。"),
]

EN_TOPICS = [
    ("Quarterly review: shipment volumes", "Attached are the shipment volumes for the quarter. The trend in the last month looks good."),
    ("Re-scheduling our call", "Something came up on my side. Could we move our call to Thursday at 10:00?"),
    ("Invoice INV-{n} overdue", "Our records show invoice INV-{n} is now 14 days overdue. Please let us know when to expect payment."),
    ("Draft agreement for review", "Please find the draft agreement attached. Comments by the end of next week would be great."),
    ("Welcome to the pilot programme", "Thanks for joining the pilot. Your account is ready and the onboarding guide is attached."),
    ("Question about lead times", "Could you confirm the current lead time for part 7740-B? Our customer is asking."),
    ("Trade fair follow-up", "It was great meeting you at the fair. As promised, here is our catalogue."),
    ("Security update required", "A new release fixes an issue in the login flow. Please update before Friday."),
    ("Team offsite ideas", "We are collecting ideas for the offsite. Reply with your suggestions."),
    ("Packaging change notice", "From next month our cartons change size. The new dimensions are in the attached sheet."),
]


def png_bytes(rng):
    """A small valid PNG: a 16x16 block of one colour."""
    w = h = 16
    colour = bytes(rng.randrange(256) for _ in range(3))
    raw = b"".join(b"\x00" + colour * w for _ in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pdf_of(objects):
    """A PDF file of the numbered objects (the first one the catalog)."""
    out = b"%PDF-1.4\n"
    offsets = []
    for i, obj in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n".encode() + obj + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for off in offsets:
        out += f"{off:010d} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


def pdf_bytes(text):
    """A one-page PDF with one line of ASCII text."""
    content = f"BT /F1 14 Tf 72 720 Td ({text}) Tj ET".encode()
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length " + str(len(content)).encode() + b" >>\nstream\n" + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    return pdf_of(objects)


def scanned_pdf_bytes():
    """A one-page PDF that only paints an image, as a scanner writes it."""
    pixels = bytes([200, 200, 200]) * 64 * 64
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R >> >> >>",
        b"<< /Length 34 >>\nstream\nq 400 0 0 400 100 200 cm /Im1 Do Q\nendstream",
        b"<< /Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        b"/Filter /FlateDecode /Length " + str(len(zlib.compress(pixels))).encode() + b" >>\nstream\n"
        + zlib.compress(pixels) + b"\nendstream",
    ]
    return pdf_of(objects)


def locked_pdf_bytes(text, password):
    """A PDF encrypted with qpdf (AES-256); None when qpdf is missing."""
    qpdf = shutil.which("qpdf")
    if not qpdf:
        return None
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, "in.pdf"), os.path.join(d, "out.pdf")
        Path(src).write_bytes(pdf_bytes(text))
        subprocess.run([qpdf, "--encrypt", password, password + "-owner", "256", "--", src, dst], check=True)
        return Path(dst).read_bytes()


def zip_bytes(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            z.writestr(name, data)
    return buf.getvalue()


def docx_bytes(paragraphs):
    body = "".join(f"<w:p><w:r><w:t>{p}</w:t></w:r></w:p>" for p in paragraphs)
    return zip_bytes([
        ("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" '
         'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'),
        ("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
         '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>'),
        ("word/document.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document '
         f'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>{body}</w:body></w:document>'),
    ])


def xlsx_bytes(rows):
    def cell(ref, v):
        if isinstance(v, (int, float)):
            return f'<c r="{ref}"><v>{v}</v></c>'
        return f'<c r="{ref}" t="inlineStr"><is><t>{v}</t></is></c>'
    sheet = "".join(
        f'<row r="{i + 1}">' + "".join(cell(f"{chr(65 + j)}{i + 1}", v) for j, v in enumerate(r)) + "</row>"
        for i, r in enumerate(rows))
    ns = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    return zip_bytes([
        ("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/>'
         '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
         '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>'),
        ("_rels/.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
         f'<Relationship Id="rId1" Type="{rel}/officeDocument" Target="xl/workbook.xml"/></Relationships>'),
        ("xl/workbook.xml", f'<?xml version="1.0" encoding="UTF-8"?><workbook {ns} xmlns:r="{rel}"><sheets>'
         '<sheet name="报价" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        ("xl/_rels/workbook.xml.rels", '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
         f'<Relationship Id="rId1" Type="{rel}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>'),
        ("xl/worksheets/sheet1.xml", f'<?xml version="1.0" encoding="UTF-8"?><worksheet {ns}><sheetData>{sheet}</sheetData></worksheet>'),
    ])


def plain(sender, me, subject, text):
    """A plain-text message from `sender` to `me`."""
    msg = EmailMessage()
    msg["From"] = sender
    msg["To"] = me
    msg["Subject"] = subject
    msg.set_content(text)
    return msg


def reading_paths(me, when_of):
    """The messages that show each reading path, newest first."""
    sender = Address("赵敏", "zhao.min", "huaxin-trade.cn")
    out = []

    def mail(subject, text):
        return plain(sender, me, subject, text)

    m = mail("合同草案（Word）", "您好，\n\n合同草案见附件 Word 文档，请审阅。\n\n赵敏")
    m.add_attachment(docx_bytes(["采购合同草案", "第一条：甲方向乙方采购 TP-2040 型号 500 件。", "第二条：交货期为合同签订后 30 天。"]),
                     maintype="application", subtype="vnd.openxmlformats-officedocument.wordprocessingml.document",
                     filename="合同草案.docx")
    out.append(m)
    m = mail("报价表（Excel）", "您好，\n\n本月报价见附件表格。\n\n赵敏")
    m.add_attachment(xlsx_bytes([["型号", "数量", "单价"], ["TP-2040", 500, 12.5], ["TP-3100", 120, 48]]),
                     maintype="application", subtype="vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                     filename="报价表.xlsx")
    out.append(m)
    inner = mail("Fw: 到货确认", "货物已于今天上午到达仓库，数量无误。")
    inner["Date"] = format_datetime(when_of(2).astimezone(datetime.timezone(datetime.timedelta(hours=8))))
    inner.add_attachment("到货 500 件，外箱完好。\n".encode("utf-8"), maintype="text", subtype="plain", filename="签收单.txt")
    m = mail("转发：到货确认", "您好，\n\n转发仓库的到货确认邮件，见附件。\n\n赵敏")
    m.add_attachment(inner)
    out.append(m)
    m = mail("资料包（ZIP）", "您好，\n\n产品资料打包在附件里。\n\n赵敏")
    m.add_attachment(zip_bytes([("说明.txt", "产品说明".encode("utf-8")), ("参数.csv", "型号,功率\nTP-2040,40W\n")]),
                     maintype="application", subtype="zip", filename="资料包.zip")
    out.append(m)
    m = mail("签字页扫描件", "您好，\n\n签字页的扫描件见附件。\n\n赵敏")
    m.add_attachment(scanned_pdf_bytes(), maintype="application", subtype="pdf", filename="签字页扫描.pdf")
    out.append(m)
    locked = locked_pdf_bytes("Confidential price list 2026", "tide2026")
    if locked:
        # a later price list under the same password: once the first one's
        # password is saved, the program opens this one by itself
        m = mail("价目表更新", "您好，\n\n价目表更新了，附件密码和上次一样。\n\n赵敏")
        m.add_attachment(locked_pdf_bytes("Confidential price list 2026, revised", "tide2026"),
                         maintype="application", subtype="pdf", filename="价目表-更新.pdf")
        out.append(m)
        m = mail("加密价目表", "您好，\n\n价目表已加密，打开密码是 tide2026。\n\n赵敏")
        m.add_attachment(locked, maintype="application", subtype="pdf", filename="价目表.pdf")
        out.append(m)
    else:
        print("qpdf is missing: the demo has no password-protected PDF", file=sys.stderr)
    return out


def app_mail(me, when_of):
    """A card statement, a flight notice and an electricity bill: mail the bill and trip apps and the
    demo's switched-on plug-in make works of."""
    def mail(sender, subject, text):
        return plain(sender, me, subject, text)

    day = lambda days: (when_of(0) + datetime.timedelta(days=days)).strftime("%Y-%m-%d")
    return [
        mail(Address("招商银行信用卡", "statement", "cmbchina.com"), "招商银行信用卡电子账单",
             f"尊敬的客户：\n\n您本期信用卡账单已出。本期应还金额：¥3,280.50，到期还款日：{day(12)}。\n\n招商银行信用卡中心"),
        mail(Address("东方航空", "notice", "ceair.com"), "航班提醒：MU5137 北京—上海",
             f"尊敬的旅客：\n\n您预订的 MU5137 航班（北京首都—上海虹桥）将于 {day(6)} 08:30 起飞，请提前办理值机。\n\n中国东方航空"),
        mail(Address("城市电力", "billing", "power.example"), "本月电费账单",
             f"您好：\n\n您本月电费 268.40 元，请于 {day(15)} 前缴纳。\n\n城市电力客服"),
    ]


def attach_some(msg, rng, zh):
    kind = rng.choice(["csv", "txt", "png", "pdf"])
    if kind == "csv":
        rows = ["型号,数量,单价" if zh else "part,quantity,unit price"]
        for _ in range(rng.randrange(3, 12)):
            rows.append(f"TP-{rng.randrange(1000, 9999)},{rng.randrange(10, 500)},{rng.randrange(5, 300)}.00")
        msg.add_attachment(("\n".join(rows) + "\n").encode("utf-8"), maintype="text", subtype="csv",
                           filename="订单明细.csv" if zh else "order-lines.csv")
    elif kind == "txt":
        msg.add_attachment("备注：请以最终确认版本为准。\n" if zh else "Note: the signed version prevails.\n",
                           filename="备注.txt" if zh else "notes.txt")
    elif kind == "png":
        msg.add_attachment(png_bytes(rng), maintype="image", subtype="png", filename="screenshot.png")
    else:
        msg.add_attachment(pdf_bytes("Quotation / Invoice"), maintype="application", subtype="pdf",
                           filename="报价单.pdf" if zh else "quotation.pdf")


def newsletter_html(name, zh, rng, n, images_url=None):
    items = []
    for i in range(rng.randrange(3, 6)):
        title = (f"第 {i + 1} 条：本周要闻 {rng.randrange(100)}" if zh else f"Story {i + 1}: what changed this week")
        body = ("港口吞吐量回升，海运价格小幅回落。" if zh else "Port volumes recovered while freight rates eased slightly.")
        items.append(f'<tr><td style="padding:12px 0"><h2 style="font-size:18px;margin:0">{title}</h2>'
                     f'<p style="color:#444">{body}</p><a href="https://example.com/read/{n}/{i}">'
                     f'{"阅读全文" if zh else "Read more"}</a></td></tr>')
    logo = "https://example.com/logo.png"
    if images_url:
        logo = f"{images_url}newsletter-{[n[0] for n in NEWSLETTERS].index(name)}.png"
    return (f'<!doctype html><html><head><meta charset="utf-8"><title>{name}</title>'
            f'<style>body{{font-family:sans-serif}} .footer{{color:#999;font-size:12px}}</style></head>'
            f'<body><table width="600" align="center"><tr><td><img src="{logo}" alt="{name}" '
            f'width="120"></td></tr>{"".join(items)}<tr><td class="footer">'
            f'{"不想再收到？" if zh else "Not interested any more?"} '
            f'<a href="https://example.com/unsubscribe">{"退订" if zh else "Unsubscribe"}</a></td></tr></table>'
            f'</body></html>')


SCENE_SENDERS = [
    ("蓝苑物业", "billing", "lanyuan-property.cn"),
    ("City Power", "invoices", "citypower-energy.com"),
    ("小区管家", "xiaoqu.guanjia", "163.com"),
]


def scene_samples(me, now):
    """Monthly bills of one kind, newest first, with the hours since each arrived."""
    out = []
    for i in range(6):
        name, local, domain = SCENE_SENDERS[i % len(SCENE_SENDERS)]
        due = (now + datetime.timedelta(days=10 - i)).strftime("%Y-%m-%d")
        month = (now - datetime.timedelta(days=30 * i)).month
        msg = EmailMessage()
        msg["To"] = me
        msg["From"] = Address(name, local, domain)
        if domain.endswith(".com") and not domain.startswith("163"):
            msg["Subject"] = f"Your electricity bill for month {month}"
            msg.set_content(f"Hello,\n\nYour bill for month {month} is ready. Amount due: $86.{i}0, "
                            f"due {due}.\n\nCity Power")
        else:
            msg["Subject"] = f"{month}月物业费缴费通知"
            msg.set_content(f"业主您好：\n\n您 {month} 月的物业费账单已出，金额 ¥{320 + i}.00 元，"
                            f"请于 {due} 前缴纳。\n\n{name}")
        out.append((msg, 20 + 24 * i))
    return out


def team_mail(to, now):
    """The demo team's mail (scripts/demo_team.py), with the arrival time of each."""
    out = []
    for subject, (name, address), text, attachment, _labels, _action, _summary, hours in demo_team.TEAM_MAIL:
        when = now - datetime.timedelta(hours=hours)
        msg = EmailMessage()
        msg["From"] = Address(name, addr_spec=address)
        msg["To"] = to
        msg["Subject"] = subject
        msg["Date"] = format_datetime(when.astimezone(datetime.timezone(datetime.timedelta(hours=8))))
        msg.set_content(text)
        if attachment:
            msg.add_attachment(pdf_bytes("Quotation / Invoice"),
                               maintype="application", subtype="pdf", filename=attachment)
        out.append((msg, when))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--to", default="demo@tidepost.test")
    parser.add_argument("--seed", type=int, default=18)
    parser.add_argument("--images", help="folder for the newsletters' pictures")
    parser.add_argument("--images-url", help="where a reader loads that folder from (ends in /)")
    parser.add_argument("--reading-paths", action="store_true", help="add the attachment-reading messages")
    parser.add_argument("--older", type=int, default=0, help="messages from 35 to 150 days ago")
    parser.add_argument("--app-mail", action="store_true", help="add a card statement, a flight notice and an electricity bill")
    parser.add_argument("--scene-samples", action="store_true", help="add bills to draft a custom plug-in from")
    parser.add_argument("--work-mail", type=int, default=0, metavar="N",
                        help="add the mail the first N open works of the demo came from")
    parser.add_argument("--team-mail", action="store_true", help="write the demo team's mail into OUTPUT_DIR/team")
    parser.add_argument("--team-to", default="team@tidepost.test", help="the team mailbox's address")
    args = parser.parse_args()
    if args.images:
        os.makedirs(args.images, exist_ok=True)
        pictures = random.Random(args.seed)
        for i in range(len(NEWSLETTERS)):
            with open(os.path.join(args.images, f"newsletter-{i}.png"), "wb") as f:
                f.write(png_bytes(pictures))

    rng = random.Random(args.seed)
    out = Path(args.output)
    out.mkdir(parents=True, exist_ok=True)
    me = Address("演示用户", *args.to.split("@", 1))
    now = datetime.datetime.now(datetime.timezone.utc)
    threads = []  # (subject, message id, sender) of earlier personal mail

    for n in range(args.count):
        when = now - datetime.timedelta(minutes=rng.randrange(10, 21 * 24 * 60))
        roll = rng.random()
        msg = EmailMessage()
        msg["To"] = me
        msg["Date"] = format_datetime(when.astimezone(datetime.timezone(datetime.timedelta(hours=8))))
        if roll < 0.12:
            name, local, domain, lang = rng.choice(NEWSLETTERS)
            zh = lang == "zh"
            msg["From"] = Address(name, local, domain)
            msg["Subject"] = (f"{name} | 第 {n % 52 + 1} 期" if zh else f"{name} #{n % 52 + 1}: this week's highlights")
            msg["List-Unsubscribe"] = "<https://example.com/unsubscribe>"
            msg.set_content("请用支持 HTML 的客户端查看本期内容。" if zh else "View this issue in an HTML-capable client.")
            msg.add_alternative(newsletter_html(name, zh, rng, n, args.images_url), subtype="html")
        elif roll < 0.22:
            name, local, domain, lang = rng.choice(NOTICES)
            zh = lang == "zh"
            msg["From"] = Address(name, local, domain)
            if zh:
                msg["Subject"] = rng.choice(["您的账单已出", "包裹已签收", "登录提醒", "付款成功通知"])
                msg.set_content(f"尊敬的用户：\n\n您的账户有一条新的通知（编号 {rng.randrange(10**6)}）。\n\n此邮件由系统自动发送，请勿回复。")
            else:
                msg["Subject"] = rng.choice(["Pipeline failed for main", "Invitation: weekly sync", "Your export is ready",
                                             "New sign-in to your account"])
                msg.set_content(f"Hello,\n\nThere is a new notification for your account (ref {rng.randrange(10**6)}).\n\n"
                                "This message was sent automatically.")
        elif roll < 0.24:
            msg["From"] = Address(*PLATFORM_SENDER)
            msg["Subject"] = f"新建工作流：订单 PO-2024-{1000 + n} 已分配给你 (Assigned to you)"
            msg["X-Tidal-Mail-Origin"] = "workflow"
            msg.set_content("你有一条新的工作流待处理。\n\nYou have a new workflow item. This message was sent automatically.")
        else:
            name, local, domain = rng.choice(PEOPLE)
            zh = not all(ord(c) < 128 for c in name)
            sender = Address(name, local, domain)
            msg["From"] = sender
            if threads and rng.random() < 0.25:
                subject, parent_id, _ = rng.choice(threads)
                msg["Subject"] = ("回复：" if zh else "Re: ") + subject
                msg["In-Reply-To"] = parent_id
                msg["References"] = parent_id
                text = ("收到，谢谢！我们这边没问题，按计划进行。" if zh else "Thanks, that works for us. Let's go ahead as planned.")
            else:
                subject, text = rng.choice(ZH_TOPICS if zh else EN_TOPICS)
                subject = subject.format(n=1000 + n)
                text = text.format(n=1000 + n)
                msg["Subject"] = subject
            if rng.random() < 0.3:
                msg["Cc"] = Address(*rng.choice(PEOPLE))
            sign = f"\n\n{name}\n{domain}"
            msg.set_content(("您好，\n\n" if zh else "Hi,\n\n") + text + sign)
            if rng.random() < 0.3:
                attach_some(msg, rng, zh)
            threads.append((msg["Subject"], None, sender))
        msg["Message-ID"] = f"<demo-{args.seed}-{n:04d}@{msg['From'].addresses[0].domain}>"
        if threads and threads[-1][1] is None:
            threads[-1] = (threads[-1][0], msg["Message-ID"], threads[-1][2])
        path = out / f"{n:04d}.eml"
        data = bytes(msg)
        if msg["X-Tidal-Mail-Origin"]:
            hop = f"Received: from mail.{PLATFORM_SENDER[2]} by localhost with ESMTPS; {format_datetime(when)}\n"
            data = PLATFORM_AUTH + hop.encode() + data
        path.write_bytes(data)
        os.utime(path, (when.timestamp(), when.timestamp()))  # the arrival time the mail server reports
    when_of = lambda hours: now - datetime.timedelta(hours=hours)
    extra = (reading_paths(me, when_of) if args.reading_paths else []) + (app_mail(me, when_of) if args.app_mail else [])
    for i, msg in enumerate(extra):
        n = args.count + i
        when = now - datetime.timedelta(minutes=5 + i)
        msg["Date"] = format_datetime(when.astimezone(datetime.timezone(datetime.timedelta(hours=8))))
        msg["Message-ID"] = f"<demo-{args.seed}-{n:04d}@{msg['From'].addresses[0].domain}>"
        path = out / f"{n:04d}.eml"
        path.write_bytes(bytes(msg))
        os.utime(path, (when.timestamp(), when.timestamp()))
    older = random.Random(args.seed + 1)
    for i in range(args.older):
        when = now - datetime.timedelta(minutes=older.randrange(35 * 24 * 60, 150 * 24 * 60))
        name, local, domain = older.choice(PEOPLE)
        zh = not all(ord(c) < 128 for c in name)
        subject, text = older.choice(ZH_TOPICS if zh else EN_TOPICS)
        msg = EmailMessage()
        msg["To"] = me
        msg["From"] = Address(name, local, domain)
        msg["Subject"] = subject.format(n=5000 + i)
        msg["Date"] = format_datetime(when.astimezone(datetime.timezone(datetime.timedelta(hours=8))))
        msg["Message-ID"] = f"<demo-{args.seed}-older-{i:04d}@{domain}>"
        msg.set_content(("您好，\n\n" if zh else "Hi,\n\n") + text.format(n=5000 + i) + f"\n\n{name}\n{domain}")
        path = out / f"older-{i:04d}.eml"
        path.write_bytes(bytes(msg))
        os.utime(path, (when.timestamp(), when.timestamp()))
    bills = scene_samples(me, now) if args.scene_samples else []
    for i, (msg, hours) in enumerate(bills):
        when = now - datetime.timedelta(hours=hours)
        msg["Date"] = format_datetime(when.astimezone(datetime.timezone(datetime.timedelta(hours=8))))
        msg["Message-ID"] = f"<demo-{args.seed}-scene-{i:04d}@{msg['From'].addresses[0].domain}>"
        path = out / f"scene-{i:04d}.eml"
        path.write_bytes(bytes(msg))
        os.utime(path, (when.timestamp(), when.timestamp()))
    works = demo_works.work_mail(demo_works.generate("", "", "", now=now)["works"], me, now, args.work_mail)
    for i, (msg, when) in enumerate(works):
        path = out / f"work-{i:04d}.eml"
        path.write_bytes(bytes(msg))
        os.utime(path, (when.timestamp(), when.timestamp()))
    team = team_mail(args.team_to, now) if args.team_mail else []
    if team:
        (out / "team").mkdir(exist_ok=True)
    for i, (msg, when) in enumerate(team):
        msg["Message-ID"] = f"<demo-{args.seed}-team-{i:04d}@{msg['From'].addresses[0].domain}>"
        path = out / "team" / f"{i:04d}.eml"
        path.write_bytes(bytes(msg))
        os.utime(path, (when.timestamp(), when.timestamp()))
    print(f"{args.count + len(extra) + args.older + len(bills) + len(works)} messages in {out}"
          + (f", {len(team)} in {out / 'team'}" if team else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
