// The ids of the untagged e-mails of an inbox selection, one batch after a
// cursor at a time, for relabelling untagged mail: the selection comes as
// the inbox page's URL query text and is narrowed to untagged mail whatever
// label it names; the batch says whether more may follow its last id.
#pragma once

#include "account/remote.hpp"
#include "inbox/filters.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::inbox::untagged {

inline constexpr std::uint64_t kMaxBatch = 100;

struct Batch {
    std::vector<std::string> ids;  // ascending, distinct, at most the page size
    bool done = false;             // no further untagged e-mail in the selection
};

// 1 for 0, else `requested` capped at 100.
std::uint64_t page_size(std::uint64_t requested);

// One read per set: its feed view, "email_id" only, ascending, `size` ids
// greater than `cursor` when one is given.
std::vector<account::remote::Task<std::vector<nlohmann::json>>> untagged_tasks(
    const account::remote::Remote& remote, const filters::Variants& variants, std::uint64_t size,
    const std::optional<std::string>& cursor);

// The text `email_id`s of every result's rows, result after result.
std::vector<std::string> untagged_ids_of(const std::vector<std::vector<nlohmann::json>>& results);

// The batch of the results: the distinct ids ascending, the first `size`
// kept; done when every read came back short and no id was cut off.
Batch batch_of(const std::vector<std::vector<nlohmann::json>>& results, std::uint64_t size);

// The next batch of the selection `query_text` (no leading "?") after
// `cursor`, at most `requested` ids (see `page_size`).
std::expected<Batch, api::http::ApiError> untagged_ids(const account::remote::Remote& remote,
                                                       std::string_view query_text,
                                                       const std::optional<std::string>& cursor,
                                                       std::uint64_t requested);

}  // namespace tidepost::inbox::untagged
