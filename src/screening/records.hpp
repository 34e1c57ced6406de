// What every step of a screening round shares: the round context (the
// label catalogue, the team's no-action policy, the gateway, the server
// access and whether the space is personal), read once per round and only
// read after that; the lookup of one e-mail the caller may see; and the
// switch of the smart-classification app, remembered for 60 seconds.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"
#include "labels/catalog/catalog.hpp"
#include "screening/policy.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::server::zentrel { class Zentrel; }

namespace tidepost::screening::records {

inline constexpr std::string_view kAppId = "smart-inbox";
inline constexpr std::chrono::seconds kAppMemo{60};

// How many labels the AI may have created in one round: one. A prompt
// injected into a mail must not be able to fill the catalogue; the other
// proposals of the round wait for a later round.
class Proposals {
public:
    // Whether a label named `name` may be created now; the first name asked
    // takes the round's one place (asking again with it is allowed).
    bool admit(std::string_view name);

private:
    std::mutex mu_;
    std::optional<std::string> taken_;
};

struct Round {
    labels::catalog::Catalog catalog;
    policy::Policy policy;
    std::shared_ptr<server::zentrel::Zentrel> gateway;
    account::remote::Remote remote;
    bool personal = false;
    std::shared_ptr<Proposals> proposals = std::make_shared<Proposals>();

    // Team row, catalogue, platform sender (a failure only logged), rules
    // (at most 200), archive setting (true when unreadable).
    static std::expected<Round, api::http::ApiError> load(std::shared_ptr<server::zentrel::Zentrel> gateway,
                                                          const account::remote::Remote& remote);
};

// The row {id, processing_status, handling_state, action_type, ai_error,
// ai_labels} of an e-mail of the caller's team that is not deleted and not
// hidden from the caller; 404 "未找到该邮件" otherwise.
std::expected<nlohmann::json, api::http::ApiError> find_email(const account::remote::Remote& remote,
                                                              std::string_view email_id);

// Whether the caller's organisation has the smart-classification app on.
std::expected<bool, api::http::ApiError> app_enabled(const account::remote::Remote& remote);

}  // namespace tidepost::screening::records
