"""The demo world's works: a few hundred generated works of one space (bill,
trip (with the fields their presenters read), custom plug-in and generic works; open ones due at every range, closed
ones), their timelines, and the custom plug-in that owns some of them,
switched on in the space. Each row carries the `search_text` the server
keeps (the title, next step and text fields, lower-cased), as the works
list searches it. `scripts/demo-seed.py` adds them to the demo's seed.
"""

import datetime
import email
import email.policy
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



def received_mail(mail):
    """The demo INBOX as its mail server numbers it (`mail` is the JSON line build/demo_mail prints): for each
    message, newest first (the ones the program's first sync takes), its INBOX position "{UIDVALIDITY}:{UID}"
    and the columns the program's registration writes. Read over IMAP (EXAMINE, BODY.PEEK: nothing is marked
    read), so the position is the one the program's own sync meets."""
    context = ssl.create_default_context(cafile=mail.get("caFile") or None)
    out = []
    with imaplib.IMAP4_SSL(mail["host"], mail["imapPort"], ssl_context=context, timeout=30) as imap:
        imap.login(mail["user"], mail["password"])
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


def link_mail(works, mails, org, team, mailbox, skip_words=(), share=0.5):
    """Links open works of a space, in order, to the demo's received mail (in its order), one to three messages each (each
    message to one work at most, as the server allows), until `share` of the messages is taken; each work's
    `email_count` is the messages linked to it, none for the works after. Plain messages only: those whose
    subject holds one of `skip_words` are left to the server's own claim. Answers the tables to add: the server rows of the linked
    messages under the INBOX position the mail server gave them, which the program's registration finds there
    and takes over when the demo mailbox first syncs (so one row names each message), and the links."""
    # plain mail only: the demo's mail with attachments, copies or a platform origin shows on its own row, as the
    # screens that are about those (attachments, reply all, platform notices) find it
    usable = [m for m in mails if not any(w.lower() in m["subject"].lower() for w in skip_words)
              and not (m["has_attachments"] or m["cc_recipients"] or m["platform_notification"])]
    budget = int(len(usable) * share)
    rows, links = [], []
    for w in works:
        want = 1 + int(w["id"][-3:]) % 3
        take = usable[:min(want, budget - len(rows))]
        usable = usable[len(take):]
        w["email_count"] = len(take)
        for m in take:
            n = len(rows)
            eid = "d0000000-0000-4000-b000-%012d" % n
            # the server fills "handling_state" with its column default; a seeded row must carry it itself
            rows.append({**m, "id": eid, "organization_id": org, "team_id": team, "mailbox_id": mailbox,
                         "processing_status": "pending", "handling_state": "triaging", "deleted_at": None})
            links.append({"id": "d0000000-0000-4000-c000-%012d" % n, "organization_id": org, "team_id": team,
                          "email_id": eid, "work_id": w["id"], "created_at": m["received_at"]})
    return {"email_messages": rows, "work_emails": links}
