"""The demo's team space with AI guidance: the team "外贸一组", of which the
demo user is the manager, with an active guidance of two rules and a draft
that adds one more, so the AI guidance screen shows published rules and a
draft, and a few e-mails the AI judged that nobody has handled yet, which
re-judging with the published rules queues again. scripts/demo-seed.py adds
it to the demo world."""

TEAM = "d0000000-0000-4000-8000-000000000201"
ACTIVE, DRAFT = ("d0000000-0000-4000-8000-00000000021%d" % i for i in (1, 2))
STAMP = "2026-01-05T09:00:00Z"


def _rule(domain, subject, note, action=None, importance=None):
    expected = {"note": note}
    if action:
        expected["action_type"] = action
    if importance:
        expected["importance"] = importance
    return {"sender_domain": domain, "subject": subject, "expected": expected}


PUBLISHED = [
    _rule("", "询价", "客户询价要尽快回信，算重要。", "reply_required", "high"),
    _rule("newsletter.example.com", "", "这个发件人的邮件都是推广，不用处理。", "noise", "low"),
]
DRAFTED = [_rule("", "发票", "供应商发来的发票只需知会财务。", "fyi", "medium")]


def _version(row_id, org, profile, number, status, examples):
    return {"id": row_id, "organization_id": org, "team_id": TEAM, "version_no": number, "status": status,
            "content": {"background": "", "sender_notes": [], "strict_prefs": "", "examples": examples},
            "revision": 1, "created_by": profile, "created_at": STAMP, "updated_at": STAMP,
            "published_by": profile if status == "active" else None,
            "published_at": STAMP if status == "active" else None}


def team(org):
    """The team as the demo account's team list names it."""
    return {"id": TEAM, "organizationId": org, "name": "外贸一组", "teamType": "general", "chainRole": "team_admin",
            "tenantRole": "owner"}


def _judged(n, org, subject, sender):
    return {"id": "d0000000-0000-4000-8000-0000000002%02d" % (40 + n), "organization_id": org, "team_id": TEAM,
            "subject": subject, "sender_name": "客户", "sender_address": sender,
            "received_at": "2026-01-0%dT08:00:00.000Z" % (n + 1), "ai_labels": [], "action_type": "fyi",
            "importance": "medium", "processing_status": "completed", "handling_state": "triaging",
            "state_actor_type": "ai", "deleted_at": None}


def tables(org, profile):
    """The server rows of the team, its guidance versions and its mail the AI judged."""
    return {
        "email_messages": [_judged(1, org, "询价：五月的订单", "buyer@customer.example"),
                           _judged(2, org, "询价：样品运费", "sample@customer.example"),
                           _judged(3, org, "本周新品推荐", "news@newsletter.example.com")],
        "teams": [{"id": TEAM, "organization_id": org, "name": "外贸一组", "team_type": "general", "status": "active",
                   "created_by": profile}],
        # the demo user manages the team as its active member, so a workflow or rule may name them
        "team_members": [{"id": "d0000000-0000-4000-8000-000000000250", "organization_id": org, "team_id": TEAM,
                          "profile_id": profile, "role": "team_admin", "status": "active"}],
        "ai_guidance_versions": [_version(ACTIVE, org, profile, 1, "active", PUBLISHED),
                                 _version(DRAFT, org, profile, 2, "draft", PUBLISHED + DRAFTED)],
    }
