"""The demo world's works: a few hundred generated works of one space (bill,
trip (with the fields their presenters read), custom plug-in and generic works; open ones due at every range, closed
ones), their timelines, and the custom plug-in that owns some of them,
switched on in the space. Each row carries the `search_text` the server
keeps (the title, next step and text fields, lower-cased), as the works
list searches it. `scripts/demo-seed.py` adds them to the demo's seed.
The first open works come from mail in the demo mailbox (`work_mail`, which
scripts/demo-mail.py --work-mail writes), linked to them by the seed.
"""

import datetime
import email
import email.headerregistry
import email.message
import email.policy
import email.utils
import imaplib
import random
import re
import ssl
import time

SCENE = "d0000000-0000-4000-8000-000000000201"
DEFINITION = {
    "domains": ["landlord.example"],
    "fields": [
        {"name": "title", "type": "text", "hint": "房屋", "label": "房屋"},
        {"name": "due", "type": "date", "hint": "交租日", "label": "交租日"},
        {"name": "amount", "type": "money", "hint": "租金", "label": "租金"},
    ],
    "matterKey": ["title"],
    "titleTemplate": "{name} {title}",
    "nextStepTemplate": "{due} 前交租 {amount}",
    "dueDateField": "due",
    "doneLabel": "已交",
}
# Bill and trip works carry the structured fields their kinds' presenters on
# the page read: a bank (by name, code or sender domain), card, period and
# amounts; an airline, flight, date, route and times.
BANKS = ["招商银行", "icbc", "中国银行", "cmbchina.com", "HSBC", "建设银行", "交通银行", "某农商行"]
ROUTES = [("MU", "上海", "北京"), ("CA", "北京", "深圳"), ("CZ", "广州", "上海"), ("SQ", "Singapore", "上海"),
          ("NH", "Tokyo", "杭州"), ("HO", "上海", "成都")]


def bill_fields(i, bank, amount, due, now):
    """A credit-card statement: every 48th has nothing to pay, every 10th no due date, every 6th no card digits."""
    month = due or now
    fields = {"mailType": "statement", "bank": bank, "period": f"{month.year}-{month.month}",
              "amountDue": [{"amount": amount, "currency": "CNY" if i % 9 else "USD"}],
              "minimumDue": [{"amount": round(amount / 10, 2), "currency": "CNY" if i % 9 else "USD"}]}
    if i % 6:
        fields["last4"] = "%04d" % (i * 37 % 10000)
    if due and i % 10:
        fields["dueDate"] = due.strftime("%Y-%m-%d")
    return fields


def trip_fields(i, route, due):
    """A flight on the due day: some cancelled, some moved to another time, some open for check-in."""
    fields = {"mailType": "itinerary", "airline": route[0], "flightNumber": f"{route[0]}{1000 + i}",
              "origin": route[1], "destination": route[2], "seat": f"{10 + i % 30}{'ACDF'[i % 4]}",
              "pnr": "PNR%03d" % i}
    if due:
        fields["date"] = due.strftime("%Y-%m-%d")
        if i % 3:
            fields["departureTime"] = f"{6 + i % 14:02d}:{i * 5 % 60:02d}"
    if i % 40 == 1:
        fields["status"] = "cancelled"
    elif i % 40 == 21 and "departureTime" in fields:
        fields["previousDepartureTime"] = f"{5 + i % 14:02d}:{i * 5 % 60:02d}"
    elif i % 8 == 5:
        fields["mailType"] = "checkin"
        fields["gate"] = f"C{i % 60}"
    return fields


def search_text(work):
    parts = [work.get("title"), work.get("next_step")]
    parts += [v for v in (work.get("fields") or {}).values() if isinstance(v, str)]
    return " ".join(p.lower() for p in parts if isinstance(p, str) and p)


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.000Z")


def generate(org, team, profile, count=300, now=None, personal=True):
    """Tables of `count` works of the space (org, team), as seed rows."""
    rnd = random.Random(45)
    now = now or datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    works, events = [], []
    for i in range(count):
        wid = "d0000000-0000-4000-9000-%012d" % i
        kind = ("bills", "trips", "us:" + SCENE, None)[i % 4]
        status = "todo" if i % 5 else rnd.choice(["done", "dismissed"])
        due = None if i % 7 == 0 else now + datetime.timedelta(hours=rnd.randint(-240, 720))
        updated = now - datetime.timedelta(hours=rnd.randint(1, 2000))
        if kind == "bills":
            bank = rnd.choice(BANKS)
            amount = rnd.choice([99, 1280, 35000.5, 4200])
            title, step = f"{bank} 信用卡账单 #{1000 + i}", "核对金额后还款"
            fields = bill_fields(i, bank, 0 if i % 48 == 0 else amount, due, now)
        elif kind == "trips":
            route = rnd.choice(ROUTES)
            title, step = f"{route[0]}{1000 + i} {route[1]}-{route[2]}", "按时登机"
            fields = trip_fields(i, route, due)
        elif kind:
            house = rnd.choice(["静安公寓", "浦东两居", "Harbour flat"])
            fields = {"title": house, "amount": [{"amount": rnd.choice([6500, 8800]), "currency": "CNY"}]}
            if due:
                fields["due"] = due.strftime("%Y-%m-%d")
            title, step = f"房租 {house}", "交租"
        else:
            title, step, fields = f"回复客户问题 {i}", "回信说明处理进度", {}
        work = {"id": wid, "organization_id": org, "team_id": team, "app_id": kind,
                "matter_key": None if kind is None else f"m{i}", "title": title, "next_step": step,
                "status": status, "due_at": iso(due) if due else None, "fields": fields, "field_changes": [],
                "suggest_close": i % 11 == 0, "suggest_close_reason": "对方已付款" if i % 11 == 0 else "",
                "email_count": 1 + i % 3, "last_email_at": iso(updated), "created_at": iso(updated),
                "updated_at": iso(updated), "closed_at": None if status == "todo" else iso(updated),
                "close_note": "" if status == "todo" else "处理完了",
                "owner_profile_id": None if personal else (profile if i % 2 else None),
                "level": None if personal else ("P0", "P1", "P2", "P3")[i % 4]}
        work["search_text"] = search_text(work)
        works.append(work)
        events.append({"id": "d0000000-0000-4000-a000-%012d" % i, "organization_id": org, "team_id": team,
                       "work_id": wid, "kind": "created", "detail": {"appId": kind}, "actor_type": "ai",
                       "actor_id": None, "created_at": iso(updated)})
    scene = {"id": SCENE, "organization_id": org, "team_id": None if personal else team, "created_by": profile,
             "name": "房租", "status": "private", "definition_json": DEFINITION}
    switch = {"id": "d0000000-0000-4000-8000-000000000202", "scene_id": SCENE, "enabled": True,
              "enabled_at": iso(now)}
    if personal:
        switch["organization_id"] = org
        switch_table = "organization_user_scene_enables"
    else:
        switch["team_id"] = team
        switch_table = "team_user_scene_enables"
    return {"works": works, "work_events": events, "user_scenes": [scene], switch_table: [switch]}



def received_mail(mail, user=None, password=None):
    """The demo INBOX (the demo user's, or the INBOX of `user` on the same servers) as its mail server numbers it
    (`mail` is the JSON line build/demo_mail prints): for each
    message, newest first (the ones the program's first sync takes), its INBOX position "{UIDVALIDITY}:{UID}"
    and the columns the program's registration writes. Read over IMAP (EXAMINE, BODY.PEEK: nothing is marked
    read), so the position is the one the program's own sync meets."""
    context = ssl.create_default_context(cafile=mail.get("caFile") or None)
    out = []
    with imaplib.IMAP4_SSL(mail["host"], mail["imapPort"], ssl_context=context, timeout=30) as imap:
        imap.login(user or mail["user"], password or mail["password"])
        typ, _ = imap.select("INBOX", readonly=True)
        if typ != "OK":
            raise RuntimeError("the demo INBOX cannot be opened")
        validity = int(imap.response("UIDVALIDITY")[1][0])
        typ, data = imap.uid("FETCH", "1:*", "(UID INTERNALDATE BODY.PEEK[HEADER])")
        if typ != "OK":
            raise RuntimeError("the demo INBOX cannot be read")
        for item in data:
            if not isinstance(item, tuple):
                continue
            head, raw = item
            uid = int(re.search(rb"UID (\d+)", head).group(1))
            arrived = datetime.datetime.fromtimestamp(time.mktime(imaplib.Internaldate2tuple(head)), datetime.timezone.utc)
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            sender = msg["From"].addresses[0] if msg["From"] and msg["From"].addresses else None

            def people(name):
                field = msg[name]
                return [{"name": a.display_name or None, "address": a.addr_spec} for a in (field.addresses if field else ())]

            def ids(name):
                return [v.strip("<>") for v in str(msg[name] or "").split()]

            to, cc = people("To"), people("Cc")
            out.append({"provider_message_id": "%d:%d" % (validity, uid), "subject": str(msg["Subject"] or "").strip(),
                        "sender_name": sender.display_name or None if sender else None,
                        "sender_address": sender.addr_spec if sender else "", "received_at": iso(arrived),
                        "to_recipients": to, "cc_recipients": cc, "recipients": to + cc, "bcc_recipients": [],
                        "reply_to": people("Reply-To"), "rfc_message_id": (ids("Message-ID") or [None])[0],
                        "in_reply_to": (ids("In-Reply-To") or [None])[0], "reference_ids_json": ids("References") or None,
                        "has_attachments": "multipart/mixed" in str(msg["Content-Type"] or "").lower(),
                        "platform_notification": msg["X-Tidal-Mail-Origin"] is not None, "is_read": False})
        imap.logout()
    return sorted(out, key=lambda m: m["received_at"], reverse=True)


def open_by_due(works):
    """The open works, soonest due first (those without a due date last): the order the works list shows."""
    return sorted((w for w in works if w["status"] == "todo"), key=lambda w: (w["due_at"] is None, w["due_at"] or ""))


# who sends the mail a work comes from: a bank's statements, an airline's notices, the landlord, customers
BANK_SENDERS = {"招商银行": ("招商银行信用卡", "statement", "cmbchina.com"), "icbc": ("ICBC", "estatement", "icbc.com.cn"),
                "中国银行": ("中国银行信用卡", "bill", "boc.cn"), "cmbchina.com": ("招商银行信用卡", "statement", "cmbchina.com"),
                "HSBC": ("HSBC", "statements", "hsbc.com.cn"), "建设银行": ("建设银行信用卡", "bill", "ccb.com"),
                "交通银行": ("交通银行信用卡", "bill", "bankcomm.com"), "某农商行": ("农商银行信用卡", "bill", "rcb.example")}
AIRLINE_SENDERS = {"MU": ("东方航空", "ceair.com"), "CA": ("中国国航", "airchina.com.cn"), "CZ": ("南方航空", "csair.com"),
                   "SQ": ("Singapore Airlines", "singaporeair.com"), "NH": ("ANA", "ana.co.jp"),
                   "HO": ("吉祥航空", "juneyaoair.com")}
LANDLORD = ("房东 陈先生", "chen.landlord", "landlord.example")
CUSTOMERS = [("钱涛", "qian.tao", "kehu-service.cn"), ("林晓", "lin.xiao", "mingda-retail.cn"),
             ("Olivia Grant", "olivia.grant", "clientdesk.example")]
WORK_MAIL_ID = re.compile(r"^work-([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})-\d+@")


def money(amounts):
    a = (amounts or [{}])[0]
    return ("$" if a.get("currency") == "USD" else "¥") + f"{a.get('amount', 0):,}"


def mail_of_work(w, k):
    """The k-th mail (0 the first) a work of the demo came from: sender (name, local part, domain), subject, text.
    No subject holds a word for which the demo's screening makes a work (demo-seed.py's WORK_FOR): the mail
    belongs to its seeded work and makes none of its own."""
    n = int(w["id"][-12:])
    f = w["fields"] or {}
    kind = w["app_id"]
    if kind == "bills":
        bank = f["bank"]
        sender = BANK_SENDERS.get(bank, (bank + "信用卡", "bill", "bank.example"))
        due = f.get("dueDate", "见账单")
        subjects = [w["title"], f"{bank} 还款提醒（账单 #{1000 + n}）", f"{bank} 账单 #{1000 + n} 的最低还款额"]
        text = (f"尊敬的客户：\n\n您 {f['period']} 的信用卡账单（#{1000 + n}）已出，本期应还 {money(f.get('amountDue'))}，"
                f"最低还款 {money(f.get('minimumDue'))}，到期还款日 {due}。\n\n{sender[0]}")
    elif kind == "trips":
        name, domain = AIRLINE_SENDERS[f["airline"]]
        sender = (name, "notice", domain)
        flight, route = f["flightNumber"], f"{f['origin']}-{f['destination']}"
        when = " ".join(x for x in (f.get("date"), f.get("departureTime")) if x) or "待定"
        second = f"{flight} 航班取消通知" if f.get("status") == "cancelled" else f"{flight} 值机提醒"
        subjects = [f"{flight} {route} 行程确认", second, f"{flight} 座位和行李信息"]
        text = (f"尊敬的旅客：\n\n您预订的 {flight}（{route}）起飞时间 {when}，座位 {f.get('seat', '待定')}，"
                f"订座记录 {f.get('pnr', '')}。\n\n{name}")
    elif kind:
        sender = LANDLORD
        house, due = f["title"], f.get("due", "月底")
        first = f"{house} 房租缴纳通知（{due}）"
        subjects = [first, f"{house} 交租提醒（{due}）", "回复：" + first]
        text = f"您好：\n\n{house} 这一期的房租 {money(f.get('amount'))}，交租日 {due}，请转账到老账户。\n\n陈先生"
    else:
        sender = CUSTOMERS[n % len(CUSTOMERS)]
        first = f"客户问题 {n}：请告知处理进度"
        subjects = [first, "回复：" + first, f"再次询问：客户问题 {n} 的进度"]
        text = f"您好，\n\n我们之前反馈的问题 {n} 现在处理到哪一步了？请回信说明进度。\n\n{sender[0]}"
    return sender, subjects[k], text


def work_mail(works, to, now, limit):
    """The mail the first `limit` open works (soonest due first) came from, as the kind of work would have been
    made from it: one to three messages each (a bank's statement and its reminders, an airline's notices, the
    landlord's rent notice, a customer's question and the follow-ups), from the last four days. Each message's
    Message-ID carries its work's id (`work_of` reads it back). Answers (message, arrival time) pairs."""
    out = []
    for j, w in enumerate(open_by_due(works)[:limit]):
        want = 1 + int(w["id"][-3:]) % 3
        # the newest a few hours to four days ago, before the due day where that lies in them: so recent that
        # the first sync of the demo mailbox takes them
        newest = now - datetime.timedelta(hours=2 + (j * 37) % 80, minutes=j)
        if w["due_at"]:
            due = datetime.datetime.fromisoformat(w["due_at"].replace("Z", "+00:00"))
            newest = max(min(newest, due - datetime.timedelta(hours=12)), now - datetime.timedelta(days=4, minutes=j))
        for k in range(want):
            (name, local, domain), subject, text = mail_of_work(w, k)
            when = newest - datetime.timedelta(hours=(want - 1 - k) * 6)
            msg = email.message.EmailMessage()
            msg["From"] = email.headerregistry.Address(name, local, domain)
            msg["To"] = to
            msg["Subject"] = subject
            msg["Date"] = email.utils.format_datetime(when.astimezone(datetime.timezone(datetime.timedelta(hours=8))))
            msg["Message-ID"] = f"<work-{w['id']}-{k}@{domain}>"
            msg.set_content(text)
            out.append((msg, when))
    return out


def work_of(rfc_message_id):
    """The id of the work whose mail (`work_mail`) carries this Message-ID (without its angle brackets), or None."""
    m = WORK_MAIL_ID.match(rfc_message_id or "")
    return m.group(1) if m else None


# how long after a mail arrived the work made of it (or changed by it) is dated
MADE_AFTER = datetime.timedelta(minutes=2)


def after(received_at):
    """The time MADE_AFTER a mail's arrival time (an `iso` text), as an `iso` text."""
    return iso(datetime.datetime.fromisoformat(received_at.replace("Z", "+00:00")) + MADE_AFTER)


def link_mail(works, mails, org, team, mailbox, events=()):
    """Links the works of a space to the demo's received mail they came from (`work_mail`, found by Message-ID),
    each work's `email_count` the messages linked to it (none for a work without such mail) and its
    `last_email_at` the newest of them. A linked work is dated after its mail: made (its `created_at` and its
    "created" event among `events`) just after the first of them arrived, last changed just after the newest.
    Answers the tables to add: the server rows of the linked messages under the INBOX position the mail server
    gave them, which the program's registration finds there and takes over when the demo mailbox first syncs
    (so one row names each message), and the links."""
    by_id = {w["id"]: w for w in works}
    for w in works:
        w["email_count"] = 0
    rows, links, first = [], [], {}
    for m in mails:
        w = by_id.get(work_of(m["rfc_message_id"]))
        if w is None:
            continue
        n = len(rows)
        eid = "d0000000-0000-4000-b000-%012d" % n
        # the server fills "handling_state" with its column default; a seeded row must carry it itself
        rows.append({**m, "id": eid, "organization_id": org, "team_id": team, "mailbox_id": mailbox,
                     "processing_status": "pending", "handling_state": "triaging", "deleted_at": None})
        links.append({"id": "d0000000-0000-4000-c000-%012d" % n, "organization_id": org, "team_id": team,
                      "email_id": eid, "work_id": w["id"], "created_at": after(m["received_at"])})
        w["email_count"] += 1
        if w["email_count"] == 1 or m["received_at"] > w["last_email_at"]:
            w["last_email_at"] = m["received_at"]
        if w["email_count"] == 1 or m["received_at"] < first[w["id"]]:
            first[w["id"]] = m["received_at"]
    for wid, received_at in first.items():
        w = by_id[wid]
        w["created_at"] = after(received_at)
        w["updated_at"] = after(w["last_email_at"])
        if w["closed_at"] is not None:
            w["closed_at"] = max(w["closed_at"], w["updated_at"])
    for e in events:
        if e["kind"] == "created" and e["work_id"] in first:
            e["created_at"] = by_id[e["work_id"]]["created_at"]
    return {"email_messages": rows, "work_emails": links}
