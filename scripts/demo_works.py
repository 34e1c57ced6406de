"""The demo world's works: a few hundred generated works of one space (bill,
trip (with the fields their presenters read), custom plug-in and generic works; open ones due at every range, closed
ones), their timelines, and the custom plug-in that owns some of them,
switched on in the space. Each row carries the `search_text` the server
keeps (the title, next step and text fields, lower-cased), as the works
list searches it. `scripts/demo-seed.py` adds them to the demo's seed.
"""

import datetime
import random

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

