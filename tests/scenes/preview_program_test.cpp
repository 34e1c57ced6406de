// A plug-in's preview end to end: the headless program syncs a real Dovecot
// mailbox into the stand-in, and a plug-in seeded for one sender domain
// counts exactly that domain's synced mail of the last 30 days.
#include "core/util.hpp"
#include "support/program_world.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>

namespace tidepost::scenes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace ts = tidepost::testsupport;

const std::string kScene = "5c000000-0000-4000-8000-0000000000e2";

std::string message(const std::string& id, const std::string& from, const std::string& subject) {
    std::string raw = ts::plain_message(id, from, subject);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    auto at = raw.find("Date: ");
    raw.replace(at + 6, raw.find("\r\n", at) - at - 6, date);
    return raw;
}

class PreviewProgram : public ts::ProgramWorld {
protected:
    PreviewProgram() : ProgramWorld("preview-program") {}
};

TEST_F(PreviewProgram, CountsTheSyncedMailOfTheDomain) {
    connect({"5c0a0000-0000-4000-8000-000000000001", "5c0a0000-0000-4000-8000-000000000002",
             "5c0a0000-0000-4000-8000-000000000003", "p@tidepost.test"});
    deliver(message("a1", "Parts <orders@acme-parts.example>", "订单 1"));
    deliver(message("a2", "Ops <ops@eu.acme-parts.example>", "订单 2"));
    deliver(message("a3", "orders@ACME-PARTS.example", "订单 3"));
    deliver(message("n1", "Shop <news@xacme-parts.example>", "广告"));
    deliver(message("n2", "Other <x@other.example>", "你好"));
    auto program = start_signed_in();
    ASSERT_TRUE(wait_for([&] { return gw.rows("email_messages").size() == 5; }, 120s))
        << gw.rows("email_messages").size() << " synced";
    // mail of the domain older than the window, as the server keeps it
    gw.seed("email_messages", {{{"id", "old-1"}, {"organization_id", space.organization_id}, {"team_id", space.team_id},
                                {"sender_address", "orders@acme-parts.example"}, {"subject", "旧订单"},
                                {"received_at", core::util::iso_millis(std::chrono::system_clock::now() - 40 * 24h)}}});
    gw.seed("user_scenes", {{{"id", kScene}, {"organization_id", space.organization_id}, {"team_id", space.team_id},
                             {"created_by", "p-sam"}, {"name", "配件订单"}, {"status", "draft"},
                             {"definition_json",
                              {{"domains", {"acme-parts.example"}},
                               {"fields", {{{"name", "title"}, {"type", "text"}, {"hint", "订单号"}}}},
                               {"matterKey", {"title"}},
                               {"titleTemplate", "{title}"}}}}});

    auto [status, body] = call(*program, "POST", "/api/user-scenes/" + kScene + "/preview");
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["count"], 3);
    std::set<std::string> subjects;
    for (const auto& s : body["samples"]) subjects.insert(s["title"].get<std::string>());
    EXPECT_EQ(subjects, (std::set<std::string>{"订单 1", "订单 2", "订单 3"}));

    auto [read, item] = call(*program, "GET", "/api/user-scenes/" + kScene);
    ASSERT_EQ(read, 200) << item.dump();
    EXPECT_EQ(item["item"]["origin"], "mine");
    EXPECT_EQ(item["item"]["canEnable"], true);
}

}  // namespace
}  // namespace tidepost::scenes
