#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs (tests/fuzz/seeds/<target>/) and,
with --deep DIR, the large generated regression inputs into DIR/<target>/:
the hand-found crashes (a deeply nested JSON body, nested unclosed HTML, a
50,000-deep nesting, a tag with 100,000 attributes, gateway answers 200,000
deep) and their relatives for every reader they reach.
The seeds are committed; run this again after changing it."""
import base64
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
EML = os.path.join(HERE, "..", "support", "eml")


def write(root, target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def seeds(root):
    # JSON bodies
    json_texts = [
        '{}', '[]', 'null', '"text"', '12.5e3', '{"a":1,"a":2}', '{"name":"账户","ids":["a","b"],"on":true}',
        '[1,[2,[3,[4]]]]', '{"x":"\\ud83d\\ude00"}', ' \n{"k": -0}\t', '{"a":', '[1,2,]', '"\\u0000"',
        '{"n":18446744073709551616}', '[' * 64 + ']' * 64, '[' * 65 + ']' * 65,
    ]
    for i, t in enumerate(json_texts):
        write(root, "json_body", f"seed-{i:02}", t)

    # local API requests: method, address, headers, blank line, body
    boundary = "----tidepostboundary"
    form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n标题\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"报告 \\\"1\\\".pdf\"\r\n"
            f"Content-Type: application/PDF; x=1\r\n\r\n%PDF-1.4 bytes\r\n--{boundary}--\r\n")
    requests = [
        "GET\n/api/mail/list?page=2&q=%E4%BD%A0+%E5%A5%BD&q=x\nx-ui-lang: en\n\n",
        "POST\n/api/labels/save\ncontent-type: application/json\n\n{\"name\":\"工作\",\"color\":\"#fff\"}",
        "POST\nquillhub://localhost/api/x/%2F..%2F/y?\ncontent-type: application/json\n\n[[[]]]",
        f"POST\n/api/upload\ncontent-type: multipart/form-data; boundary={boundary}\n\n{form}",
        f"POST\n/api/upload\ncontent-type: multipart/form-data; boundary=\"{boundary}\"\n\n--{boundary}\r\nContent-Disposition: form-data; name=\"f\"; filename*=UTF-8''%E6%96%87.txt\r\n\r\nabc",
        "PATCH\n/api/a//b/%zz/%E4\ncontent-type: text/plain\x01\n\nbody",
        "DELETE\n/notapi/x\n\n",
        "OPTIONS\n/api/\nX-UI-LANG:  en \n\n",
    ]
    for i, t in enumerate(requests):
        write(root, "api_request", f"seed-{i:02}", t)

    # raw messages: the mail fixtures of the tests, and a few more
    mime = []
    for name in sorted(os.listdir(EML)):
        if name.endswith(".eml"):
            with open(os.path.join(EML, name), "rb") as f:
                mime.append(f.read())
    mime += [
        b"Subject: =?utf-8?B?5L2g5aW9?=\r\nFrom: \"A\" <a@b.c>\r\nTo: x@y.z, grp: m@n.o;\r\n"
        b"Message-ID: <<id@x>>\r\nReferences: <1@x> <2@x>\r\nDate: Tue, 1 Jul 2025 10:00:00 +0800\r\n\r\nbody\r\n",
        b"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=gb2312\r\n\r\n\xc4\xe3\xba\xc3\r\n"
        b"--b\r\nContent-Type: image/png; name=a.png\r\nContent-ID: <A@B>\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--b--\r\n",
        b"Content-Type: multipart/related; boundary=r\r\n\r\n--r\r\nContent-Type: text/html\r\n\r\n<img src=cid:x>\r\n"
        b"--r\r\nContent-Type: image/gif\r\nContent-ID: <x>\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nGIF=\r\n89a\r\n--r--\r\n",
    ]
    for i, m in enumerate(mime):
        write(root, "mime", f"seed-{i:02}", m)

    # HTML bodies
    html = [
        "<p>Hello <b>world</b></p>",
        "<html><head><title>t</title><style>p{background:url(http://x/y.png)}</style></head><body onload=x()><p>text long enough</p></body></html>",
        "<a href=\"javascript:alert(1)\">x</a><a href=\" jav&#x09;ascript:alert(1)\">y</a><a href=\"https://ok.example/\">link text here</a>",
        "<img src=\"cid:logo@example\"><img src=\"http://img.example/a.png\"><img src=\"data:image/png;base64,AAAA\">",
        "<svg><script>alert(1)</script><a xlink:href=\"javascript:1\">z</a></svg><math><mi xlink:href=\"javascript:1\">m</mi></math>",
        "<div style=\"background-image: u\\72l(http://e/x); color: red\">styled text content</div>",
        "<table><tr><td>cell one</td><td>cell two</td></tr></table><form action=javascript:1><input formaction=javascript:2></form>",
        "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></p></noscript>",
        "<template><script>1</script></template><iframe srcdoc=\"<script>1</script>\"></iframe>text outside here",
        "<div><span><b><i><u>" * 20 + "deep text" ,
        "&lt;script&gt; &nbsp; &#160; a\u200bb\r\nline\r\rline2   spaced",
        "<object data=\"javascript:1\"></object><embed src=x><base href=\"javascript:/\"><p>visible paragraph text</p>",
        "<div>Ann<br><a href=\"mailto:a@x.test\">Ann</a> <img src=\"sig-image:0f8fad5b-d9cb-469f-a165-70867728950e\" alt=\"&amp;\">"
        "<img src=\"sig-image:{7C9E6679-7425-40DE-944B-E07FC1F90AE7}\"><a href=\"HTTPS://x.test\">s</a></div>",
        "<p>a<table><tr><td><p>b<a href=x>c<table><td><a href=y>d</a></table></a></p></td></tr></table>e</p><o:p>f</o:p>",
        "<svg><style>&lt;/style&gt;&lt;img src=x onerror=1&gt;</style></svg><span title='a\"b<c>d\u00a0'>t</span>",
    ]
    for i, t in enumerate(html):
        write(root, "html_clean", f"seed-{i:02}", t)
        write(root, "html_text", f"seed-{i:02}", t)

    # IMAP server streams (the client tags its commands a1, a2, ...)
    greet = "* OK [CAPABILITY IMAP4rev1 LITERAL+ ID] ready\r\n"
    login = "a1 OK [CAPABILITY IMAP4rev1 IDLE LITERAL+ ID] logged in\r\n"
    ident = "* ID (\"name\" \"Dovecot\")\r\na2 OK ID done\r\n"
    select = "* 3 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\na3 OK [READ-WRITE] SELECT done\r\n"
    search = "* SEARCH 1 2 3\r\na4 OK done\r\n"
    streams = [
        "",
        "* BYE go away\r\n",
        greet + "a1 NO [AUTHENTICATIONFAILED] bad password pa\"ss\\w0rd-Secret\r\n",
        greet + login + ident + select + search,
        greet + login + ident + select + search + "* SEARCH 3\r\na5 OK\r\n"
        "* 1 FETCH (UID 3 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\na6 OK\r\n"
        "* 1 FETCH (UID 1 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 00:00:00 +0000\" BODY[] {21}\r\nSubject: x\r\n\r\nbody\r\n)\r\na7 OK\r\n",
        "* PREAUTH hi\r\na1 OK\r\n* LIST (\\HasNoChildren \\Noselect) \"/\" \"&V4NXPpCuTvY-\"\r\n* LIST () \".\" {5}\r\nINBOX\r\n",
        greet + login + ident + select + "* SEARCH\r\na4 OK\r\n+ idling\r\n* 4 EXISTS\r\na9 OK done\r\n",
        greet + "a1 OK\r\n* 1 FETCH (BODY[HEADER.FIELDS (A B)] {99999999}\r\n",
        greet + "a1 OK\r\n* 1 FETCH " + "(" * 100 + ")" * 100 + "\r\na2 OK\r\n",
        "* OK hi {5}\r\n+ {3}\r\na1 BAD {7}\r\n",
    ]
    for i, t in enumerate(streams):
        write(root, "imap_response", f"seed-{i:02}", t)

    # sealed texts: first byte the purpose
    sealed = [
        (1, "AAECAwQFBgcICQoL.VGDIjD6QRHuTRWhCv6u4zCuACa_bN92C66uRfNFJYB6Q2Zb-N8sip6dm"),
        (0, "ZGVmZ2hpamtsbW5v.ZVIZ9U-dtt2r4Pa2zdz5yeEYYGDHSdM"),
        (3, "AAAAAAAAAAAAAAAA.r3-HSYwWgcT1dPPaUvqvlw"),
        (0, "ZLEBsdC-WocEvQePmJUAH8A-jp-VIvGI3RKNmEbUhGY="),
        (2, "no dot"), (2, "."), (2, "AAAA.AAAA"), (1, "QQ"), (1, "QR"), (1, "a+b/c="),
    ]
    for i, (p, t) in enumerate(sealed):
        write(root, "seal_open", f"seed-{i:02}", bytes([p]) + t.encode())

    # session files and keychain texts
    sessions = [
        '{"server":"https://gw.example","tokens":{"accessExpiresAt":1700000600,"accessToken":"at","email":"a@b.c","refreshToken":"rt"}}',
        '{"email":"a@b.c","accessToken":"at","accessExpiresAt":1700000600,"refreshToken":"rt"}',
        '{"server":"https://other.example","tokens":{"accessExpiresAt":1,"accessToken":"at","email":"a@b.c","refreshToken":"rt"}}',
        '{"server":"https://gw.example","tokens":{"accessExpiresAt":"1","accessToken":"at","email":"a@b.c","refreshToken":"rt"}}',
        '{"email":"a","email":"b","accessToken":"at","accessExpiresAt":1.5,"refreshToken":"rt"}',
        '', '{', '[]',
    ]
    for i, t in enumerate(sessions):
        write(root, "session_file", f"seed-{i:02}", t)

    # shell cache files: first byte odd for the account, even for the extras
    shells = [
        (1, '{"profile":{"email":"a@b.c","name":"A"},"spaces":[{"id":"s1","name":"空间"}],"active_space":{"id":"s1","role":"owner"}}'),
        (1, '{}'), (1, 'null'), (1, '{"spaces":{}}'),
        (0, '{"organization_id":"o1","enabled_app_ids":["a","b"],"ai_points_available":false}'),
        (0, '{"enabled_app_ids":{}}'), (0, '{"organization_id":"o","organization_id":"p"}'), (0, '[]'),
    ]
    for i, (k, t) in enumerate(shells):
        write(root, "shell_file", f"seed-{i:02}", bytes([k]) + t.encode())

    # gateway answers: first byte the status (200, 201, 204, 400, 401, 404, 500, 502 by its value mod 8)
    replies = [
        (0, '{"success":true,"data":{"labels":["工作"],"confidence":0.9}}'),
        (0, '[{"id":"e1","settings":{"imap":{"host":"mail.example"}},"ai_labels":["a","b"]}]'),
        (0, '[{"check_ai_token_balance":{"available":true}}]'), (0, '{"code":40110}'), (1, '{"code":"50301"}'),
        (0, '{"code":40110,"data":[]}'), (2, ''), (0, '  \n '), (7, '<html><head><title>502 Bad Gateway</title></head></html>'),
        (4, '{"error":"SESSION_INVALID"}'), (6, '{"success":false,"code":"AI_TIMEOUT","message":"慢"}'),
        (0, '[' * 64 + ']' * 64), (0, '[' * 65 + ']' * 65),
    ]
    for i, (k, t) in enumerate(replies):
        write(root, "gateway_reply", f"seed-{i:02}", bytes([k]) + t.encode())

    # signature images: a PNG with metadata chunks, a JPEG with application data
    def chunk(t, d):
        return len(d).to_bytes(4, "big") + t + d + b"CRC!"
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", (40).to_bytes(4, "big") + (20).to_bytes(4, "big") + b"\x08\x06\0\0\0")
           + chunk(b"tEXt", b"Comment\0hi") + chunk(b"eXIf", b"MM\0*") + chunk(b"IDAT", b"pixels") + chunk(b"IEND", b"") + b"tail")
    def seg(m, d):
        return bytes([0xFF, m]) + (len(d) + 2).to_bytes(2, "big") + d
    jpeg = (b"\xff\xd8" + seg(0xE0, b"JFIF\0\1\1") + seg(0xE1, b"Exif\0\0MM") + seg(0xFE, b"c") + b"\xff\xff"
            + seg(0xEE, b"Adobe") + seg(0xC0, b"\x08\x00\x10\x00\x20\x03xx") + seg(0xDA, b"\x01\x02") + b"data\xff\xd9")
    for i, t in enumerate([png, jpeg, b"GIF89a" + bytes(40), png[:40], jpeg[:12]]):
        write(root, "signature_image", f"seed-{i:02}", t)

    # image proxy: a scheme address, then an upstream content type
    requests = [
        "tidepost-img://localhost/?u=http%3A%2F%2Fx.test%2Fa+b.png\nImage/PNG; charset=x",
        "tidepost-img://localhost/?u=https%3A%2F%2Fx.test%2F&u=http%3A%2F%2Fy.test\ntext/html",
        "tidepost-img://localhost/?u=http%3A%2F%2F2130706433%3A80%2F%25zz%3Fq%23f\nimage/p\u00e9ng",
        "tidepost-img://localhost/?u=HTTP://[::ffff:127.0.0.1]/x\nimage/\tgif",
    ]
    for i, t in enumerate(requests):
        write(root, "image_request", f"seed-{i:02}", t)

    # deep links
    links = [
        "tidepost://open/mail/abc-123", "tidepost://open/work/W_1", "tidepost://billing/result?session_id=cs_test_1",
        "tidepost://billing", "tidepost://works?work=w1", "tidepost://dashboard", "tidepost://inbox",
        "tidepost://open/mail/../../x", "TIDEPOST://OPEN/mail/a?landing=x#frag", "tidepost:open/mail/a",
        "tidepost://works?work=%2F%2Fevil.example", "https://evil.example/open/mail/a", "tidepost://billing/result?session_id=cs_\u4f60",
    ]
    for i, t in enumerate(links):
        write(root, "deep_link", f"seed-{i:02}", t)

    # recipient input: first byte even for typed text, odd for a JSON value
    recipients = [
        "a@x.cn, B@X.CN；c@x.cn,,", "Bob <bob@x.cn> carol@x.cn，dave", " [not json", "用户@例子.中国;\u3000x@y.z",
        '[{"name":" Bob ","address":"BOB@x.cn"},{"address":"bad"},"c@x.cn",5]', '"a@b.c d@e.f"',
        '[{"name":"' + "n" * 99 + ' b","address":"a@b.c"}]', "a@b.c\r\nRCPT TO:<x@y.z>", "@b.c, a@.b, a@b., a@@b.c",
    ]
    for i, t in enumerate(recipients):
        write(root, "address_input", f"seed-{i:02}", bytes([i % 2]) + t.encode())

    # the script kit's host: operation name, line feed, payload
    base = "https://kit-tables.tidepost.invalid/db"
    host_calls = [
        "uuid\nnull", "UUID\nnull", "log\n{\"level\":\"warn\",\"text\":\"a\\r\\nb\"}", "log\n{",
        "hash\n{\"algorithm\":\"sha256\",\"text\":\"x\",\"encoding\":\"base64url\"}",
        "hash\n{\"algorithm\":\"SHA256\"}", "tz\n{\"zone\":\"UTC\",\"at\":1e300}", "tz\n{\"zone\":\"UTC\",\"at\":-1.5}",
        f"fetch\n{{\"url\":\"{base}/works?select=id&id.eq=1\",\"method\":\"PATCH\",\"prefer\":\"return=representation\",\"body\":\"{{}}\"}}",
        f"fetch\n{{\"url\":\"{base}/%2e%2e/auth\"}}", f"fetch\n{{\"url\":\"{base}//x\"}}",
        f"fetch\n{{\"url\":\"{base}/error\",\"method\":\"get\"}}", f"fetch\n{{\"url\":\"{base}/x\",\"prefer\":\"a\\nb\"}}",
        "extract\n{\"kind\":\"bill\",\"mode\":\"preview\",\"input\":{\"email\":{\"id\":\"e\",\"team_id\":\"t\"}}}",
        "extract\n{\"kind\":\"other\"}", "attachments\n{\"emailId\":\"e\"}",
        "previewScreening\n{\"teamId\":\"team-1\",\"emailId\":\"e\",\"guidance\":{\"background\":\"b\"}}",
        "previewScreening\n{\"teamId\":\"team-2\"}",
    ]
    for i, t in enumerate(host_calls):
        write(root, "kit_host", f"seed-{i:02}", t)

    # the script kit through the engine: entry byte, table-answer byte, JSON arguments
    kit_calls = [
        (0, 1, ["works", {"query": {"select": "id,n", "order": "due_at.asc.nullsfirst,n.desc"}}]),
        (0, 2, ["works", {"query": {"id.eq": "w"}, "init": {"method": "PATCH", "body": "{\"a\":1}"}}]),
        (0, 5, ["work_events", {}]),
        (1, 6, [[{"name": "works", "options": {"query": {"select": "x"}}},
                 {"name": "works", "options": {"query": {"select": "x"}}},
                 {"name": "works", "options": {"query": {"select": "y"}}}]]),
        (2, 0, ["works", "id", ["a", "b", "a", "", None, 3], {"chunkSize": 1, "concurrency": 2}]),
        (3, 0, ["sha256", ["a", 1, None], "base64"]),
        (3, 0, ["SHA256", ["a"]]),
        (4, 0, []),
        (5, 0, ["extractBill", [{"email": {"id": "e", "team_id": "t"}}, {"mode": "preview"}]]),
        (5, 0, ["previewScreening", ["team-1", "e", None]]),
        (5, 0, ["query", []]),
        (6, 0, ["TypeError", "bad input"]),
        # presentUserSceneWorks: [stored definition, work rows]
        (7, 0, [{"domains": ["a.example"], "fields": [{"name": "title", "type": "text", "hint": "t", "label": "名称"},
                                                      {"name": "due", "type": "date", "hint": "d", "label": "到期"},
                                                      {"name": "amt", "type": "money", "hint": "m", "label": "金额"}],
                 "matterKey": ["title"], "titleTemplate": "{name} {title} {due}", "nextStepTemplate": "付 {amt}",
                 "dueDateField": "due", "doneLabel": "已付", "highlight": []},
                [{"title": "t", "fields": {"title": "x" * 600, "due": "2025-02-29", "amt": [{"amount": -1234.5, "currency": "usd"}]}},
                 {"app_id": "bills"}, None, {"fields": None}]]),
        (7, 0, ["not a definition", [{"title": None, "next_step": 5}]]),
        # runClaimedJob: [job row]
        (8, 1, [{"id": 7, "job_type": "work_claim", "email_message_id": "e1", "organization_id": "org-1",
                 "team_id": "team-1", "attempts": 5, "max_attempts": 5, "payload": {"reason": "manual_reopen"}}]),
        (8, 6, [{"id": "x", "job_type": "work_rule", "payload": {"kind": "scene"}}]),
        (8, 0, [[1, 2]]),
    ]
    import json
    for i, (entry, answer, args) in enumerate(kit_calls):
        write(root, "kit_call", f"seed-{i:02}", bytes([entry, answer]) + json.dumps(args, ensure_ascii=False).encode())
    scene_seeds(root)
    feedback_seeds(root)
    update_seeds(root)


def update_seeds(root):
    """The update readers' seeds: the first byte picks manifest (0),
    signature and key (1), tar archive (2) or gzip-compressed one (3)."""
    entry = {"url": "https://updates.example/packages/tidepost-0.2.0.tar.gz", "signature": "dW50cnVzdGVk"}
    write(root, "update_readers", "manifest", b"\x00" + json.dumps(
        {"version": "0.2.0", "notes": "n", "pub_date": "2026-01-01T00:00:00Z",
         "platforms": {"linux-x86_64-tar": entry, "linux-x86_64": entry}}).encode())
    write(root, "update_readers", "manifest-top", b"\x00" + json.dumps({"name": "v1.0.0-beta.1", **entry}).encode())
    key_id = bytes(range(8))
    sig = "untrusted comment: signature\n" + base64.b64encode(b"ED" + key_id + bytes(64)).decode() + \
        "\ntrusted comment: version:0.2.0 file:tidepost-0.2.0.tar.gz\n" + base64.b64encode(bytes(64)).decode() + "\n"
    write(root, "update_readers", "signature", b"\x01" + base64.b64encode(sig.encode()))
    pub = "untrusted comment: minisign public key\n" + base64.b64encode(b"Ed" + key_id + bytes(32)).decode() + "\n"
    write(root, "update_readers", "public-key", b"\x01" + base64.b64encode(pub.encode()))

    def tar_of(members):
        out = io.BytesIO()
        with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
            for name, kind, data in members:
                info = tarfile.TarInfo(name)
                info.mtime = 0
                if kind == "dir":
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    t.addfile(info)
                elif kind == "link":
                    info.type, info.linkname, info.mode = tarfile.SYMTYPE, data, 0o777
                    t.addfile(info)
                else:
                    info.size, info.mode = len(data), 0o755
                    t.addfile(info, io.BytesIO(data))
        return out.getvalue()
    top = "versions/0.2.0/"
    program = [("versions/", "dir", None), (top, "dir", None), (top + "tidepost", "file", b"#!/bin/sh\necho 0.2.0\n"),
               (top + "tidepost-reader", "file", b"x"), (top + "tidepost-mail-reader", "file", b"x"),
               (top + "lib", "dir", None), (top + "lib/reader", "link", "../tidepost-reader")]
    write(root, "update_readers", "package", b"\x02" + tar_of(program))
    write(root, "update_readers", "package-gz", b"\x03" + gzip_of(tar_of(program)))
    write(root, "update_readers", "link-one-out", b"\x02" + tar_of(program + [(top + "l", "link", "../x")]))
    write(root, "update_readers", "climbing", b"\x02" + tar_of(program + [(top + "../../evil", "file", b"x")]))


def gzip_of(data):
    import gzip
    return gzip.compress(data, mtime=0)


def feedback_seeds(root):
    # the feedback chat's readers: AI turns, proposals sent back, chat requests
    import json
    email = "7f7f7f7f-0000-4000-8000-000000000e01"
    values = [
        {"reply": "只对这个发件人吗？", "replies": ["是", "所有发件人", "  ", 5, "一二三四五六七八九十一二三四五六七八", "x", "y"]},
        {"reply": "好的", "proposal": {"issue": "handling", "handling": "skip", "rule": "周报 123456 不用建工作",
                                       "scope": "domain", "subjectHint": "周报 第 2025 期", "conflicts": [0, "0", 1e20, "18446744073709551616", -1, 0.5],
                                       "senderDomain": "evil.example", "baseVersionId": "v-0"}},
        {"reply": "这样改", "proposal": {"issue": "label", "labels": ["bills", "账单", "ADS", "News", "travel", "family", "work"],
                                       "rewrites": [{"labelKey": "bills", "description": "  账单\n\n\n\n发票\u0001 [1] ", "original": "x"},
                                                    {"label": "工作", "description": "工作上的邮件"},
                                                    {"labelKey": "ads", "description": "广告"}], "noFit": "yes"}},
        {"reply": "没有合适的", "proposal": {"labels": [], "rewrites": [], "noFit": True}},
        {"reply": "", "proposal": {"handling": "handle", "rule": "要处理"}},
        {"emailId": email, "issue": "label", "messages": [{"role": "user", "content": "分类不对"},
                                                           {"role": "assistant", "content": "应该是哪类？"}]},
        {"emailId": email, "messages": [{"role": "system", "content": "x"}]},
        {"emailId": email, "proposal": {"issue": "label", "labels": ["bills"], "rewrites": [{"labelKey": "bills", "description": "新的", "original": "账单和发票"}]},
         "rewrites": [{"labelKey": "bills", "original": "账单和发票"}], "baseVersionId": "v-7"},
        "just prose",
        [{"reply": "x"}],
    ]
    for i, v in enumerate(values):
        write(root, "feedback_readers", f"seed-{i:02}", json.dumps(v, ensure_ascii=False))


def scene_seeds(root):
    """The plug-in definition targets' seeds, from the definition rules' case table."""
    import json
    with open(os.path.join(HERE, "..", "scenes", "definition_cases.json"), encoding="utf-8") as f:
        table = json.load(f)
    for i, c in enumerate(table["validate"]):
        value = c["input"] if "input" in c else {**table["base"], **c["patch"]}
        write(root, "scene_definition", f"seed-{i:02}", json.dumps(value, ensure_ascii=False))
    write(root, "scene_definition", "seed-stored-text", json.dumps(json.dumps(table["base"])))
    for i, (template, values, _) in enumerate(table["applyTemplate"]):
        write(root, "scene_template", f"seed-{i:02}", template.replace("\n", " ") + "\n" + str(values.get("a", "{b}")))
    for i, (text, _) in enumerate(table["containsMoney"]):
        write(root, "scene_money", f"seed-{i:02}", text)


def zip_of(files, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in files:
            z.writestr(name, data)
    return buf.getvalue()


def docx_of(xml):
    return zip_of([("[Content_Types].xml", "<Types/>"), ("word/document.xml", xml)])


def reader_seeds(root):
    """Seeds of the attachment readers, made as the readers' tests make their files."""
    doc = ('<?xml version="1.0"?><w:document xmlns:w="w"><w:body><w:p><w:r><w:t>A</w:t><w:tab/><w:t>B</w:t></w:r></w:p>'
           '<w:p><w:r><w:instrText>PAGE</w:instrText><w:t>C&amp;D&#20013;&nope;</w:t><w:br/></w:r></w:p>'
           '<!DOCTYPE x [<!ENTITY e "v">]><![CDATA[z]]><!-- c --></w:body></w:document>')
    docs = [docx_of(doc), docx_of("<a><b></a>"), docx_of("<w:t>\r\nx</w:t>"), doc.encode(),
            zip_of([("word/document.xml", doc)], zipfile.ZIP_STORED), b"PK\x03\x04 not really"]
    for i, d in enumerate(docs):
        write(root, "docx_text", f"seed-{i:02}", d)

    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    xlsx = zip_of([
        ("xl/workbook.xml", f'<workbook xmlns:r="{rel}"><workbookPr date1904="1"/><sheets><sheet name="S" r:id="rId1"/>'
         '<sheet name="C" r:id="rId2"/></sheets></workbook>'),
        ("xl/_rels/workbook.xml.rels", f'<Relationships><Relationship Id="rId1" Type="{rel}/worksheet" Target="worksheets/sheet1.xml"/>'
         f'<Relationship Id="rId2" Type="{rel}/chartsheet" Target="chartsheets/sheet1.xml"/>'
         f'<Relationship Id="rId3" Type="{rel}/sharedStrings" Target="sharedStrings.xml"/>'
         f'<Relationship Id="rId4" Type="{rel}/styles" Target="/xl/styles.xml"/></Relationships>'),
        ("xl/sharedStrings.xml", "<sst><si><t>共享</t></si><si><r><t>a</t></r><r><t>b</t></r><rPh><t>x</t></rPh></si></sst>"),
        ("xl/styles.xml", '<styleSheet><numFmts><numFmt numFmtId="164" formatCode="yyyy&quot;年&quot;"/></numFmts>'
         '<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/></cellXfs></styleSheet>'),
        ("xl/worksheets/sheet1.xml", '<worksheet><sheetData><row r="2"><c r="B2" t="s"><v>0</v></c><c r="C2" s="1"><v>45000.5</v></c>'
         '<c r="D2" t="b"><v>1</v></c><c r="E2" t="e"><v>#N/A</v></c></row><row><c t="inlineStr"><is><t>i</t></is></c>'
         '<c t="s"><v>1</v></c><c s="2"><v>1</v></c><c t="str"><v>f</v></c></row></sheetData></worksheet>'),
    ])
    ods = zip_of([("mimetype", "application/vnd.oasis.opendocument.spreadsheet"), (
        "content.xml", '<office:document-content xmlns:office="o" xmlns:table="t" xmlns:text="x" xmlns:calcext="c">'
        '<office:body><office:spreadsheet><table:table table:name="T"><table:table-row table:number-rows-repeated="3">'
        '<table:table-cell office:value-type="float" office:value="2.5" table:number-columns-repeated="2"/>'
        '<table:table-cell office:value-type="string"><text:p>a<text:s text:c="2"/>b</text:p><text:p>c</text:p></table:table-cell>'
        '<table:table-cell office:value-type="boolean" office:boolean-value="true"/>'
        '<table:table-cell office:value-type="date" office:date-value="2024-01-02"/>'
        '<table:table-cell calcext:value-type="error"><text:p>#DIV/0!</text:p></table:table-cell>'
        '</table:table-row></table:table></office:spreadsheet></office:body></office:document-content>')])
    books = [xlsx, ods, b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(504), b"garbage"]
    # the workbooks the npm package writes, when its test tool is installed
    tool = os.path.join(HERE, "..", "tools", "workbooks")
    if os.path.isdir(os.path.join(tool, "node_modules")):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["node", os.path.join(tool, "make-workbooks.mjs"), d], check=True)
            for name in sorted(os.listdir(d)):
                with open(os.path.join(d, name), "rb") as f:
                    books.append(f.read())
    for i, b in enumerate(books):
        write(root, "sheet_text", f"seed-{i:02}", b)

    texts = [b"\xef\xbb\xbfhello", b"\xff\xfeh\x00i\x00", b"\xfe\xff\x00h\x00i", "中文".encode("gbk"),
             b"caf\xc3\xa9 \xff", b"\x80\xd6\xd0\x81\x30\x81\x30", b"a\r\n\r\n\r\n-- 1 of 2 --\r\nb\x0cc", b"\xe4\xb8"]
    for i, t in enumerate(texts):
        write(root, "text_decode", f"seed-{i:02}", t)

    inner = "Subject: inner\r\nContent-Type: multipart/mixed; boundary=C\r\n\r\n--C\r\nContent-Type: text/plain\r\n\r\nin\r\n" \
            "--C\r\nContent-Disposition: attachment; filename=d.txt\r\n\r\ndeep\r\n--C--\r\n"
    docx64 = base64.encodebytes(docx_of(doc)).decode()
    mails = [
        "From: =?UTF-8?B?5byg5LiJ?= <z@example.com>\r\nSubject: s\r\nDate: Tue, 15 Dec 2026 09:30:00 +0800\r\n"
        "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
        "--B\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=in.eml\r\n\r\n" + inner +
        "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=a.docx\r\n\r\n" + docx64 + "\r\n--B\r\nContent-Type: image/png\r\n"
        "Content-Disposition: inline\r\n\r\nPNG\r\n--B--\r\n",
        "Content-Type: text/html\r\n\r\n<p>A &amp; <b>B</b></p>",
        "Subject: only\r\n\r\n",
    ]
    for i, m in enumerate(mails):
        write(root, "attached_mail", f"seed-{i:02}", m)

    def text(s):
        s = s if isinstance(s, bytes) else s.encode()
        return struct.pack("<I", len(s)) + s

    request = bytes([1, 0]) + text("a.docx") + text("") + text(docx_of(doc)) + b"\x01" + text("pw") + struct.pack("<I", 1) + text("x")
    replies = [b"\x00" + text("文字") + b"\x01" + struct.pack("<I", 2) + b"\x00", b"\x01\x00\x00", b"\x02\x00\x00",
               b"\x03" + text("失败") + b"\x00\x01" + struct.pack("<I", 7)]
    frames = [request] + replies
    for i, f in enumerate(frames):
        write(root, "reader_frames", f"seed-{i:02}", f)
        write(root, "reader_frames", f"framed-{i:02}", struct.pack("<I", len(f)) + f)


def pdf_of(objects, trailer_extra="", broken_xref=False):
    """A PDF of these object bodies (object 1 is the catalog)."""
    out = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        if isinstance(body, str):
            body = body.encode("latin-1")
        out += f"{i + 1} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for off in offsets:
        out += f"{(off * 7 + 3) if broken_xref else off:010} 00000 n \n".encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R {trailer_extra}>>\nstartxref\n{xref}\n%%EOF\n".encode()
    return out


def stream(data, extra=""):
    if isinstance(data, str):
        data = data.encode("latin-1")
    return f"<< /Length {len(data)} {extra}>>\nstream\n".encode() + data + b"\nendstream"


def text_page(content, contents_ref="4 0 R"):
    return ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
            f"/Contents {contents_ref} >>",
            stream(content), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]


def spaces_deflated(size):
    """`size` blanks in zlib form, made a megabyte at a time."""
    z = zlib.compressobj(9)
    block = b" " * (1 << 20)
    out = b"".join(z.compress(block) for _ in range(size // len(block)))
    return out + z.flush()


def pdf_seeds(root):
    """Hostile PDFs for the PDF reader's target: each is small, and each
    takes a reader somewhere it must stop in time and memory."""
    plain = text_page("BT /F1 12 Tf 72 720 Td (Invoice 2026) Tj ET")
    seeds = {
        "plain": pdf_of(plain),
        # the page tree names itself, and a page names a missing parent
        "looping-tree": pdf_of(["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >>",
                                "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>", stream("BT ET")]),
        # a count far larger than the kids
        "huge-count": pdf_of(["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 2147483647 >>",
                              "<< /Type /Page /Parent 2 0 R >>"]),
        # arrays nested 20,000 deep in the page's resources
        "deep-arrays": pdf_of(text_page("BT ET")[:2] + ["<< /Type /Page /Parent 2 0 R /Resources " + "[" * 20000 + "]" * 20000 + " >>"]),
        # a content stream that inflates a thousandfold
        "inflating": pdf_of(text_page("")[:3] + [stream(zlib.compress(b" " * 4_000_000, 9), "/Filter /FlateDecode"),
                                                 text_page("")[4]]),
        # one stream of work listed 5,000 times as the page's contents
        "busy-contents": pdf_of(text_page("q Q " * 2000, "[" + "4 0 R " * 5000 + "]")),
        # offsets that point nowhere, so the reader rebuilds the table
        "broken-xref": pdf_of(plain, broken_xref=True),
        # a stream whose length names a far larger size
        "long-length": pdf_of(text_page("")[:3] + [b"<< /Length 999999999 >>\nstream\nBT ET\nendstream", text_page("")[4]]),
        # an object stream that contains itself
        "self-objstm": pdf_of(text_page("BT ET")[:4] + [stream("5 0 5 0 R", "/Type /ObjStm /N 1 /First 4 /Extends 5 0 R")]),
        # an encryption dictionary that names no known handler
        "odd-encryption": pdf_of(plain + ["<< /Filter /Unknown /V 9 /R 9 /O (x) /U (y) /P -1 >>"], "/Encrypt 6 0 R /ID [(a)(a)] "),
        # text in a font with a huge /Widths array and glyphs far outside it
        "wide-font": pdf_of(text_page("BT /F1 1000 Tf 0 0 Td <FFFF0000> Tj ET")[:4] + [
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 0 /LastChar 65535 /Widths [" + "1 " * 65536 + "] >>"]),
        "truncated": pdf_of(plain)[:300],
    }
    for name, data in seeds.items():
        write(root, "pdf_text", name, data)


def deep(root):
    n = 50_000
    json_deep = ["[" * 100_000, "{\"a\":" * n + "1" + "}" * n, "[" * n + "]" * n]
    for i, t in enumerate(json_deep):
        for target in ("json_body", "shell_file", "session_file"):
            write(root, target, f"deep-json-{i}", ("\x01" if target == "shell_file" else "") + t)
        write(root, "api_request", f"deep-json-{i}", "POST\n/api/x\ncontent-type: application/json\n\n" + t)
        write(root, "gateway_reply", f"deep-json-{i}", "\x00" + t)
    # an AI answer and a table row holding a value 200,000 deep
    m = 200_000
    write(root, "gateway_reply", "deep-ai-answer", '\x00{"success":true,"data":{"draft":' + "[" * m + "]" * m + "}}")
    write(root, "gateway_reply", "deep-feed-row", '\x00[{"id":"e1","ai_labels":' + "[" * m + "]" * m + "}]")
    write(root, "feedback_readers", "deep-proposal",
          '{"reply":"x","proposal":{"issue":"label","labels":' + "[" * m + "]" * m + "}}")
    write(root, "feedback_readers", "many-labels",
          json.dumps({"reply": "x", "proposal": {"labels": ["l%d" % i for i in range(10_000)] + ["bills"],
                                                 "rewrites": [{"labelKey": "bills", "description": "d"}]}}))
    html_deep = ["<div><span><b><i><u><font><table><tr><td>" * 5000 + "text",
                 "<div>" * n + "text", "<p><b>" * n, "<svg>" + "<g>" * n, "<table>" * 10000,
                 "<a href=javascript:1>" * 10000,
                 "<div" + "".join(f" a{k}=1" for k in range(100_000)) + ">text</div>"]
    for i, t in enumerate(html_deep):
        write(root, "html_clean", f"deep-html-{i}", t)
        write(root, "html_text", f"deep-html-{i}", t)
    parts = 2000
    mp = "".join(f"Content-Type: multipart/mixed; boundary=b{k}\r\n\r\n--b{k}\r\n" for k in range(parts)) + "Content-Type: text/plain\r\n\r\nx\r\n"
    write(root, "mime", "deep-multipart", mp)
    body = base64.encodebytes(("<div>" * n + "text").encode()).decode()
    write(root, "mime", "deep-html-body", "Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n" + body)
    greet = "* OK hi\r\na1 OK\r\n* ID ()\r\n"
    write(root, "imap_response", "deep-parens", greet + "* 1 FETCH " + "(" * n + ")" * n + "\r\na2 OK\r\n")
    write(root, "deep_link", "deep-path", "tidepost://open/" + "mail/" * 20000)
    xml_deep = "<a>" + "<b>" * 100_000
    write(root, "docx_text", "deep-xml", docx_of(xml_deep))
    # a 12 MiB text that is no UTF-8: decoded in bounded memory (unbounded,
    # its decodings would hold several times its size)
    write(root, "text_decode", "large-gbk", b"\xd6\xd0\xce\xc4 \xff" * (12 * 1024 * 1024 // 6))
    # a content stream inflating to 1 GiB, and a million arrays deep
    write(root, "pdf_text", "inflating-gib",
          pdf_of(text_page("")[:3] + [stream(spaces_deflated(1 << 30), "/Filter /FlateDecode"), text_page("")[4]]))
    write(root, "pdf_text", "deep-million", pdf_of(text_page("BT ET")[:2] + [
        "<< /Type /Page /Parent 2 0 R /Resources " + "[" * 1_000_000 + "]" * 1_000_000 + " >>"]))
    write(root, "sheet_text", "deep-xml", zip_of([("content.xml", xml_deep)]))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--deep":
        deep(sys.argv[2])
    else:
        out = os.path.join(HERE, "seeds")
        shutil.rmtree(out, ignore_errors=True)
        seeds(out)
        reader_seeds(out)
        pdf_seeds(out)
