// The guidance items (examples) of a team, edited in the draft and moved
// one at a time between the draft and the active version: POST
// /api/ai-guidance/items with the actions "create", "update", "delete",
// "publish" and "disable". The list rules address items by their duplicate
// key and keep the order of their input.
#pragma once

#include "api/http.hpp"
#include "core/state.hpp"
#include "guidance/content/content.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tidepost::guidance::page {

using content::Example;
using content::Examples;

// The draft's examples whose key is not among `published`.
Examples unpublished(const Examples& draft, const std::vector<std::string>& published);
// Every example with key `key` replaced by `with`.
Examples replace_by_key(const Examples& list, std::string_view key, const Example& with);
// The list without the examples with key `key`.
Examples remove_by_key(const Examples& list, std::string_view key);

// Active and draft example lists after one change.
struct Moved {
    Examples active;
    Examples draft;
};
// Publishing the draft item `item`: the active examples followed by it; the
// draft is that list followed by the other unpublished items.
Moved publish_one(const Examples& active, const Examples& draft, const Example& item);
// Withdrawing the published item `key`: the active examples without it;
// the draft is that list followed by the active copy of the item and then
// the draft's unpublished items and copies of it, no key listed twice.
Moved withdraw(const Examples& active, const Examples& draft, std::string_view key);

api::http::Result items(const core::state::AppState& state, const api::http::Req& req);

}  // namespace tidepost::guidance::page
