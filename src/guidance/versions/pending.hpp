// The local record of a guidance publication on its way: before the publish
// sequence writes anything it keeps, for the caller's account and space,
// the draft it started from, that draft's content, the content going out
// and the content the next draft gets. The record outlives the program, so
// a sequence cut short (a lost answer, a failing server, the program
// stopped) is finished by the next guidance action of the same account and
// space and no draft item is lost. One record per account and space.
#pragma once

#include "account/remote.hpp"
#include "core/db.hpp"
#include "guidance/content/content.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tidepost::guidance::versions {

struct Pending {
    std::string draft_id;                 // the draft row the sequence started with
    content::Content kept;                // its content then
    content::Content published;           // the content that goes out
    content::Content after;               // the content the next draft gets
    std::optional<std::int64_t> revision; // the draft's revision after the sequence's own content write
};

std::expected<void, core::db::Error> keep_pending(const core::db::Db& store, const account::remote::Scope& scope,
                                                  const Pending& pending);
std::expected<std::optional<Pending>, core::db::Error> load_pending(const core::db::Db& store,
                                                                    const account::remote::Scope& scope);
std::expected<void, core::db::Error> drop_pending(const core::db::Db& store, const account::remote::Scope& scope);

}  // namespace tidepost::guidance::versions
