// Creating a plug-in end to end: the headless program syncs the demo's kind
// of bills from a real Dovecot into the stand-in, the sample picker lists
// them, a plug-in made from two of them is saved at once, and the model's
// draft replaces the rule draft shortly after, with the samples recorded.
#include "support/program_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>

namespace tidepost::scenes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

std::string bill(const std::string& id, const std::string& from, const std::string& subject, int hours_ago) {
    std::string raw = ts::plain_message(id, from, subject, "您的物业费账单已出，金额 ¥320.00 元，请于 2026-12-30 前缴纳。");
    std::time_t at = std::time(nullptr) - hours_ago * 3600;
    std::tm tm{};
    gmtime_r(&at, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    auto pos = raw.find("Date: ");
    raw.replace(pos + 6, raw.find("\r\n", pos) - pos - 6, date);
    return raw;
}

class CreateProgram : public ts::ProgramWorld {
protected:
    CreateProgram() : ProgramWorld("create-program") {}
};

TEST_F(CreateProgram, SamplesCreateAndRefine) {
    ts::ProgramWorld::Space s{"5c0b0000-0000-4000-8000-000000000001", "5c0b0000-0000-4000-8000-000000000002",
                              "5c0b0000-0000-4000-8000-000000000003", "c@tidepost.test"};
    s.personal = true;
    s.profile_id = "5c0b0000-0000-4000-8000-0000000000aa";
    connect(s);
    // the arrival order is the picker's order: the newest last
    deliver(bill("b3", "小区管家 <xiaoqu.guanjia@163.com>", "11月物业费缴费通知", 4));
    deliver(bill("b2", "City Power <invoices@citypower-energy.com>", "Your electricity bill", 3));
    deliver(bill("b1", "蓝苑物业 <billing@lanyuan-property.cn>", "12月物业费缴费通知", 2));
    auto program = start_signed_in();
    ASSERT_TRUE(wait_for([&] { return gw.rows("email_messages").size() == 3; }, 120s));

    auto [listed, picker] = call(*program, "GET", "/api/user-scenes/samples");
    ASSERT_EQ(listed, 200) << picker.dump();
    ASSERT_EQ(picker["items"].size(), 3u);
    EXPECT_EQ(picker["items"][0]["senderAddress"], "billing@lanyuan-property.cn");
    const std::vector<std::string> ids = {picker["items"][0]["id"], picker["items"][2]["id"]};

    auto [made, created] = call(*program, "POST", "/api/user-scenes", {{"prompt", "物业缴费提醒"}, {"emailIds", ids}});
    ASSERT_EQ(made, 201) << created.dump();
    EXPECT_EQ(created["aiPending"], true);
    EXPECT_EQ(created["droppedPublic"], json({"163.com"}));
    const std::string id = created["item"]["id"];

    json item;
    ASSERT_TRUE(wait_for(
        [&] {
            auto [status, read] = call(*program, "GET", "/api/user-scenes/" + id);
            item = read["item"];
            return status == 200 && item["name"] == "AI 整理：物业缴费提醒";
        },
        120s))
        << item.dump();
    EXPECT_EQ(item["definition"]["domains"], json({"lanyuan-property.cn"}));
    EXPECT_EQ(item["definition"]["senders"], json({{{"address", "billing@lanyuan-property.cn"}, {"name", "蓝苑物业"}}}));
    EXPECT_EQ(item["definition"]["sampleEmailIds"], json(ids));

    auto [all, list] = call(*program, "GET", "/api/user-scenes");
    ASSERT_EQ(all, 200) << list.dump();
    ASSERT_EQ(list["items"].size(), 1u);
    EXPECT_EQ(list["items"][0]["id"], id);
}

}  // namespace
}  // namespace tidepost::scenes
