// Passwords of encrypted PDF attachments remembered for a space: storing a
// password a user proved right, fetching the remembered passwords that may
// open one attachment, and reporting that one of them did. The passwords
// travel sealed (a fresh key pair per exchange), are never logged, and the
// clear copies this side holds are wiped once used.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::attachments::passwords {

inline constexpr std::string_view kRemember = "desktop-attachment-password-remember";
inline constexpr std::string_view kCandidates = "desktop-attachment-password-candidates";
inline constexpr std::string_view kUsed = "desktop-attachment-password-used";

// Overwrites a clear password's bytes and empties it.
void wipe(std::string& secret);

// One remembered password that may open an attachment; its clear password
// is wiped when the candidate goes.
struct Candidate {
    std::string id;
    std::string password;

    Candidate(std::string id, std::string password) : id(std::move(id)), password(std::move(password)) {}
    Candidate(Candidate&&) = default;
    Candidate& operator=(Candidate&&) = default;
    Candidate(const Candidate&) = delete;
    Candidate& operator=(const Candidate&) = delete;
    ~Candidate();
};

// Stores `password` for the attachment whose server row is `attachment_id`;
// the gateway's result word ("created" when it gives none; "skipped" means
// not remembered).
std::expected<std::string, api::http::ApiError> remember(const core::state::AppState& state, std::string_view attachment_id,
                                                         std::string password, bool team_wide,
                                                         const std::optional<std::string>& keyword);

// The remembered passwords the gateway offers for the attachment, in its order.
std::expected<std::vector<Candidate>, api::http::ApiError> candidates(const core::state::AppState& state,
                                                                      std::string_view attachment_id);

// Reports that `memory_id` opened the attachment; failures are only logged.
void record_use(const core::state::AppState& state, std::string_view attachment_id, std::string_view memory_id);

}  // namespace tidepost::attachments::passwords
