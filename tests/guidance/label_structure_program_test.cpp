// A label structure change end to end: the headless program syncs a real
// Dovecot mailbox and screens it against the stand-in; a manager has one
// chat turn and applies a list that creates a group with a new label in it,
// moves a label under the group and merges two labels. The catalogue
// changes once, the merged label's mail carries the target, the merge audit
// row exists, and the next reclassification round sorts the stored mail
// again under the new catalogue.
#include "support/gateway_label_design.hpp"
#include "support/program_world.hpp"

#include <gtest/gtest.h>

namespace tidepost::guidance::label_structure_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

constexpr const char* kOrg = "org-l";
constexpr const char* kTeam = "9e9e9e9e-0000-4000-8000-000000000001";
constexpr const char* kMailbox = "9e9e9e9e-0000-4000-8000-0000000000aa";

class LabelStructureProgram : public ts::ProgramWorld {
protected:
    LabelStructureProgram() : ProgramWorld("label-structure-program") {}
    ts::LabelDesignService design{gw};

    // The label table's writes outside the server's functions.
    std::size_t label_writes() {
        std::size_t n = 0;
        for (const auto& l : gw.log_for(gw.table_path("email_labels"))) n += l.method != "GET";
        return n;
    }

    json labels_of(const std::string& subject) {
        auto rows = gw.select("email_messages", {{"subject.eq", subject}});
        return rows.size() == 1 ? rows[0].value("ai_labels", json()) : json();
    }
};

TEST_F(LabelStructureProgram, AnAppliedChangeSortsStoredMailAgain) {
    connect({kOrg, kTeam, kMailbox, "labels@tidepost.test"});
    auto label = [](const char* key, const char* name, int order) {
        return json{{"id", std::string("lbl-") + key}, {"organization_id", kOrg}, {"team_id", kTeam}, {"key", key},
                    {"name", name}, {"color", "rose"}, {"enabled", true}, {"visibility", "all"}, {"sort_order", order}};
    };
    gw.seed("email_labels", {label("c_orders", "订单", 1), label("c_quotes", "报价", 2)});
    deliver(ts::plain_message("l1", "Buyer <buyer@acme.example>", "订单 一号"));
    deliver(ts::plain_message("l2", "Buyer <buyer@acme.example>", "报价 二号"));
    deliver(ts::plain_message("l3", "Billing <ar@acme.example>", "发票 三号"));
    auto program = start_signed_in();
    ASSERT_TRUE(wait_for([&] { return screened() == 3; }, 120s)) << screened() << " screened";

    auto catalogue = [&] {
        auto [status, page] = call(*program, "GET", "/api/email-labels?manage=1");
        EXPECT_EQ(status, 200) << page.dump();
        json out = json::array();
        for (const auto& l : page["labels"])
            out.push_back({{"key", l["key"]}, {"name", l["name"]}, {"description", l["description"]}, {"parentKey", l["parentKey"]}});
        return out;
    };
    const json baseline = catalogue();
    auto [chatted, turn] = call(*program, "POST", "/api/email-labels/adjust",
                                {{"messages", {{{"role", "user"}, {"content", "把报价合并到订单"}}}}});
    ASSERT_EQ(chatted, 200) << turn.dump();
    ASSERT_TRUE(turn["ready"].get<bool>()) << turn.dump();

    json operations = turn["operations"];
    operations.push_back({{"type", "create"}, {"tempId", "biz"}, {"name", "业务往来"}, {"color", "teal"}});
    operations.push_back({{"type", "create"}, {"tempId", "inv"}, {"name", "发票"}, {"color", "amber"}, {"parentKey", "biz"}});
    operations.push_back({{"type", "update"}, {"key", "c_orders"}, {"parentKey", "biz"}});
    const auto calls_before = zul.calls().size();
    const auto writes_before = label_writes();
    auto [applied, answer] = call(*program, "POST", "/api/email-labels/adjust/apply",
                                  {{"operations", operations}, {"baseline", baseline}, {"instruction", "把报价合并到订单"}});
    ASSERT_EQ(applied, 200) << answer.dump();
    EXPECT_EQ(answer["applied"], 4);
    const std::string biz = answer["createdKeys"]["biz"];
    const std::string invoices = answer["createdKeys"]["inv"];

    // The catalogue changed once, in one server step.
    EXPECT_EQ(label_writes(), writes_before) << "no label written outside the step";
    const json after = catalogue();
    ASSERT_EQ(after.size(), 3u) << after.dump();
    for (const auto& l : after) {
        if (l["key"] == "c_orders" || l["key"] == invoices) EXPECT_EQ(l["parentKey"], biz) << l.dump();
        else EXPECT_EQ(l["key"], biz);
    }
    // The merged label's mail carries the target, and the merge left its audit row.
    EXPECT_EQ(labels_of("报价 二号"), json({"c_orders"}));
    const auto audits = gw.select("audit_logs", {{"action.eq", "email_label.merge"}});
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0]["changes"]["source"], "c_quotes");
    EXPECT_EQ(audits[0]["changes"]["target"], "c_orders");
    EXPECT_EQ(audits[0]["changes"]["sourceType"], "ai_adjust");

    // The next reclassification round asks the classifier about the stored
    // mail again and files the untagged invoice under the new label.
    ASSERT_TRUE(wait_for([&] { return labels_of("发票 三号") == json({invoices}); }, 90s))
        << labels_of("发票 三号").dump() << " after " << zul.calls().size() - calls_before << " classifier calls";
    EXPECT_GE(zul.calls().size(), calls_before + 1);
    EXPECT_EQ(labels_of("订单 一号"), json({"c_orders"}));
}

}  // namespace
}  // namespace tidepost::guidance::label_structure_test
