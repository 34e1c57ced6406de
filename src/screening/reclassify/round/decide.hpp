// The label decision of one stored e-mail that every classification of
// stored mail shares: the labels whose example lines equal its subject,
// otherwise the one label the classifier gives it. A decision that does not
// come says why, so a caller can move on past an e-mail the classifier has
// nothing for, and pause while the classifier is unreachable.
#pragma once

#include "account/remote.hpp"
#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::screening::reclassify::round {

// The keys decided for one e-mail; never empty.
using Decided = std::vector<std::string>;

enum class Cause {
    NoResult,     // nothing to decide with, or the classifier had no usable label
    Unavailable,  // the classifier could not be asked or is not set up
};

// Why no keys were decided, with the classifier's failure text (empty when
// there was nothing to decide with).
struct Undecided {
    Cause cause = Cause::NoResult;
    std::string text;
};

// The local copy's body text and preview (each absent when NULL); none when
// the message is not stored here or the database fails.
struct StoredBody {
    std::optional<std::string> text;
    std::optional<std::string> preview;
};
std::optional<StoredBody> stored_body(const core::state::AppState& state, std::string_view email_id);

// Whether a classifier failure text means the classifier is unreachable.
bool unavailable(std::string_view failure);

// Decides the keys of the e-mail `row` (a server `email_messages` row with
// "id", "subject", "sender_address", "ai_summary", "body_preview") among the
// enabled labels of `catalog`, for the member of `remote`'s scope. Writes
// nothing; logs every classifier failure.
std::expected<Decided, Undecided> decide_keys_with_cause(const core::state::AppState& state,
                                                     const account::remote::Remote& remote,
                                                     const labels::catalog::Catalog& catalog, const nlohmann::json& row);

}  // namespace tidepost::screening::reclassify::round
