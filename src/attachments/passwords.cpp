#include "attachments/passwords.hpp"

#include "account/auth.hpp"
#include "core/logging.hpp"
#include "core/util.hpp"
#include "mail/mailbox_access.hpp"
#include "server/seal.hpp"
#include "server/zentrel.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace tidepost::attachments::passwords {

namespace {

using nlohmann::json;

// A 2xx answer without a gateway fault code.
bool answered(const server::zentrel::Reply& reply) {
    return reply.status >= 200 && reply.status <= 299 && !server::zentrel::gateway_fault(reply.body);
}

bool succeeded(const server::zentrel::Reply& reply) {
    return answered(reply) && reply.body.is_object() && reply.body.contains("success") && reply.body.at("success") == json(true);
}

api::http::ApiError unavailable() { return api::http::ApiError(502, "附件密码服务暂时不可用"); }

std::expected<server::seal::ClientKey, api::http::ApiError> fresh_key() {
    auto key = server::seal::ClientKey::generate();
    if (!key) return std::unexpected(api::http::ApiError::internal(key.error()));
    return std::move(*key);
}

// The opened candidate list; none when an entry lacks a text "id" or
// "password" or the list is missing. Clear texts left behind are wiped.
std::optional<std::vector<Candidate>> read_candidates(std::string& plain) {
    auto parsed = json::parse(plain, nullptr, false);
    wipe(plain);
    std::optional<std::vector<Candidate>> out;
    if (parsed.is_object())
        if (auto list = parsed.find("candidates"); list != parsed.end() && list->is_array()) {
            out.emplace();
            for (auto& c : *list) {
                const auto id = c.is_object() ? c.find("id") : c.end();
                const auto pw = c.is_object() ? c.find("password") : c.end();
                if (!c.is_object() || id == c.end() || pw == c.end() || !id->is_string() || !pw->is_string()) {
                    out.reset();
                    break;
                }
                out->emplace_back(id->get<std::string>(), std::move(pw->get_ref<std::string&>()));
            }
        }
    // the parsed copy held the passwords too
    if (parsed.is_object())
        if (auto list = parsed.find("candidates"); list != parsed.end() && list->is_array())
            for (auto& c : *list)
                if (c.is_object())
                    if (auto pw = c.find("password"); pw != c.end() && pw->is_string()) wipe(pw->get_ref<std::string&>());
    return out;
}

}  // namespace

void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

Candidate::~Candidate() { wipe(password); }

std::expected<std::string, api::http::ApiError> remember(const core::state::AppState& state, std::string_view attachment_id,
                                                         std::string password, bool team_wide,
                                                         const std::optional<std::string>& keyword) {
    struct Wiped {
        std::string& s;
        ~Wiped() { wipe(s); }
    } wiped{password};
    auto server_key = mail::mailbox_access::seal_key(state);
    if (!server_key) return std::unexpected(std::move(server_key.error()));
    auto key = fresh_key();
    if (!key) return std::unexpected(std::move(key.error()));
    std::string plain = core::util::json_text(json{{"password", password}});
    auto sealed = key->seal(*server_key, server::seal::Purpose::AttachmentSave, plain);
    wipe(plain);
    if (!sealed) {
        core::logging::write("[附件] 封装附件密码失败：{}", sealed.error());
        return std::unexpected(unavailable());
    }
    json body = {{"client_key", key->public_key_text()},
                 {"sealed_password", *sealed},
                 {"attachment_id", attachment_id},
                 {"team_wide", team_wide}};
    if (keyword)
        if (const auto kept = core::util::trim(*keyword); !kept.empty()) body["keyword"] = core::util::char_prefix(kept, 100);
    auto reply = account::auth::call_authed_reply(state, kRemember, std::move(body));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!succeeded(*reply)) return std::unexpected(account::auth::business_error(kRemember, *reply));
    if (const auto* result = api::http::text_member(reply->body, "result")) return *result;
    return std::string("created");
}

std::expected<std::vector<Candidate>, api::http::ApiError> candidates(const core::state::AppState& state,
                                                                      std::string_view attachment_id) {
    auto key = fresh_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto reply = account::auth::call_authed_reply(state, kCandidates,
                                                  json{{"client_key", key->public_key_text()}, {"attachment_id", attachment_id}});
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!succeeded(*reply)) return std::unexpected(account::auth::business_error(kCandidates, *reply));
    const auto* sealed = api::http::text_member(reply->body, "sealed");
    if (!sealed || sealed->empty()) return std::vector<Candidate>{};
    const auto* server_key = api::http::text_member(reply->body, "seal_key");
    auto opened = key->open(server_key ? *server_key : std::string_view(), server::seal::Purpose::AttachmentCandidates, *sealed);
    std::optional<std::vector<Candidate>> list;
    if (opened) list = read_candidates(*opened);
    if (!list) {
        core::logging::write("[附件] {} 回的密码解不开", kCandidates);
        return std::unexpected(unavailable());
    }
    return std::move(*list);
}

void record_use(const core::state::AppState& state, std::string_view attachment_id, std::string_view memory_id) {
    auto reply = account::auth::call_authed_reply(state, kUsed, json{{"attachment_id", attachment_id}, {"memory_id", memory_id}});
    if (!reply) {
        core::logging::write("[附件] 记录自动使用附件密码失败：{}", reply.error().message);
        return;
    }
    if (!answered(*reply))
        core::logging::write("[附件] 记录自动使用附件密码失败：{}", account::auth::business_error(kUsed, *reply).message);
}

}  // namespace tidepost::attachments::passwords
