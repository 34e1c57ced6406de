#!/usr/bin/env python3
"""Writes the gateway stand-in's seed of the demo world.

    scripts/demo-seed.py MAIL_INFO [--email ADDRESS] [--code CODE] [--reminder-after SECONDS]

MAIL_INFO is the JSON line build/demo_mail prints. The seed holds the demo
account (personal space, desktop screening switched on), its mailbox on the
demo's Dovecot, and what screening needs on the server: the personal
space's `teams` row, the "smart-inbox" app bought and switched on for its
organisation, and a few labels whose names appear in the demo's subjects,
so new mail is screened, labelled and placed, and its business mail
screened with a work item (WORK_FOR); the mail workflow app with one
workflow on the order and quote labels, which the labels screen counts; and
a few hundred works of the space (scripts/demo_works.py), the first open
ones linked to the demo mail they came from (found by Message-ID); a team space
with an active AI guidance and a draft (scripts/demo_guidance.py); and a
team space the demo user manages, with its labels, members and two
auto-assign rules (the team's mail workflows), which the auto-assign
screen shows, a third member and, with the team mailbox of MAIL_INFO
("team"), that mailbox with some recent mail (rows of its messages, already
screened, which the program's sync of the mailbox takes over), which the
labels screen's AI help (structure chat, workflow suggestions with their
estimates, the categories step) works on, and the integrations screen's
Feishu app (switched off) and Cairn and Feishu directories, and the
reminders screen's DingTalk account; the billing pages' books, with
a bought pack's checkout going through to its tokens on its own; two
invitations into the team (mailed, bounced) for the teams screen; the stand-in answers the AI
with its scripted defaults. The bell has a few notices of the user; with
--reminder-after, a work of the personal space falls due that many seconds
after the user signs in, and its reminder arrives as a notification
(`scripts/run --demo` asks for one a minute after sign-in). `scripts/run
--demo` and the browser test of the demo world both seed the stand-in with it.
"""

import argparse
import datetime
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo_guidance  # noqa: E402
import demo_team  # noqa: E402
import demo_works  # noqa: E402

ORG, PERSONAL, MAILBOX, PROFILE = ("d0000000-0000-4000-8000-00000000000%d" % i for i in (1, 2, 3, 4))
TEAM = "d0000000-0000-4000-8000-000000000301"
TEAM_MAILBOX = "d0000000-0000-4000-8000-000000000304"
# the team's mail workflow for orders, and the external-system channel its cards go to
TEAM_WORKFLOW = "d0000000-0000-4000-8000-000000000305"
WEBHOOK_CHANNEL = "d0000000-0000-4000-8000-000000000306"
# a colleague in the team, who owns one of its auto-assign rules
COLLEAGUE = "d0000000-0000-4000-8000-000000000302"
# the colleague's sign-in (the demo code), a member of the team
MEMBER_EMAIL = "member@tidepost.test"
# a second colleague, so a workflow run can be handed on from the reader
COLLEAGUE2 = "d0000000-0000-4000-8000-000000000303"

# The team's recent mail (scripts/demo_team.py), in the team's own mailbox on
# the demo's mail server; its server rows, which the labels screen's workflow
# estimates count, carry how the AI judged it.
TEAM_MAIL = demo_team.TEAM_MAIL

# Subject words of the demo's business mail that calls for doing: screening
# gives such mail a work item, and the server queues its claim, so it becomes
# a work of the space by itself (ASCII case ignored).
WORK_FOR = ["采购订单的确认", "合同条款修改意见", "付款提醒", "overdue", "draft agreement for review",
            # the card statement, the flight notice and the electricity bill (demo-mail.py's app mail):
            # claimed as a bill, a trip and a work of the switched-on electricity plug-in
            "信用卡电子账单", "航班提醒", "本月电费账单"]

# key, name (found in subjects, ASCII case ignored), colour
LABELS = [
    ("orders", "订单", "violet"),
    ("invoices", "发票", "amber"),
    ("quotes", "报价", "teal"),
    ("contracts", "合同", "indigo"),
    ("invoices-en", "Invoice", "orange"),
    ("agreements", "Agreement", "sky"),
]


# the work of the personal space whose reminder --reminder-after asks for
REMINDED_WORK = "d0000000-0000-4000-9000-000000000003"


def seed(mail, email, code, reminder_after=None):
    labels = [{"id": "d0000000-0000-4000-8000-0000000001%02d" % i, "organization_id": ORG, "team_id": PERSONAL,
               "key": key, "name": name, "color": colour, "enabled": True, "visibility": "all", "sort_order": i}
              for i, (key, name, colour) in enumerate(LABELS, 1)]
    world = {
        "accounts": [{"email": email, "name": "演示用户", "code": code, "defaultPersonal": True,
                      "desktopScreening": True, "profileId": PROFILE,
                      "personal": {"id": PERSONAL, "organizationId": ORG, "chainRole": "team_admin",
                                   "tenantRole": "owner"},
                      "teams": [demo_guidance.team(ORG),
                                {"id": TEAM, "organizationId": ORG, "name": "演示团队", "teamType": "general",
                                 "chainRole": "team_admin", "tenantRole": "owner"}]},
                     # a member of the team: no tidy-up, which only its managers run
                     {"email": MEMBER_EMAIL, "name": "团队成员", "code": code, "profileId": COLLEAGUE,
                      "teams": [{"id": TEAM, "organizationId": ORG, "name": "演示团队", "teamType": "general",
                                 "chainRole": "member", "tenantRole": "member"}]}],
        "aiWorkflows": {"morvane-email-screening": {"workFor": WORK_FOR}},
        "mailboxes": [{"id": MAILBOX, "organization_id": ORG, "team_id": PERSONAL, "email": mail["user"],
                       "status": "connected", "password": mail["password"],
                       "settings": {"host": mail["host"], "port": mail["imapPort"], "secure": True,
                                    "smtpHost": mail["host"], "smtpPort": mail["smtpPort"], "smtpSecurity": "tls",
                                    # the id the demo's mail server writes on top of what it checked
                                    "authservId": "localhost"}}],
        "tables": {
            "teams": [{"id": PERSONAL, "organization_id": ORG, "name": "我的", "team_type": "general",
                       "status": "active", "space_kind": "personal", "created_by": PROFILE}],
            "organization_app_purchases": [{"id": "d0000000-0000-4000-8000-000000000005", "organization_id": ORG,
                                            "app_id": "smart-inbox", "enabled": True},
                                           {"id": "d0000000-0000-4000-8000-000000000007", "organization_id": ORG,
                                            "app_id": "workflow", "enabled": True},
                                           # the built-in bill and trip kinds, whose works the works seed holds
                                           {"id": "d0000000-0000-4000-8000-000000000009", "organization_id": ORG,
                                            "app_id": "bills", "enabled": True},
                                           {"id": "d0000000-0000-4000-8000-00000000000a", "organization_id": ORG,
                                            "app_id": "trips", "enabled": True}],
            "email_labels": labels,
            "mail_workflows": [{"id": "d0000000-0000-4000-8000-000000000008", "organization_id": ORG,
                                "team_id": PERSONAL, "name": "订单和报价", "enabled": True, "priority": 10,
                                "label_keys": ["orders", "quotes"], "only_action": True, "min_importance": "any",
                                "urgent_fyi_action": "ignore", "assignee_profile_id": PROFILE, "notify_via": "auto",
                                "created_by": PROFILE, "updated_by": PROFILE}],
            # the demo user's profile, which names the sender of each sent reply
            "profiles": [{"id": PROFILE, "display_name": "演示用户", "email": email}],
            # the platform's notice sender, whose signed notices scripts/demo-mail.py writes
            "platform_smtp_configurations": [{"singleton_key": "default",
                                              "from_email": "notice@notice.tidepost.test"}],
        },
    }
    world["tables"].update(demo_works.generate(ORG, PERSONAL, PROFILE))  # what the works pages read
    for w in world["tables"]["works"]:  # none has mail but the ones linked below: each card counts what its drawer lists
        w["email_count"] = 0
    if mail.get("host") and mail.get("imapPort"):  # the works hold the demo mail they came from (demo-mail.py --work-mail)
        world["tables"].update(demo_works.link_mail(world["tables"]["works"], demo_works.received_mail(mail), ORG,
                                                    PERSONAL, MAILBOX, world["tables"]["work_events"]))
    for name, rows in demo_guidance.tables(ORG, PROFILE).items():  # the team space of the guidance screen
        world["tables"][name] = world["tables"].get(name, []) + rows
    team_space(world["tables"], email)
    team_rows = {}
    if mail.get("team"):  # the team's own mailbox on the demo's mail server, and its mail
        world["mailboxes"].append({"id": TEAM_MAILBOX, "organization_id": ORG, "team_id": TEAM,
                                   "email": mail["team"]["user"], "status": "connected",
                                   "password": mail["team"]["password"],
                                   "settings": dict(world["mailboxes"][0]["settings"])})
        team_rows = team_mail(world["tables"], mail)
    team_works(world["tables"], team_rows)
    world["tables"]["notifications"] = notifications()
    world.update(integrations(world["tables"], email))
    # the demo user owns the organisation: the billing pages show its seeded books, and a pack bought
    # there goes through to its tokens without a real payment (each result asked moves it on a step)
    world["billing"] = {"autoAdvance": True}
    # the demo team's invitations as the teams screen lists them: one mailed, one whose mail bounced
    world["teamInvitations"] = [{"email": "xiaoli@instant.test", "teamIds": [TEAM], "delivery": "sent"},
                                {"email": "laowang@bounce.test", "teamIds": [TEAM], "delivery": "failed"}]
    reminder_channels(world["tables"])
    plugins(world["tables"])
    # someone of the plug-ins' second organisation (the demo code), who sees the community's plug-ins
    world["accounts"].append({"email": PLUGIN_ORG_EMAIL, "name": "社区用户", "code": code, "defaultPersonal": True,
                              "personal": {"id": PLUGIN_ORG_SPACE, "organizationId": PLUGIN_ORG,
                                           "chainRole": "team_admin", "tenantRole": "owner"}})
    followed_plugin(world["tables"])
    world["extractionsFromInput"] = True  # bills, flights and plug-in mail read from their bodies
    if reminder_after is not None:
        world["signInReminders"] = [{"email": email, "workId": REMINDED_WORK, "afterSeconds": reminder_after}]
    return world


# The custom plug-ins of the demo, beside the works seed's own: the personal space's own, one per status, the first recognising the
# demo mailbox's trading partner (so its preview counts that mail), a colleague's in the team space, and
# a second organisation's, public and draft, with a published version of the public one.
PLUGIN_ORG = "d0000000-0000-4000-8000-000000000401"
PLUGIN_ORG_SPACE = "d0000000-0000-4000-8000-000000000402"
PLUGIN_ORG_EMAIL = "other@tidepost.test"
DEMO_PLUGIN = "d0000000-0000-4000-8000-000000000410"


def plugins(tables):
    def definition(domains, title):
        return {"domains": domains, "keywords": ["订单"], "matterKey": ["title"], "titleTemplate": title,
                "nextStepTemplate": "{summary}", "highlight": ["title"],
                "fields": [{"name": "title", "type": "text", "hint": "订单号或事由", "label": "名称"},
                           {"name": "summary", "type": "text", "hint": "这封邮件在说什么", "label": "摘要"}]}

    def scene(n, org, team, status, name, domains, created_by=PROFILE, public_version=None):
        return {"id": "d0000000-0000-4000-8000-0000000004%02d" % n, "organization_id": org, "team_id": team,
                "created_by": created_by, "name": name, "description": name + "，自动整理成待办",
                "icon": "ReceiptText", "status": status, "prompt": "把" + name + "整理成待办",
                "definition_json": definition(domains, "{title}"), "public_version_id": public_version,
                "created_at": "2026-01-05T08:00:00.000Z", "updated_at": "2026-01-06T08:00:00.000Z"}

    version = "d0000000-0000-4000-8000-000000000450"
    tables.setdefault("user_scenes", []).extend([
        scene(10, ORG, None, "draft", "华信贸易订单", ["huaxin-trade.cn"]),
        scene(11, ORG, None, "tenant", "供应商对账", ["supplier.example"]),
        scene(12, ORG, None, "public", "物流到货通知", ["logistics.example"]),
        scene(13, ORG, None, "taken_down", "展会邀请", ["expo.example"]),
        scene(14, ORG, None, "rejected", "广告合作", ["ads.example"]),
        scene(15, ORG, TEAM, "tenant", "团队采购单", ["buyer.example"], created_by=COLLEAGUE),
        scene(20, PLUGIN_ORG, None, "public", "电费账单", ["power.example"], created_by=COLLEAGUE2,
              public_version=version),
        scene(21, PLUGIN_ORG, None, "draft", "未公开的插件", ["secret.example"], created_by=COLLEAGUE2),
    ])
    tables.setdefault("user_scene_versions", []).extend([{"id": version, "scene_id": "d0000000-0000-4000-8000-000000000420",
                                      "version_no": 1, "name": "电费账单", "description": "每月电费",
                                      "icon": "CircleDollarSign", "definition_json": definition(["power.example"],
                                                                                                "电费 {title}"),
                                      "published_at": "2026-01-07T08:00:00.000Z"}])
    tables.setdefault("organization_user_scene_enables", []).extend([
        {"id": "d0000000-0000-4000-8000-000000000460", "organization_id": ORG,
         "scene_id": "d0000000-0000-4000-8000-000000000420", "enabled": True,
         "enabled_at": "2026-01-08T08:00:00.000Z", "version_id": version}])
    tables.setdefault("team_user_scene_enables", []).extend([
        {"id": "d0000000-0000-4000-8000-000000000461", "team_id": TEAM,
         "scene_id": "d0000000-0000-4000-8000-000000000415", "enabled": False,
         "enabled_at": "2026-01-08T08:00:00.000Z", "version_id": None, "enabled_by": COLLEAGUE}])


# A second public plug-in of the other organisation, published twice: the personal space runs its first
# version and may follow the second (and switch it off and on again, pinning the newest).
FOLLOWED_PLUGIN = "d0000000-0000-4000-8000-000000000422"


def followed_plugin(tables):
    versions = ["d0000000-0000-4000-8000-000000000452", "d0000000-0000-4000-8000-000000000453"]
    definition = {"domains": ["parcel.example"], "keywords": ["快递"], "matterKey": ["title"],
                  "titleTemplate": "快递 {title}", "nextStepTemplate": "{title}",
                  "fields": [{"name": "title", "type": "text", "hint": "快递单号或物品", "label": "物品"}]}
    tables["user_scenes"].append({"id": FOLLOWED_PLUGIN, "organization_id": PLUGIN_ORG, "team_id": None,
                                  "created_by": COLLEAGUE2, "name": "快递签收", "description": "快递到了提醒取件",
                                  "icon": "MailCheck", "status": "public", "prompt": "把快递签收整理成待办",
                                  "definition_json": definition, "public_version_id": versions[1],
                                  "created_at": "2026-01-05T08:00:00.000Z", "updated_at": "2026-01-09T08:00:00.000Z"})
    tables["user_scene_versions"] += [{"id": v, "scene_id": FOLLOWED_PLUGIN, "version_no": n + 1,
                                       "name": "快递签收" if n == 0 else "快递签收（新版）",
                                       "description": "快递到了提醒取件", "icon": "MailCheck",
                                       "definition_json": definition, "published_at": "2026-01-0%dT08:00:00.000Z" % (7 + n)}
                                      for n, v in enumerate(versions)]
    tables["organization_user_scene_enables"].append({"id": "d0000000-0000-4000-8000-000000000462", "organization_id": ORG,
                                                     "scene_id": FOLLOWED_PLUGIN, "enabled": True,
                                                     "enabled_at": "2026-01-08T08:00:00.000Z", "version_id": versions[0]})


def notifications():
    """A few notices of the demo user for the bell: due works of the personal
    space (one already read), one of the organisation without a team, and
    one of the team space, which only that space lists."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)

    def row(n, team, kind, title, body, link, hours_ago, read=False):
        at = (now - datetime.timedelta(hours=hours_ago)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
        return {"id": "d0000000-0000-4000-8000-0000000004%02d" % n, "profile_id": PROFILE, "organization_id": ORG,
                "team_id": team, "kind": kind, "title": title, "body": body, "link": link, "created_at": at,
                "read_at": at if read else None}

    work = "/dashboard?work=d0000000-0000-4000-9000-%012d"
    return [
        row(1, PERSONAL, "work_reminder", "工作今天到期", "回复客户问题 1：回信说明处理进度", work % 1, 1),
        row(2, PERSONAL, "work_reminder", "工作明天到期", "请核对账单金额后还款", work % 2, 5),
        row(3, None, "billing", "套餐即将续费", "你的组织套餐将在 7 天后续费", "/billing", 26),
        row(4, TEAM, "work_reminder", "团队工作到期", "采购订单 PO-2291 确认", "/works", 8),
        row(5, PERSONAL, "work_reminder", "工作已到期", "交租", work % 3, 50, read=True),
    ]


def team_space(tables, email):
    """The team space's labels, members and auto-assign rules, added to the tables."""
    tables["teams"].append({"id": TEAM, "organization_id": ORG, "name": "演示团队", "team_type": "general",
                            "status": "active", "space_kind": "team", "created_by": PROFILE})
    tables["email_labels"] += [{"id": "d0000000-0000-4000-8000-0000000003%02d" % (10 + i), "organization_id": ORG,
                                "team_id": TEAM, "key": key, "name": name, "color": colour, "enabled": True,
                                "visibility": "all", "sort_order": i}
                               for i, (key, name, colour) in enumerate(LABELS[:4], 1)]
    tables.setdefault("team_members", []).extend([
        {"id": "d0000000-0000-4000-8000-000000000320", "organization_id": ORG, "team_id": TEAM,
         "profile_id": PROFILE, "role": "team_admin", "status": "active"},
        {"id": "d0000000-0000-4000-8000-000000000321", "organization_id": ORG, "team_id": TEAM,
         "profile_id": COLLEAGUE, "role": "member", "status": "active"}])
    tables["team_members"].append({"id": "d0000000-0000-4000-8000-000000000322", "organization_id": ORG,
                                   "team_id": TEAM, "profile_id": COLLEAGUE2, "role": "member", "status": "active"})
    # the personal space has its owner as its one active member, as the server keeps it: a personal
    # workflow names the user as its owner
    tables["team_members"].append({"id": "d0000000-0000-4000-8000-000000000323", "organization_id": ORG,
                                   "team_id": PERSONAL, "profile_id": PROFILE, "role": "team_admin", "status": "active"})
    tables["profiles"].append({"id": COLLEAGUE, "display_name": "李华", "email": "lihua@tidepost.test"})
    tables["profiles"].append({"id": COLLEAGUE2, "display_name": "王敏", "email": "wangmin@tidepost.test"})
    # the colleagues belong to the organisation too, so the teams screen names them
    tables.setdefault("organization_members", []).extend(
        {"organization_id": ORG, "profile_id": p, "role": "member", "status": "active"} for p in (COLLEAGUE, COLLEAGUE2))
    rule_suggestion(tables)
    # new team mail on orders that calls for action becomes a pending run of the demo user
    tables["mail_workflows"].append({"id": TEAM_WORKFLOW, "organization_id": ORG, "team_id": TEAM, "name": "订单跟进",
                                     "enabled": True, "priority": 10, "label_keys": ["orders"], "only_action": True,
                                     "min_importance": "any", "urgent_fyi_action": "ignore",
                                     "assignee_profile_id": PROFILE, "notify_via": "auto", "created_by": PROFILE,
                                     "updated_by": PROFILE})
    rule = {"organization_id": ORG, "team_id": TEAM, "enabled": True, "app_ids": [], "created_by": PROFILE}
    tables["team_work_assign_rules"] = [
        {**rule, "id": "d0000000-0000-4000-8000-000000000330", "name": "订单交给我", "priority": 10,
         "label_keys": ["orders", "quotes"], "assignee_profile_id": PROFILE},
        {**rule, "id": "d0000000-0000-4000-8000-000000000331", "name": "发票交给李华", "priority": 20,
         "label_keys": ["invoices"], "assignee_profile_id": COLLEAGUE},
    ]


TEAM_MAIL_ID = re.compile(r"-team-(\d{4})@")


def team_mail(tables, mail):
    """The team's recent mail as the server has it: a row for each message of the team's mailbox (demo-mail.py
    --team-mail, demo_mail --team-messages) under the INBOX position the mail server gave it, which the
    program's sync of that mailbox finds and takes over, already screened as scripts/demo_team.py says.
    Answers the row ids by the messages' places in TEAM_MAIL."""
    ids = {}
    for m in demo_works.received_mail(mail, mail["team"]["user"], mail["team"]["password"]):
        found = TEAM_MAIL_ID.search(m["rfc_message_id"] or "")
        if not found or int(found.group(1)) >= len(TEAM_MAIL):
            continue
        i = int(found.group(1))
        _subject, _sender, _text, _attachment, labels, action, summary, _hours = TEAM_MAIL[i]
        ids[i] = "d0000000-0000-4000-8000-0000000003%02d" % (70 + i)
        tables.setdefault("email_messages", []).append(
            {**m, "id": ids[i], "organization_id": ORG, "team_id": TEAM, "mailbox_id": TEAM_MAILBOX,
             "ai_labels": labels, "action_type": action, "importance": "medium", "processing_status": "completed",
             # the server's column default, which a row seeded straight into the table must carry itself
             "handling_state": "triaging", "ai_summary": summary, "deleted_at": None})
    return ids


def team_works(tables, mail_ids):
    """A few open works of the team space from its recent mail, each linked to its message (`mail_ids`, by
    place in TEAM_MAIL) and made just after it arrived: some nobody owns yet (to claim), one the demo user's,
    one the colleague's (a manager may assign any)."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    received = {m["id"]: m["received_at"] for m in tables.get("email_messages", [])}
    owners = [None, PROFILE, None, COLLEAGUE, None]
    for i, (subject, *_rest, hours) in enumerate(TEAM_MAIL[:len(owners)]):
        wid = "d0000000-0000-4000-9100-%012d" % i
        mail_id = mail_ids.get(i)
        mail_at = received.get(mail_id) or (now - datetime.timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
        at = demo_works.after(mail_at)
        due = (now + datetime.timedelta(hours=i * 24 - 12)).strftime("%Y-%m-%dT%H:%M:%S.000Z")
        work = {"id": wid, "organization_id": ORG, "team_id": TEAM, "app_id": None, "matter_key": None,
                "title": subject, "next_step": "回复客户", "status": "todo", "due_at": due, "fields": {},
                "field_changes": [], "suggest_close": False, "suggest_close_reason": "", "email_count": int(bool(mail_id)),
                "last_email_at": mail_at, "created_at": at, "updated_at": at, "closed_at": None, "close_note": "",
                "owner_profile_id": owners[i], "level": ("P1", "P2")[i % 2]}
        work["search_text"] = demo_works.search_text(work)
        tables["works"].append(work)
        if mail_id:
            tables["work_emails"] = tables.get("work_emails", []) + [
                {"id": "d0000000-0000-4000-c100-%012d" % i, "organization_id": ORG, "team_id": TEAM,
                 "email_id": mail_id, "work_id": wid, "created_at": at}]


def rule_suggestion(tables):
    """A pending rule suggestion of the team's 发票 label with a ready draft
    and the two corrections behind it (their e-mails are not in the demo)."""
    suggestion = "d0000000-0000-4000-8000-000000000340"
    at = "2026-01-05T09:00:00Z"
    tables["email_label_rule_suggestions"] = [{
        "id": suggestion, "organization_id": ORG, "team_id": TEAM, "email_message_id": None,
        "label_id": "d0000000-0000-4000-8000-000000000312", "label_key": "invoices",
        "source_label_keys": ["orders"], "target_label_keys": ["invoices"],
        "current_description": "", "current_examples": "",
        "proposed_description": "供应商和客户寄来的发票、开票通知和发票更正",
        "proposed_examples": "三月发票已开具\n发票更正通知",
        "reason": "两次纠错都把开票通知从订单改到了发票", "status": "pending", "generation_status": "ready",
        "revision": 1, "generated_at": at, "evidence_updated_at": "2026-01-05T08:30:00Z", "created_by": COLLEAGUE,
        "reviewed_by": None, "created_at": "2026-01-05T08:00:00Z", "reviewed_at": None}]
    tables["email_label_rule_suggestion_evidence"] = [
        {"id": "d0000000-0000-4000-8000-00000000034%d" % n, "suggestion_id": suggestion, "email_message_id": "d0000000-0000-4000-8000-00000000035%d" % n,
         "effect": "added", "source_label_keys": ["orders"], "target_label_keys": ["invoices"],
         "instruction": text, "created_at": "2026-01-05T08:%02d:00Z" % (n * 10)}
        for n, text in ((1, "这是开票通知，不是订单"), (2, "发票更正也算发票"))]


def integrations(tables, email):
    """The integrations screen's world: Cairn offered to the organisation, a
    Feishu app connected, and who the Cairn and Feishu directories know (the
    colleague only by mobile number on Feishu), added to the tables; answers
    the seed's directory members."""
    org = {"id": ORG, "name": "演示公司", "platform_cairn_enabled": True, "platform_mail_enabled": True}
    if local_zone():  # the inbox's "today" is the organisation's day: in the demo, the day of the computer it runs on
        org["timezone"] = local_zone()
    tables["organizations"] = tables.get("organizations", []) + [org]
    tables["organization_im_apps"] = [{"id": "d0000000-0000-4000-8000-000000000390", "organization_id": ORG,
                                       "provider": "feishu", "enabled": True, "app_key": "cli_demo_tidepost",
                                       "agent_id": "", "secret_hint": "****demo"}]
    return {"cairnDirectory": {"people": [{"name": "演示", "email": email, "userId": "cairn-demo"},
                                          {"name": "华仔", "email": "lihua@corp.example", "userId": "cairn-lihua"}],
                               "groups": [{"name": "演示群", "code": "G1001", "groupId": "cairn-group-1"}]},
            "imDirectory": {"feishu": [{"userId": "ou_demo", "email": email},
                                       {"userId": "ou_lihua", "email": "hua.li@corp.example", "mobile": "13800000002"}]}}


def local_zone():
    """The IANA name of this computer's time zone (TZ, /etc/timezone or the /etc/localtime link), or None."""
    tz = os.environ.get("TZ", "").lstrip(":")
    if tz and "/" in tz and not tz.startswith("/") or tz in ("UTC", "GMT"):
        return tz
    try:
        with open("/etc/timezone", encoding="utf-8") as f:
            name = f.read().strip()
        if name:
            return name
    except OSError:
        pass
    target = os.path.realpath("/etc/localtime")
    return target.split("/zoneinfo/", 1)[1] if "/zoneinfo/" in target else None


def reminder_channels(tables):
    """What the reminders screen shows of the channels: the organisation's
    Feishu app set up but switched off, a DingTalk app on with the demo
    user's DingTalk account bound, so "Automatic" goes to DingTalk and every
    kind of channel note appears; and the user's team-work preferences, kept
    apart from the personal ones (which are the defaults)."""
    for app in tables["organization_im_apps"]:
        if app["provider"] == "feishu":
            app["enabled"] = False
    tables["organization_im_apps"].append({"id": "d0000000-0000-4000-8000-000000000391", "organization_id": ORG,
                                           "provider": "dingtalk", "enabled": True, "app_key": "ding_demo_tidepost",
                                           "agent_id": "3000001", "secret_hint": "****ding"})
    tables["mail_alert_member_accounts"] = tables.get("mail_alert_member_accounts", []) + [
        {"id": "d0000000-0000-4000-8000-000000000392", "organization_id": ORG, "profile_id": PROFILE,
         "provider": "dingtalk", "app_key": "ding_demo_tidepost", "matched_by": "email", "matched_value": "demo",
         "source": "auto", "external_user_id": "ding-demo-user"}]
    tables["team_work_notify_prefs"] = [{"organization_id": ORG,
                                         "profile_id": PROFILE, "in_app": True, "notify_via": "auto",
                                         "remind_hour": 18, "updated_at": "2026-01-05T09:00:00.000Z"}]


def webhook_sink(url):
    """An external-system channel of the team space pointing at the demo's
    webhook sink, which the stand-in may deliver to (its host is local)."""
    return {"deliveryLocalHosts": ["localhost"],
            "webhookChannels": [{"id": WEBHOOK_CHANNEL, "organizationId": ORG, "teamId": TEAM, "name": "演示工单系统",
                                 "webhookUrl": url, "events": ["announce"], "minLevel": "P1"}]}


def main():
    parser = argparse.ArgumentParser(description="the demo world's gateway seed")
    parser.add_argument("mail_info")
    parser.add_argument("--email", default="demo@tidepost.test")
    parser.add_argument("--code", default="123456")
    parser.add_argument("--webhook", help="address of the demo's webhook sink on loopback (scripts/demo-webhook.py)")
    parser.add_argument("--reminder-after", type=int, metavar="SECONDS",
                        help="a work reminder arrives this long after the demo user signs in")
    args = parser.parse_args()
    if args.reminder_after is not None and args.reminder_after < 0:
        parser.error("--reminder-after takes a whole number of seconds, 0 or more")
    world = seed(json.loads(args.mail_info), args.email, args.code, args.reminder_after)
    if args.webhook:
        world.update(webhook_sink(args.webhook))
        # the team workflow's cards go to the sink too
        world["tables"]["mail_workflow_webhook_targets"] = [
            {"workflow_id": TEAM_WORKFLOW, "channel_id": WEBHOOK_CHANNEL, "organization_id": ORG, "team_id": TEAM,
             "created_by": PROFILE}]
    print(json.dumps(world, ensure_ascii=False, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
