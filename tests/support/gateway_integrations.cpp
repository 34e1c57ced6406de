/*
 * Answers the calls that set up a team's webhook channels, Cairn groups and bindings, IM accounts
 * and IM apps. The Integrations constructor registers one workflow for each area; a handler checks
 * the caller's role, branches on the action text, then reads or writes gateway tables.
 * Directories, scripted test results, app secrets and delivery outcomes sit in a State that
 * handlers and setters share under its mutex. Webhook addresses are stored sealed, and the channel
 * test opens one to post to it. load_seed fills the same state and tables from one JSON object.
 */
#include "support/gateway_integrations.hpp"

#include "core/util.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <expected>
#include <stdexcept>

namespace tidepost::testsupport {

using nlohmann::json;

namespace {

// The IM providers alone. "generic" is admitted separately when a webhook channel is created, and
// "cairn" channels come from their own workflow.
constexpr const char* kProviders[] = {"feishu", "dingtalk", "wecom"};
// Webhook and Cairn channels count together: with nine rows a create passes, with ten it is
// refused with 409. Seeding does not consult this limit.
constexpr std::size_t kMaxChannels = 10;

bool is_provider(const std::string& p) {
    return std::find(std::begin(kProviders), std::end(kProviders), p) != std::end(kProviders);
}

// The process's sealing key: random, never written anywhere.
const std::string& seal_key() {
    // Made on first use and then fixed, so text sealed in this process can be opened for as long
    // as it runs, and not by another process. If no random bytes are to be had, the exception
    // leaves the key unset and the next call tries again.
    static const std::string key = [] {
        std::string k(32, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), 32) != 1) throw std::runtime_error("no random bytes");
        return k;
    }();
    return key;
}

// The same call seals and opens, because XOR with the same stream twice restores the data. Each
// run of 32 bytes gets its own block, hashed from the key, the nonce and the block number: byte 40
// uses position 8 of block 1. Sealing and opening must therefore agree on key, nonce and offset.
std::string keystream_xor(const std::string& nonce, const std::string& data) {
    std::string out(data.size(), '\0');
    std::string block;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i % 32 == 0) block = core::util::sha256(seal_key() + nonce + std::to_string(i / 32));
        out[i] = static_cast<char>(data[i] ^ block[i % 32]);
    }
    return out;
}

// Reads two digits at a time, so "0aff" gives two bytes and a single digit left at the end is
// ignored. std::stoi throws on a pair that does not start with a hex digit.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// "https://host/…" and the last four characters: enough to tell addresses apart.
std::string hint_of(const std::string& url) {
    auto scheme_end = url.find("://");
    auto host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    auto host_end = url.find_first_of("/?#", host_start);
    std::string head = url.substr(0, host_end == std::string::npos ? url.size() : host_end);
    // The tail is shown only when more than four characters follow the host; with four or fewer,
    // or none, it stays empty.
    std::string tail = url.size() > head.size() + 4 ? url.substr(url.size() - 4) : std::string();
    return head + "/…" + tail;
}

// The scheme must be in lower case and no blank may occur anywhere, so callers trim typed input
// first. The host itself is not examined.
bool web_address(const std::string& url) {
    return (url.starts_with("https://") || url.starts_with("http://")) && url.find_first_of(" \t\r\n") == std::string::npos &&
           url.size() <= 2048;
}

// The result follows the fixed order here, not the caller's, with duplicates merged and unknown
// names dropped: ["unassigned", "other", "announce"] gives announce, unassigned. A non-array gives
// an empty list, which the callers replace with all three events.
std::vector<std::string> known_events(const json& events) {
    std::vector<std::string> out;
    if (events.is_array())
        for (const char* e : {"announce", "escalate", "unassigned"})
            if (std::find(events.begin(), events.end(), json(e)) != events.end()) out.push_back(e);
    return out;
}

std::string ascii_folded(std::string s) { return core::util::ascii_lower(s); }

}  // namespace

// The form is the prefix, the nonce in hex, a colon and the sealed bytes in hex, so five bytes of
// text become 7 + 24 + 1 + 10 = 42 characters. A fresh nonce for each call makes two sealings of
// the same text differ.
std::string seal_text(const std::string& text) {
    std::string nonce(12, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12) != 1) throw std::runtime_error("no random bytes");
    return "enc:v1:" + core::util::hex(nonce) + ":" + core::util::hex(keystream_xor(nonce, text));
}

std::string open_sealed(const std::string& text) {
    // Text without the prefix comes back unchanged, so a column holding a plain value can go
    // through the same call.
    if (!text.starts_with("enc:v1:")) return text;
    // 7 is the length of the prefix. What follows must hold another colon between nonce and data;
    // without it the result is empty.
    auto rest = std::string_view(text).substr(7);
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return {};
    return keystream_xor(unhex(rest.substr(0, colon)), unhex(rest.substr(colon + 1)));
}

void serve_integration_tables(Gateway& gw) {
    gw.defaults("team_work_assign_rules", {{"created_at", "now()"}, {"updated_at", "now()"}});
    // the server's unique index is on the team and the lower-cased trimmed name
    gw.unique_by("team_work_assign_rules", "team_work_assign_rules_team_name_key", [](const json& row) -> std::optional<std::string> {
        // A row without a text name yields no key. The test also has to precede the lookup, since
        // reading an absent key of a const object is undefined. " Night" and "night" collide
        // within one team but not across two.
        if (!row.contains("name") || !row["name"].is_string()) return std::nullopt;
        return text_of(row, "team_id") + "\n" + core::util::lower_full(core::util::trim(row["name"].get<std::string>()));
    });
    gw.unique("team_work_rule_webhook_targets", {"rule_id", "channel_id"});
    // a rule's targets go with it (the server's foreign key)
    gw.on_delete("team_work_assign_rules", [](const json& removed, Gateway::Tables& tables) {
        std::erase_if(tables["team_work_rule_webhook_targets"],
                      [&](const json& t) { return text_of(t, "rule_id") == text_of(removed, "id"); });
    });
}

// Held by shared_ptr in Integrations and in the handlers, so handlers still registered keep it
// alive after the object is gone. Every read and write of a field takes the mutex.
struct Integrations::State {
    mutable std::mutex mu;
    // Replaced as a whole by set_delivery and not altered in place, which lets a running post keep
    // the one it started with.
    std::shared_ptr<workflows::delivery::Deliverer> deliverer =
        std::make_shared<workflows::delivery::Deliverer>(workflows::delivery::Options{});
    // One entry for each test message posted, failed ones included.
    std::vector<workflows::delivery::Outcome> outcomes;
    std::vector<json> cairn_people, cairn_groups;
    std::map<std::string, std::vector<json>> im_people;
    // No entry and an entry holding nullopt both mean that the test passes; a text is the error it
    // fails with.
    std::map<std::string, std::optional<std::string>> app_tests;
    std::map<std::string, std::string> app_secrets;  // organisation + "/" + provider -> sealed secret
};

namespace {

using Member = Accounts::Member;

// Returns the channels of every provider, which is why its size serves for the shared limit.
std::vector<json> team_channels(Gateway& gw, const Member& m) {
    return gw.select("mail_alert_group_channels", {{"team_id.eq", m.team_id}, {"organization_id.eq", m.organization_id}});
}

// Searches the team's own channels only, so the id of another team's channel is answered as not
// found. A missing or non-string id gives none as well.
std::optional<json> team_channel(Gateway& gw, const Member& m, const json& id) {
    if (!id.is_string()) return std::nullopt;
    for (auto& c : team_channels(gw, m))
        if (text_of(c, "id") == id.get<std::string>()) return c;
    return std::nullopt;
}

void patch_channel(Gateway& gw, const std::string& id, const json& changes) {
    gw.update("mail_alert_group_channels", [&](std::vector<json>& rows) {
        for (auto& r : rows)
            if (text_of(r, "id") == id) {
                // update() merges by key: columns missing from changes keep their value, while a
                // null in changes overwrites. An empty changes object still renews updated_at.
                r.update(changes);
                r["updated_at"] = core::util::now_iso();
            }
    });
}

// Builds the row with all address columns null; the caller then fills in either the webhook or the
// Cairn ones before seeding it. Unusable input falls back rather than being refused: enabled to
// true, min_level to P2, an empty or unknown events list to all three events.
json new_channel(const Member& m, const std::string& provider, const std::string& name, const json& body) {
    auto events = known_events(body.value("events", json()));
    const auto now = core::util::now_iso();
    return {{"id", core::util::new_id()}, {"organization_id", m.organization_id}, {"team_id", m.team_id},
            {"provider", provider}, {"name", name}, {"enabled", body.value("enabled", json(true)).is_boolean() ? body.value("enabled", json(true)) : json(true)},
            {"events", events.empty() ? json({"announce", "escalate", "unassigned"}) : json(events)},
            {"min_level", body.contains("minLevel") && body["minLevel"].is_string() ? body["minLevel"] : json("P2")},
            {"cairn_group_id", nullptr}, {"cairn_group_code", nullptr}, {"encrypted_webhook_url", nullptr},
            {"webhook_hint", nullptr}, {"encrypted_secret", nullptr}, {"owner_rule_id", nullptr},
            {"owner_fallback", nullptr}, {"created_at", now}, {"updated_at", now}};
}

std::vector<json> active_members(Gateway& gw, const Member& m) {
    return gw.select("team_members", {{"team_id.eq", m.team_id}, {"status.eq", "active"}});
}

// The loop returns on its first pass, so this is the first row or none.
std::optional<json> profile(Gateway& gw, const std::string& id) {
    for (auto& p : gw.select("profiles", {{"id.eq", id}})) return p;
    return std::nullopt;
}

// Each active member of the team with the directory person whose e-mail
// equals the profile's (ASCII case ignored), or none.
std::vector<std::pair<std::string, const json*>> matched_by_email(Gateway& gw, const Member& m,
                                                                  const std::vector<json>& directory) {
    // The pointers lead into directory, so the caller's vector must outlive the result and stay
    // unchanged while it is used. Members without a match are kept with a null pointer, so that
    // callers can report them as skipped.
    std::vector<std::pair<std::string, const json*>> out;
    for (const auto& r : active_members(gw, m)) {
        const auto profile_id = text_of(r, "profile_id");
        auto p = profile(gw, profile_id);
        const auto email = p ? ascii_folded(text_of(*p, "email")) : std::string();
        auto found = std::find_if(directory.begin(), directory.end(), [&](const json& person) {
            // Without the test for an empty address, a profile with no e-mail would match the
            // first person who has none either.
            return !email.empty() && ascii_folded(text_of(person, "email")) == email;
        });
        out.emplace_back(profile_id, found == directory.end() ? nullptr : &*found);
    }
    return out;
}

// Why an automatic match by e-mail found no account of the member on `provider`.
std::string not_found_reason(Gateway& gw, const std::string& profile_id, const std::string& provider) {
    // A missing profile is reported like one without an e-mail. The last line takes anything but
    // dingtalk for wecom, which holds because the caller has already passed provider through
    // is_provider.
    auto p = profile(gw, profile_id);
    if (!p || text_of(*p, "email").empty()) return "没有邮箱";
    if (provider == "feishu") return "飞书里查不到这个邮箱（应用的通讯录数据权限要包含 TA；飞书企业邮箱地址查不到，可改用手机号）";
    return std::string(provider == "dingtalk" ? "钉钉" : "企业微信") + "通讯录里查不到这个邮箱";
}

// The first row stands for the app, in line with the save action, which updates an existing row
// and inserts only when there is none.
std::optional<json> first_app(Gateway& gw, const std::string& org, const std::string& provider) {
    for (auto& a : gw.select("organization_im_apps", {{"organization_id.eq", org}, {"provider.eq", provider}})) return a;
    return std::nullopt;
}

}  // namespace

Integrations::Integrations(Gateway& gw, const Accounts& accounts) : gw_(gw), state_(std::make_shared<State>()) {
    serve_integration_tables(gw);
    auto st = state_;
    // Only the address is kept, so accounts must outlive the handlers registered below. The same
    // holds for the gateway they capture by reference.
    const Accounts* people = &accounts;

    // the caller, who must manage the team the call speaks for
    auto manager_of = [people](const Call& call, const char* refusal) -> std::expected<Member, Answer> {
        // A call without a session ends in 401 before the role is looked at. The member is
        // returned by value, so handlers can keep using it through the whole call, and the 403
        // text is that of the calling workflow.
        auto m = people->member_of(call);
        if (!m) return std::unexpected(Answer::json({{"error", "SESSION_INVALID"}}, 401));
        if (m->chain_role != "team_admin") return std::unexpected(Answer::refused(403, refusal));
        return *m;
    };

    // Only create works without a channel id. Every other action must first find its channel, so
    // an unknown action with an unknown id is answered 404 and not 400.
    gw.on_workflow("desktop-alert-channel", [&gw, st, manager_of](const Call& call) -> Answer {
        auto m = manager_of(call, "只有团队管理者可以配置 Webhook 地址");
        if (!m) return m.error();
        const json& body = call.body;
        const auto action = text_of(body, "action");
        if (action == "create") {
            const auto provider = text_of(body, "provider");
            if (provider != "generic" && !is_provider(provider)) return Answer::refused(400, "不支持的渠道");
            const auto name = std::string(core::util::trim(text_of(body, "name")));
            if (name.empty()) return Answer::refused(400, "请填写名称");
            const auto url = std::string(core::util::trim(text_of(body, "webhookUrl")));
            if (!web_address(url)) return Answer::refused(400, "Webhook 地址无效");
            // The limit is checked after the input and before anything is sealed or stored.
            if (team_channels(gw, *m).size() >= kMaxChannels) return Answer::refused(409, "每个团队最多 10 个群渠道");
            auto row = new_channel(*m, provider, name, body);
            row["encrypted_webhook_url"] = seal_text(url);
            row["webhook_hint"] = hint_of(url);
            // Without a secret the column keeps the null from new_channel.
            if (auto secret = text_of(body, "secret"); !secret.empty()) row["encrypted_secret"] = seal_text(secret);
            gw.seed("mail_alert_group_channels", {row});
            return Answer::json({{"success", true}, {"id", row["id"]}, {"webhookHint", row["webhook_hint"]}});
        }
        auto channel = team_channel(gw, *m, body.value("id", json()));
        if (!channel) return Answer::refused(404, "地址不存在或已删除");
        const auto id = text_of(*channel, "id");
        if (action == "update") {
            // Collects only what the body names. All checks return before patch_channel, so a
            // refused update changes nothing, not even the fields checked before the bad one.
            json changes = json::object();
            if (body.contains("name")) {
                const auto name = std::string(core::util::trim(text_of(body, "name")));
                if (name.empty()) return Answer::refused(400, "请填写名称");
                changes["name"] = name;
            }
            if (body.contains("enabled")) {
                if (!body["enabled"].is_boolean()) return Answer::refused(400, "enabled 须为布尔值");
                changes["enabled"] = body["enabled"];
            }
            if (body.contains("events")) {
                auto events = known_events(body["events"]);
                // A list with no known event switches all three on, not off.
                changes["events"] = events.empty() ? json({"announce", "escalate", "unassigned"}) : json(events);
            }
            if (body.contains("minLevel") && body["minLevel"].is_string()) changes["min_level"] = body["minLevel"];
            if (body.contains("webhookUrl")) {
                const auto url = std::string(core::util::trim(text_of(body, "webhookUrl")));
                if (!web_address(url)) return Answer::refused(400, "Webhook 地址无效");
                changes["encrypted_webhook_url"] = seal_text(url);
                changes["webhook_hint"] = hint_of(url);
            }
            // An empty string clears the stored secret to null, while an absent or non-string one
            // leaves it as it is.
            if (body.contains("secret") && body["secret"].is_string())
                changes["encrypted_secret"] = body["secret"].get<std::string>().empty() ? json() : json(seal_text(body["secret"]));
            patch_channel(gw, id, changes);
            return Answer::json({{"success", true}, {"id", id}});
        }
        if (action == "test") {
            const auto sealed = text_of(*channel, "encrypted_webhook_url");
            if (sealed.empty()) return Answer::refused(400, "这个渠道还没有 Webhook 地址");
            json card = {{"event", "test"}, {"channel", text_of(*channel, "name")}, {"text", "这是一条来自 Tidepost 的测试消息"}};
            // The pointer is copied under the lock and the post runs without it. Holding the lock
            // would block every other handler and setter until the receiver answers, and the copy
            // keeps this deliverer alive if set_delivery replaces it meanwhile.
            std::shared_ptr<workflows::delivery::Deliverer> deliverer;
            {
                std::lock_guard lock(st->mu);
                deliverer = st->deliverer;
            }
            auto outcome = deliverer->post(open_sealed(sealed), card);
            {
                // Recorded before the result is judged, so that deliveries() shows failed posts
                // too.
                std::lock_guard lock(st->mu);
                st->outcomes.push_back(outcome);
            }
            // The reply carries the deliverer's own error or, when that is empty, the status, such
            // as "HTTP 500".
            if (!outcome.delivered)
                return Answer::refused(400, "测试消息没送到：" + (outcome.error.empty() ? "HTTP " + std::to_string(outcome.status) : outcome.error));
            return Answer::json({{"success", true}, {"status", outcome.status}});
        }
        return Answer::refused(400, "不支持的操作");
    });

    gw.on_workflow("desktop-cairn", [&gw, st, manager_of](const Call& call) -> Answer {
        auto m = manager_of(call, "只有团队管理者可以执行该操作");
        if (!m) return m.error();
        const json& body = call.body;
        const auto action = text_of(body, "action");
        // Here people is the Cairn directory, not the accounts. Both lists are copied once under
        // the lock, so the steps below run without it and the pointers from matched_by_email stay
        // valid for the call.
        std::vector<json> people, groups;
        {
            std::lock_guard lock(st->mu);
            people = st->cairn_people;
            groups = st->cairn_groups;
        }
        // Removes the member's earlier binding in the organisation before adding the new one, so
        // binding again replaces it. A manual binding passes null as email, because no address was
        // matched.
        auto bind = [&](const std::string& profile_id, const json& person, const char* source, const json& email) {
            gw.update("mail_alert_member_bindings", [&](std::vector<json>& rows) {
                std::erase_if(rows, [&](const json& r) {
                    return text_of(r, "organization_id") == m->organization_id && text_of(r, "profile_id") == profile_id;
                });
                rows.push_back({{"id", core::util::new_id()}, {"organization_id", m->organization_id}, {"profile_id", profile_id},
                                {"source", source}, {"display_name", person.value("name", json())}, {"matched_email", email},
                                {"is_departed", person.value("departed", false)}, {"cairn_user_id", person.value("userId", json())},
                                {"created_at", core::util::now_iso()}});
            });
        };
        // Only active members count, so an inactive one cannot be bound by hand.
        auto in_team = [&](const std::string& profile_id) {
            for (const auto& r : active_members(gw, *m))
                if (text_of(r, "profile_id") == profile_id) return true;
            return false;
        };
        if (action == "directory") {
            const auto type = text_of(body, "type");
            const auto q = ascii_folded(text_of(body, "q"));
            json items = json::array();
            const auto& source = type == "group" ? groups : people;
            for (const auto& p : source) {
                // The fields are joined with a line break, so a query cannot match across the end
                // of one and the start of the next. Both sides are ASCII-folded, and an empty
                // query lists everybody.
                const auto hay = ascii_folded(text_of(p, "name") + "\n" + text_of(p, "email") + "\n" + text_of(p, "code"));
                if (q.empty() || hay.find(q) != std::string::npos) items.push_back(p);
                // Tested after each push, so the list stops at exactly 50 items.
                if (items.size() >= 50) break;
            }
            return Answer::json({{"success", true}, {"type", type.empty() ? "user" : type}, {"items", items}});
        }
        if (action == "bind") {
            // value() returns a temporary, whose life this reference extends to the end of the
            // block.
            const auto& list = body.value("bindings", json::array());
            if (!list.is_array()) return Answer::refused(400, "bindings 须为数组");
            json errors = json::array();
            // Entries stand on their own: a bad one adds to errors and the others are still
            // applied, so the reply says success even when bindingErrors is not empty.
            for (const auto& b : list) {
                const auto profile_id = text_of(b, "profileId");
                if (!in_team(profile_id)) {
                    errors.push_back({{"profileId", profile_id}, {"error", "成员不在当前团队"}});
                    continue;
                }
                const auto want = text_of(b, "cairnName");
                // An empty name unbinds the member, and no error is reported if there was no
                // binding.
                if (want.empty()) {
                    gw.update("mail_alert_member_bindings", [&](std::vector<json>& rows) {
                        std::erase_if(rows, [&](const json& r) {
                            return text_of(r, "organization_id") == m->organization_id && text_of(r, "profile_id") == profile_id;
                        });
                    });
                    continue;
                }
                // The name must match exactly, case included; of two people with the same name the
                // first is taken.
                auto found = std::find_if(people.begin(), people.end(), [&](const json& p) { return text_of(p, "name") == want; });
                if (found == people.end()) {
                    errors.push_back({{"profileId", profile_id}, {"error", "Cairn 里找不到这个花名"}});
                    continue;
                }
                bind(profile_id, *found, "manual", nullptr);
            }
            return Answer::json({{"success", true}, {"bindingErrors", errors}});
        }
        if (action == "autoBind") {
            json bound = json::array(), skipped = json::array();
            for (const auto& [profile_id, person] : matched_by_email(gw, *m, people)) {
                // A skipped member keeps an earlier binding, since only bind removes one here.
                if (!person) {
                    skipped.push_back({{"profileId", profile_id}, {"reason", "没有同花名的在职成员，也没有同邮箱的账号"}});
                    continue;
                }
                bind(profile_id, *person, "auto", text_of(*person, "email"));
                bound.push_back(profile_id);
            }
            return Answer::json({{"success", true}, {"bound", bound}, {"skipped", skipped}});
        }
        // Codes are compared exactly, so callers trim the typed one first.
        auto group_of = [&](const std::string& code) -> std::optional<json> {
            for (const auto& g : groups)
                if (text_of(g, "code") == code) return g;
            return std::nullopt;
        };
        // Handled ahead of the channel lookup because there is no id yet. With an empty name the
        // channel takes the name of its group.
        if (action == "channelCreate") {
            auto group = group_of(std::string(core::util::trim(text_of(body, "groupCode"))));
            if (!group) return Answer::refused(400, "找不到这个 Cairn 群");
            if (team_channels(gw, *m).size() >= kMaxChannels) return Answer::refused(409, "每个团队最多 10 个群渠道");
            auto name = std::string(core::util::trim(text_of(body, "name")));
            auto row = new_channel(*m, "cairn", name.empty() ? text_of(*group, "name") : name, body);
            row["cairn_group_id"] = group->value("groupId", json());
            row["cairn_group_code"] = group->value("code", json());
            gw.seed("mail_alert_group_channels", {row});
            return Answer::json({{"success", true}, {"id", row["id"]}});
        }
        // The actions below need an existing channel, and one of this kind: a webhook channel's id
        // is answered 404 here.
        auto channel = team_channel(gw, *m, body.value("id", json()));
        if (!channel || text_of(*channel, "provider") != "cairn") return Answer::refused(404, "地址不存在或已删除");
        if (action == "channelUpdate") {
            auto group = group_of(std::string(core::util::trim(text_of(body, "groupCode"))));
            if (!group) return Answer::refused(400, "找不到这个 Cairn 群");
            // The group is looked up and written on every update, so a mere renaming must send
            // groupCode too. An empty name keeps the old one.
            json changes = {{"cairn_group_id", group->value("groupId", json())}, {"cairn_group_code", group->value("code", json())}};
            if (auto name = std::string(core::util::trim(text_of(body, "name"))); !name.empty()) changes["name"] = name;
            patch_channel(gw, text_of(*channel, "id"), changes);
            return Answer::json({{"success", true}, {"id", text_of(*channel, "id")}});
        }
        if (action == "channelTest") {
            // Looks only at the stored group id. Nothing is posted, and deliveries() does not
            // grow.
            if (text_of(*channel, "cairn_group_id").empty()) return Answer::refused(400, "这个群还没绑定 Cairn 群");
            return Answer::json({{"success", true}});
        }
        return Answer::refused(400, "不支持的操作");
    });

    gw.on_workflow("desktop-alert-account", [&gw, st, manager_of](const Call& call) -> Answer {
        auto m = manager_of(call, "只有团队管理者可以绑定成员账号");
        if (!m) return m.error();
        const json& body = call.body;
        const auto provider = text_of(body, "provider");
        if (!is_provider(provider)) return Answer::refused(400, "请选择飞书、钉钉或企业微信");
        auto app = first_app(gw, m->organization_id, provider);
        // A missing app and a disabled one get the same refusal, before the action is read.
        if (!app || app->value("enabled", false) != true) return Answer::refused(400, "请先让账户管理员接入并启用这个 IM 应用");
        std::vector<json> directory;
        {
            std::lock_guard lock(st->mu);
            // For a provider never seeded, the subscript adds an empty list. That is a write, so
            // it needs the lock just as the copy does.
            directory = st->im_people[provider];
        }
        // Keeps one account for each member and provider by removing the old row first. The app
        // key stored with it lets the save action of desktop-im-app later find accounts matched
        // under another key.
        auto save = [&](const std::string& profile_id, const char* by, const std::string& value, const char* source,
                        const json& person) {
            gw.update("mail_alert_member_accounts", [&](std::vector<json>& rows) {
                std::erase_if(rows, [&](const json& r) {
                    return text_of(r, "organization_id") == m->organization_id && text_of(r, "profile_id") == profile_id &&
                           text_of(r, "provider") == provider;
                });
                rows.push_back({{"id", core::util::new_id()}, {"organization_id", m->organization_id}, {"profile_id", profile_id},
                                {"provider", provider}, {"app_key", app->value("app_key", json())}, {"matched_by", by},
                                {"matched_value", value}, {"source", source}, {"created_at", core::util::now_iso()},
                                {"external_user_id", text_of(person, "userId")}});
            });
        };
        const auto action = text_of(body, "action");
        if (action == "autoMatch") {
            json bound = json::array(), skipped = json::array();
            for (const auto& [profile_id, person] : matched_by_email(gw, *m, directory)) {
                // No match leaves an account bound earlier in place and reports the reason.
                if (!person) {
                    skipped.push_back({{"profileId", profile_id}, {"reason", not_found_reason(gw, profile_id, provider)}});
                    continue;
                }
                save(profile_id, "email", text_of(*person, "email"), "auto", *person);
                bound.push_back(profile_id);
            }
            return Answer::json({{"success", true}, {"bound", bound}, {"skipped", skipped}});
        }
        if (action == "bind") {
            // The incoming id is lower-cased, but the stored ids are compared as they are and must
            // be in lower case to match.
            const auto profile_id = core::util::ascii_lower(text_of(body, "profileId"));
            const auto members = active_members(gw, *m);
            if (std::none_of(members.begin(), members.end(), [&](const json& r) { return text_of(r, "profile_id") == profile_id; }))
                return Answer::refused(400, "成员不在当前团队");
            // the page names the lookup as {by: "email" or "mobile", value}; a user id or an e-mail also find one
            const auto user_id = text_of(body, "userId");
            const auto lookup = text_of(body, "by");
            const auto typed = ascii_folded(std::string(core::util::trim(text_of(body, "value"))));
            // The typed value serves as either e-mail or mobile, depending on by. With another by
            // it is ignored, and the separate email field still applies.
            const auto email = lookup == "email" ? typed : ascii_folded(text_of(body, "email"));
            const auto mobile = lookup == "mobile" ? typed : std::string();
            // The first person who matches any one given key is taken. Each key must be non-empty
            // to count, otherwise a person lacking that field would match a call that left it out.
            auto found = std::find_if(directory.begin(), directory.end(), [&](const json& person) {
                return (!user_id.empty() && text_of(person, "userId") == user_id) ||
                       (!email.empty() && ascii_folded(text_of(person, "email")) == email) ||
                       (!mobile.empty() && text_of(person, "mobile") == mobile);
            });
            if (found == directory.end()) return Answer::refused(404, "IM 里找不到这个人");
            // The label follows what the caller sent, with the user id before the mobile number
            // before the e-mail. For an e-mail, the directory's spelling is stored and not the
            // typed one.
            const char* by = !user_id.empty() ? "user_id" : !mobile.empty() ? "mobile" : "email";
            const auto value = !user_id.empty() ? user_id : !mobile.empty() ? mobile : text_of(*found, "email");
            save(profile_id, by, value, "manual", *found);
            return Answer::json({{"success", true}, {"account", {{"matchedBy", by}, {"matchedValue", value}, {"source", "manual"}}}});
        }
        return Answer::refused(400, "不支持的操作");
    });

    gw.on_workflow("desktop-im-app", [&gw, st, people](const Call& call) -> Answer {
        auto m = people->member_of(call);
        if (!m) return Answer::json({{"error", "SESSION_INVALID"}}, 401);
        // An app belongs to the whole organisation, so the tenant role decides here and not the
        // team role that manager_of checks.
        if (m->tenant_role != "owner" && m->tenant_role != "admin") return Answer::refused(403, "只有账户管理员可以接入 IM 应用");
        const json& body = call.body;
        const auto provider = text_of(body, "provider");
        if (!is_provider(provider)) return Answer::refused(400, "请选择飞书、钉钉或企业微信");
        // Must be built the same way as in app_secret, which looks the secret up by this key.
        const auto slot = m->organization_id + "/" + provider;
        auto app = first_app(gw, m->organization_id, provider);
        const auto action = text_of(body, "action");
        if (action == "save") {
            const auto key = std::string(core::util::trim(text_of(body, "appKey")));
            if (key.empty()) return Answer::refused(400, "请填写 App Key");
            const auto secret = text_of(body, "appSecret");
            {
                std::lock_guard lock(st->mu);
                // A secret is needed only until one has been stored; later an empty one means keep
                // it. What counts is the entry in the state, so an app row seeded straight into
                // the table still has to bring a secret on its first save.
                if (secret.empty() && !st->app_secrets.contains(slot)) return Answer::refused(400, "请填写 App Secret");
                if (!secret.empty()) st->app_secrets[slot] = seal_text(secret);
            }
            const bool enabled = body.value("enabled", json(true)).is_boolean() ? body.value("enabled", true) : true;
            json fields = {{"provider", provider}, {"enabled", enabled}, {"app_key", key},
                           {"agent_id", body.contains("agentId") && body["agentId"].is_string() ? body["agentId"] : json("")}};
            // Set only along with a new secret, so that merging fields leaves the old hint in
            // place otherwise. A ten-character secret shows its last four after the stars, one of
            // four or fewer only the stars.
            if (!secret.empty()) fields["secret_hint"] = secret.size() > 4 ? "****" + secret.substr(secret.size() - 4) : "****";
            std::size_t cleared = 0;
            gw.update("mail_alert_member_accounts", [&](std::vector<json>& rows) {
                // Accounts matched under another app key are dropped, since they belong to a
                // different app. Saving with the same key removes none of them, and
                // accountsCleared tells the caller how many went.
                cleared = std::erase_if(rows, [&](const json& r) {
                    return text_of(r, "organization_id") == m->organization_id && text_of(r, "provider") == provider &&
                           text_of(r, "app_key") != key;
                });
            });
            gw.update("organization_im_apps", [&](std::vector<json>& rows) {
                for (auto& r : rows)
                    if (text_of(r, "organization_id") == m->organization_id && text_of(r, "provider") == provider) {
                        // Merging keeps the id, creation time and last test result of an app saved
                        // before. The columns below are added only for a new row.
                        r.update(fields);
                        return;
                    }
                fields["id"] = core::util::new_id();
                fields["organization_id"] = m->organization_id;
                fields["last_tested_at"] = nullptr;
                fields["last_test_error"] = nullptr;
                fields["created_at"] = core::util::now_iso();
                rows.push_back(fields);
            });
            return Answer::json({{"success", true}, {"accountsCleared", cleared}});
        }
        if (action == "test") {
            if (!app) return Answer::refused(404, "还没接入这个应用");
            std::optional<std::string> error;
            {
                std::lock_guard lock(st->mu);
                // Nothing is contacted: the outcome is the one scripted for the provider, and
                // without a script the test passes.
                if (auto it = st->app_tests.find(provider); it != st->app_tests.end()) error = it->second;
            }
            // The time and the error are stored before the reply is chosen, so a failed test
            // leaves its trace as well; a passed one resets the error to null.
            gw.update("organization_im_apps", [&](std::vector<json>& rows) {
                for (auto& r : rows)
                    if (text_of(r, "organization_id") == m->organization_id && text_of(r, "provider") == provider) {
                        r["last_tested_at"] = core::util::now_iso();
                        r["last_test_error"] = error ? json(*error) : json();
                        return;
                    }
            });
            if (error) return Answer::refused(422, *error);
            return Answer::json({{"success", true}});
        }
        return Answer::refused(400, "不支持的操作");
    });
}

Integrations::~Integrations() = default;

// The new deliverer is built before the lock is taken. A post already running finishes with the
// old one, and the outcomes recorded so far stay.
void Integrations::set_delivery(workflows::delivery::Options options) {
    auto next = std::make_shared<workflows::delivery::Deliverer>(std::move(options));
    std::lock_guard lock(state_->mu);
    state_->deliverer = std::move(next);
}

// Returns a copy, so posts made later do not show up in it.
std::vector<workflows::delivery::Outcome> Integrations::deliveries() const {
    std::lock_guard lock(state_->mu);
    return state_->outcomes;
}

// Replaces both lists together; an empty one removes what was seeded before.
void Integrations::seed_cairn(std::vector<json> people, std::vector<json> groups) {
    std::lock_guard lock(state_->mu);
    state_->cairn_people = std::move(people);
    state_->cairn_groups = std::move(groups);
}

void Integrations::seed_im_directory(const std::string& provider, std::vector<json> people) {
    std::lock_guard lock(state_->mu);
    state_->im_people[provider] = std::move(people);
}

// Scripted for each provider, not each organisation, so it applies to every caller's test until it
// is set again.
void Integrations::script_app_test(const std::string& provider, std::optional<std::string> error) {
    std::lock_guard lock(state_->mu);
    state_->app_tests[provider] = std::move(error);
}

// The text comes back sealed; open_sealed turns it into what was typed. None means that no secret
// was saved for the pair.
std::optional<std::string> Integrations::app_secret(const std::string& organization_id, const std::string& provider) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->app_secrets.find(organization_id + "/" + provider);
    if (it == state_->app_secrets.end()) return std::nullopt;
    return it->second;
}

void Integrations::drop_assign_mode() {
    // the program's read that names the column is refused on purpose
    gw_.expect_unknown_columns();
    gw_.undeclare("mail_alert_rules", "assign_mode");
}

workflows::delivery::Options delivery_options(const json& seed) {
    workflows::delivery::Options options;
    if (!seed.is_object()) return options;
    // the demo's loopback webhook sink: plain http to these host names is delivered
    if (auto hosts = seed.find("deliveryLocalHosts"); hosts != seed.end() && hosts->is_array()) {
        for (const auto& h : *hosts)
            if (h.is_string()) options.local_hosts.insert(core::util::ascii_lower(h.get<std::string>()));
        options.allow_http = true;
    }
    return options;
}

// Each key is optional, and one whose value has the wrong type is passed over. Directories and
// scripts replace earlier ones, while channels are added as rows.
void Integrations::load_seed(const json& seed) {
    if (!seed.is_object()) return;
    if (auto c = seed.find("cairnDirectory"); c != seed.end() && c->is_object())
        seed_cairn(c->value("people", std::vector<json>{}), c->value("groups", std::vector<json>{}));
    if (auto d = seed.find("imDirectory"); d != seed.end() && d->is_object())
        for (const auto& [provider, people] : d->items())
            if (people.is_array()) seed_im_directory(provider, people.get<std::vector<json>>());
    // A text scripts that error; anything else, such as null, scripts a pass.
    if (auto t = seed.find("imAppTests"); t != seed.end() && t->is_object())
        for (const auto& [provider, error] : t->items())
            script_app_test(provider, error.is_string() ? std::optional<std::string>(error.get<std::string>()) : std::nullopt);
    // Without this test a seed that says nothing about delivery would put the default options over
    // those set earlier.
    if (auto hosts = seed.find("deliveryLocalHosts"); hosts != seed.end() && hosts->is_array())
        set_delivery(delivery_options(seed));
    // channels whose address is sealed as a saved one is: {"id" (optional), "organizationId", "teamId", "name",
    // "webhookUrl", "events"}
    if (auto list = seed.find("webhookChannels"); list != seed.end() && list->is_array())
        for (const auto& c : *list) {
            const auto url = text_of(c, "webhookUrl");
            // Addresses are not trimmed here, so a padded one is skipped along with malformed
            // entries.
            if (!c.is_object() || !web_address(url)) continue;
            // Only the two ids are filled in, which is all new_channel reads from a member.
            Member m;
            m.organization_id = text_of(c, "organizationId");
            m.team_id = text_of(c, "teamId");
            auto row = new_channel(m, "generic", text_of(c, "name"), c);
            if (const auto id = text_of(c, "id"); !id.empty()) row["id"] = id;  // for a seeded workflow's target
            // The key exists only in this process, so the seed has to carry the plain address and
            // it is sealed on loading.
            row["encrypted_webhook_url"] = seal_text(url);
            row["webhook_hint"] = hint_of(url);
            gw_.seed("mail_alert_group_channels", {row});
        }
}

}  // namespace tidepost::testsupport
