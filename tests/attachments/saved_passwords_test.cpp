// The saved attachment passwords of the mailboxes screen against the
// stand-in: the list with its filters, names and rights, the keyword edit
// with its cleaning, duplicate checks and audit, and deletion.
#include "attachments/passwords.hpp"
#include "core/util.hpp"
#include "screening/world.hpp"
#include "support/gateway_attachments.hpp"
#include "support/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

namespace tidepost::attachments::passwords {
namespace saved_passwords_test {

using nlohmann::json;
using screening::testing::kOrg;
using screening::testing::kTeam;

// kBox is seeded as a mailbox of the team. kOtherBox is not seeded at all, so records pointing to
// it test a mailbox whose address cannot be found.
const std::string kBox = "7c7c7c7c-0000-4000-8000-0000000000a1";
const std::string kOtherBox = "7c7c7c7c-0000-4000-8000-0000000000a2";

// The handlers are called directly with hand-made requests, and the tests then look at the rows
// and audit entries on world.gw. The user signed in at the start may manage the team; as_member()
// switches to one who may not.
class SavedPasswords : public ::testing::Test {
protected:
    screening::testing::World world;
    int made = 0;

    SavedPasswords() {
        world.gw.seed("mailbox_connections", {{{"id", kBox}, {"organization_id", kOrg}, {"team_id", kTeam}, {"email", "sales@example.com"}}});
        // Sam's empty display name makes the list fall back to the email address. Lee has both, so
        // the display name wins.
        world.gw.seed("profiles", {{{"id", "p-sam"}, {"display_name", ""}, {"email", "sam@example.com"}},
                                   {{"id", "p-lee"}, {"display_name", "Lee"}, {"email", "lee@example.com"}}});
    }

    // The counter feeds both the id and the seconds of created_at, so a later record is also a
    // newer one: the third gets :03. Tests rely on this for the list order. More than 59 records
    // in one test would give invalid seconds.
    std::string record(json extra) {
        const auto id = fmt::format("7c7c7c7c-0000-4000-8000-{:012}", ++made);
        json r = {{"id", id}, {"organization_id", kOrg}, {"team_id", kTeam}, {"mailbox_id", kBox},
                  {"sender_domain", "customer.example"}, {"filename_keyword", nullptr}, {"hit_count", 2},
                  {"created_by", "p-sam"}, {"created_at", fmt::format("2025-03-01T08:00:{:02}.000Z", made)},
                  {"updated_at", "2025-03-01T08:00:00.000Z"}};
        // Fields in extra replace the defaults, and a null in it is stored as null. record({})
        // passes a null json, on which update() would throw, hence the check.
        if (extra.is_object()) r.update(extra);
        world.gw.seed("attachment_password_memory", {r});
        return id;
    }
    // Folds success and failure into one pair of status and body, so that a test can compare both
    // at once. For a failure the body is the message as a JSON string.
    std::pair<int, json> answer(const api::http::Result& r) {
        if (!r) return {r.error().status, json(r.error().message)};
        return {r->as_json()->status, r->as_json()->value};
    }
    // No argument leaves the parameter out, while an empty string sends it empty. The filter test
    // needs both forms.
    std::pair<int, json> get(std::optional<std::string> mailbox = std::nullopt) {
        api::http::Req req;
        req.method = "GET";
        if (mailbox) req.query_params["mailboxId"] = *mailbox;
        return answer(list(world.state, req));
    }
    std::pair<int, json> patch(json body) {
        api::http::Req req;
        req.method = "PATCH";
        req.body = body.dump();
        return answer(update_keyword(world.state, req));
    }
    std::pair<int, json> del(const std::string& id) {
        api::http::Req req;
        req.method = "DELETE";
        req.query_params["id"] = id;
        return answer(remove(world.state, req));
    }
    std::vector<json> audits(const std::string& action) { return world.gw.select("audit_logs", {{"action.eq", action}}); }
    // Throws when the record is gone, so use it only for records that must still exist.
    json stored(const std::string& id) { return world.gw.select("attachment_password_memory", {{"id.eq", id}}).at(0); }
    // Lee belongs to the same team and organisation, but as a plain member. Calls made after this
    // run as Lee, so records and expectations for the manager have to come first.
    void as_member() {
        world.w.accounts.add(json{{"email", "lee@example.com"}, {"profileId", "p-lee"}, {"name", "Lee"}, {"code", "123456"},
                                  {"teams", {{{"id", kTeam}, {"organizationId", kOrg}, {"name", "组"}, {"chainRole", "member"},
                                              {"tenantRole", "member"}}}}});
        world.w.signed_in_as("lee@example.com");
    }
};

TEST_F(SavedPasswords, TheListFiltersByMailboxAndNamesWhatItCan) {
    // The hit count is text on purpose: it must be listed as 0, not parsed to 7.
    const auto boxed = record({{"hit_count", "7"}});
    // No mailbox means the password applies to every mailbox, so this record shows up under each
    // mailbox filter. Its creator has no profile.
    const auto everywhere = record({{"mailbox_id", nullptr}, {"created_by", "p-gone"}, {"hit_count", 5}});
    const auto other = record({{"mailbox_id", kOtherBox}, {"created_by", "p-lee"}});
    record({{"team_id", "44444444-0000-4000-8000-000000000001"}});  // another space's

    auto [status, all] = get();
    ASSERT_EQ(status, 200) << all;
    EXPECT_EQ(all["canManage"], true);
    const auto& items = all["passwords"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["id"], other);  // newest first
    EXPECT_EQ(items[0]["createdBy"], "Lee");
    EXPECT_TRUE(items[0]["mailboxEmail"].is_null());  // not a mailbox of this team
    EXPECT_EQ(items[1]["id"], everywhere);
    EXPECT_EQ(items[1]["createdBy"], "未知成员");
    EXPECT_EQ(items[1]["hitCount"], 5);
    EXPECT_EQ(items[2]["mailboxEmail"], "sales@example.com");
    EXPECT_EQ(items[2]["createdBy"], "sam@example.com");  // an empty display name
    EXPECT_EQ(items[2]["hitCount"], 0);                    // not an integer
    EXPECT_EQ(items[2]["senderDomain"], "customer.example");
    EXPECT_TRUE(items[2]["filenameKeyword"].is_null());
    EXPECT_EQ(items[2]["canDelete"], true);
    for (const auto& item : items) EXPECT_FALSE(item.contains("password"));

    // A missing and an empty filter both list everything, but "abc", which is no mailbox id, lists
    // nothing rather than everything. Blanks around an id are ignored. A mailbox filter also
    // brings the records without a mailbox.
    const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> filters = {
        {std::nullopt, {other, everywhere, boxed}},
        {"", {other, everywhere, boxed}},
        {"abc", {}},
        {kBox, {everywhere, boxed}},
        {" " + kOtherBox + " ", {other, everywhere}},
    };
    for (const auto& [filter, want] : filters) {
        SCOPED_TRACE(filter.value_or("(none)"));
        std::vector<std::string> got;
        // Kept in a variable because looping over a member of the returned temporary would use it
        // after its destruction under the rules before C++23.
        const auto listed = get(filter).second;
        for (const auto& item : listed["passwords"]) got.push_back(item["id"]);
        EXPECT_EQ(got, want);
    }

    // names unreadable: still listed
    world.gw.inject({.path = world.gw.table_path("profiles"), .times = 1,
                     .answer = testsupport::Answer::json({{"message", "down"}}, 500)});
    // The first item is Lee's record, named "Lee" above. With the profiles failing once, the name
    // is replaced and the failure logged, and the list itself still succeeds.
    EXPECT_EQ(get().second["passwords"][0]["createdBy"], "未知成员");
    EXPECT_NE(testsupport::log_text().find("[MAILBOX] 读取 profiles 失败"), std::string::npos);
}

TEST_F(SavedPasswords, TheKeywordIsCleanedBeforeAnyServerAccess) {
    const auto id = record({{"filename_keyword", "旧"}});
    const std::string hundred(100, 'k');
    struct Case {
        std::string name;
        json keyword;
        int status;
        json stored;
    };
    // The cases run in order on one record, so a refused one expects the keyword of the case
    // before it. Blanks are trimmed before the length is counted, so 104 characters with four
    // blanks pass. Control characters still count: 99 letters and two controls make 101 and are
    // refused, though 99 would remain. U+0085 takes two bytes, hence the length 4.
    const std::vector<Case> cases = {
        {"blanks", " \t ", 200, nullptr},
        {"text again", "合同", 200, "合同"},
        {"control characters only", std::string("\x01\x7f\u0085", 4), 200, nullptr},
        {"100 with blanks", "  " + hundred + "  ", 200, hundred},
        {"101 though two are controls", hundred.substr(0, 99) + "\x01\x02", 400, hundred},
        {"a number", 5, 400, hundred},
        {"controls inside", std::string("发\x01票"), 200, "发票"},
        {"absent counts as empty", nullptr, 200, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body = {{"id", id}};
        // Null in the table means that the field is left out of the body altogether; sending an
        // explicit null is tried further down.
        if (!c.keyword.is_null()) body["filenameKeyword"] = c.keyword;
        const auto [status, answer] = patch(body);
        EXPECT_EQ(status, c.status) << answer;
        EXPECT_EQ(stored(id)["filename_keyword"], c.stored);
    }
    // An id that is not even well formed gets the same 404 as an unknown one.
    EXPECT_EQ(patch({{"id", "nope"}, {"filenameKeyword", "x"}}), (std::pair<int, json>{404, json("没找到这条记住的密码")}));
    EXPECT_EQ(patch({{"id", id}, {"filenameKeyword", 5}}).second, "文件名关键词应当是文字");

    // the unchanged keyword writes nothing
    const auto audited = audits("attachment_password.update").size();
    // The last case left the keyword null, so this edit changes nothing. It must succeed without
    // an audit entry, which is why the entries were counted just before.
    EXPECT_EQ(patch({{"id", id}, {"filenameKeyword", nullptr}}).first, 200);
    EXPECT_EQ(audits("attachment_password.update").size(), audited);
    EXPECT_EQ(patch({{"id", id}, {"filenameKeyword", "报价"}}).first, 200);
    const auto last = audits("attachment_password.update");
    ASSERT_EQ(last.size(), audited + 1);
    // The audit holds the old and the new keyword, so the change can be traced after the record
    // has moved on.
    EXPECT_EQ(last.back()["changes"], json({{"sender_domain", "customer.example"}, {"mailbox_id", kBox},
                                            {"filename_keyword_from", nullptr}, {"filename_keyword_to", "报价"}}));
}

TEST_F(SavedPasswords, ADuplicateIsRefusedByTheCheckOrByTheServer) {
    const auto id = record({{"filename_keyword", "a"}});
    record({{"filename_keyword", "taken"}});
    record({{"filename_keyword", nullptr}});
    // only the server's key sees this one: same team, another organisation
    record({{"organization_id", "org-elsewhere"}, {"filename_keyword", "hidden"}});
    // One text for both ways of finding a duplicate. The user cannot tell whether the check before
    // the write or the server's key refused the edit.
    const json refused = "这个发件域已经有一条同样文件名条件的密码了，请换个关键词或先删掉那条";
    EXPECT_EQ(patch({{"id", id}, {"filenameKeyword", "taken"}}), (std::pair<int, json>{409, refused}));
    // Empty text is cleaned to null and then clashes with the record that has no keyword: no
    // keyword counts as a value of its own, of which there may be one.
    EXPECT_EQ(patch({{"id", id}, {"filenameKeyword", ""}}), (std::pair<int, json>{409, refused}));
    EXPECT_EQ(patch({{"id", id}, {"filenameKeyword", "hidden"}}), (std::pair<int, json>{409, refused}));
    EXPECT_EQ(stored(id)["filename_keyword"], "a");
    // another mailbox's record with the same keyword is no duplicate
    EXPECT_EQ(patch({{"id", record({{"mailbox_id", kOtherBox}})}, {"filenameKeyword", "taken"}}).first, 200);
}

TEST_F(SavedPasswords, MembersChangeOnlyTheirOwn) {
    // Both records are visible to Lee, so the refusals below are a 403 for lack of rights and not
    // a 404.
    const auto sams = record({});
    const auto lees = record({{"created_by", "p-lee"}, {"filename_keyword", "x"}});
    as_member();
    auto [status, body] = get();
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body["canManage"], false);
    std::map<std::string, bool> can;
    // canDelete is decided record by record: canManage is false, yet Lee's own record can be
    // deleted.
    for (const auto& item : body["passwords"]) can[item["id"]] = item["canDelete"];
    EXPECT_EQ(can, (std::map<std::string, bool>{{sams, false}, {lees, true}}));
    EXPECT_EQ(patch({{"id", sams}, {"filenameKeyword", "y"}}), (std::pair<int, json>{403, json("只有团队管理者或记住它的人可以修改")}));
    EXPECT_EQ(del(sams), (std::pair<int, json>{403, json("只有团队管理者或记住它的人可以删除")}));
    EXPECT_EQ(patch({{"id", lees}, {"filenameKeyword", "y"}}).first, 200);
    EXPECT_EQ(del(lees), (std::pair<int, json>{200, json({{"success", true}})}));
    const auto deleted = audits("attachment_password.delete");
    ASSERT_EQ(deleted.size(), 1u);
    // The keyword is "y", set by the edit just above, so the audit describes the record as it was
    // at deletion and not as it was created.
    EXPECT_EQ(deleted[0]["changes"], json({{"sender_domain", "customer.example"}, {"mailbox_id", kBox},
                                           {"filename_keyword", "y"}, {"hit_count", 2}}));
    EXPECT_EQ(world.gw.rows("attachment_password_memory").size(), 1u);
}

TEST_F(SavedPasswords, ARecordDeletedMeanwhileIsNotFound) {
    const auto id = record({});
    EXPECT_EQ(del(""), (std::pair<int, json>{404, json("没找到这条记住的密码")}));
    // Holding the DELETE opens the gap between the handler's lookup of the record and its removal,
    // the moment in which someone else may delete it.
    world.gw.inject({.method = "DELETE", .path = world.gw.table_path("attachment_password_memory"), .hold = true});
    // The call needs its own thread, since it blocks until release() while this thread empties the
    // table.
    auto deleting = std::async(std::launch::async, [&] { return del(id); });
    // Without this wait the table could be emptied before the handler looks the record up, and the
    // test would pass by the ordinary not-found path.
    ASSERT_TRUE(world.gw.wait_held(1));
    world.gw.update("attachment_password_memory", [](auto& rows) { rows.clear(); });
    world.gw.release();
    EXPECT_EQ(deleting.get(), (std::pair<int, json>{404, json("没找到这条记住的密码")}));
    // A DELETE that removed nothing must not leave an audit entry, or the log would credit this
    // user with a deletion made by another.
    EXPECT_TRUE(audits("attachment_password.delete").empty());
    EXPECT_EQ(del(id).first, 404);
}

}  // namespace saved_passwords_test
}  // namespace tidepost::attachments::passwords
