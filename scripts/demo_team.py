"""The demo team space's mail: the recent messages in the team's own mailbox
on the demo's mail server (scripts/demo-mail.py --team-mail writes them,
build/demo_mail --team-messages delivers them) and how the AI judged each,
which scripts/demo-seed.py writes into the team's server rows of those
messages. The labels are the team's keys (their names appear in the
subjects); two messages carry attachments."""

# subject, sender (name, address), text, attachment (file name or None), labels, action type, summary, hours ago
TEAM_MAIL = [
    ("采购订单 PO-2291 确认", ("周立", "zhou.li@buyer.example"),
     "您好，\n\n采购订单 PO-2291（不锈钢阀门 DN50，共 200 件）已下达，请确认交期并回传盖章版。\n\n周立\n采购部",
     None, ["orders"], "action_required", "客户下了采购订单 PO-2291，要确认交期并回传盖章版", 3),
    ("订单交期再确认", ("周立", "zhou.li@buyer.example"),
     "您好，\n\n上周的订单交期能否提前到下月 10 日？请尽快回复。\n\n周立",
     None, ["orders"], "reply_required", "客户问订单交期能否提前到下月 10 日", 9),
    ("报价单：不锈钢阀门", ("孙悦", "sun.yue@valve-trade.example"),
     "您好，\n\n附件是不锈钢阀门的报价单，请查收。如有数量调整请告知。\n\n孙悦",
     "报价单-不锈钢阀门.pdf", ["quotes"], "reply_required", "供应商发来不锈钢阀门的报价单，等我们回复数量", 20),
    ("三月发票已开具", ("财务部", "finance@buyer.example"),
     "您好，\n\n三月的增值税发票已开具，电子版见附件，纸质版随货寄出。\n\n财务部",
     "三月发票.pdf", ["invoices"], "fyi", "三月的发票已开具，电子版在附件里", 30),
    ("发票抬头有误，请重开", ("财务部", "finance@buyer.example"),
     "您好，\n\n二月发票的抬头写错了，麻烦作废后按正确抬头重开。\n\n财务部",
     None, ["invoices"], "action_required", "二月发票抬头写错，要作废重开", 40),
    ("合同条款修改意见", ("法务 王律师", "legal@buyer.example"),
     "您好，\n\n我们对付款条件有两点修改意见：预付款改为 20%，尾款账期改为 60 天。请确认是否可以接受。\n\n王律师",
     None, ["contracts"], "reply_required", "客户法务要改付款条件，等我们确认", 50),
    ("新品推广活动", ("市场部", "news@promo.example"),
     "新品上市，限时八折，欢迎选购。",
     None, [], "noise", "新品促销广告", 60),
]
