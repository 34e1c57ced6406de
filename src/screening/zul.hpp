// The client of `ZUL`, the product's label classification service, reached
// through the privileged gateway operation "desktop-zul-classify": for one
// e-mail it answers one enabled label of the team's catalogue, checked
// against a confidence threshold and the viewer's label visibility. The
// request id names the e-mail and the exact state of the catalogue's
// enabled labels, so a repeated question is recognisable upstream. Blocks
// its thread for one round trip; keeps no state.
#pragma once

#include "core/state.hpp"
#include "labels/catalog/catalog.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tidepost::screening::zul {

inline constexpr std::string_view kOperation = "desktop-zul-classify";
// The body is cut to this many characters before it is sent.
inline constexpr std::size_t kBodyLimit = 30'000;
inline constexpr double kDefaultThreshold = 0.5;

// The e-mail as the classifier sees it.
struct Input {
    std::string_view request_id;
    std::string_view sender;              // may be empty
    std::string_view subject;
    std::string_view body;                // the caller's choice of text
    std::string_view attachment_summary;  // may be empty
};

// One answer: the key of an enabled label of the catalogue.
struct Classification {
    std::string key;
    std::optional<double> probability;
    std::optional<double> confidence;
};

// Asks for the label of one e-mail. `labels` is the team's catalogue (whole
// or its enabled labels); `viewer` the member the label is decided for.
// A failure is a text for the log; it names "调用失败" when the gateway could
// not be asked and "ZUL_UNAVAILABLE" (or the service's own code) when the
// service gave no result, which callers use to tell an unavailable service
// from a missing result. Nothing is retried or written.
std::expected<Classification, std::string> classify(const core::state::AppState& state, const Input& input,
                                                    const labels::catalog::Catalog& labels, std::string_view viewer);

// "desktop:{email_id}:{16 hex digits of pool_fingerprint}", cut to 200
// characters.
std::string request_id(std::string_view email_id, const labels::catalog::Catalog& labels);

// SipHash-1-3 (zero keys) over the enabled labels sorted by key: key, name,
// description, examples and parent of each. Colour, visibility, order and
// disabled labels do not enter it.
std::uint64_t pool_fingerprint(const labels::catalog::Catalog& labels);

}  // namespace tidepost::screening::zul
