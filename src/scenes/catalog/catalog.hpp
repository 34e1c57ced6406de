// The custom plug-ins a space can see, read for the works pages and the
// team assignment rules: the names of plug-ins that own works, and the
// plug-ins switched on in the active space with the name each runs under.
// A plug-in of another space runs a fixed version (the one its switch row
// pins, else its public one), and so goes by that version's name. Reads
// only; the plug-in page itself is built on these readers.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidepost::scenes::catalog {

// Whether a plug-in row belongs to the active space: same organisation, and
// its team is the active team (no team: the personal space).
bool in_this_space(const account::remote::Remote& remote, const nlohmann::json& scene);

// Plug-in and version rows come from other organisations too, so one row
// may be too big or nested too deep to read. Such a row fails alone: the
// rows of a read whose answer cannot be read are read again by their
// `keys` columns alone, then by id in halves, and a row that still cannot
// be read stands as its keys with "unreadable": true. Every other failure
// is the read's. `query` carries the filters, order and limit, not
// "select".
std::expected<std::vector<nlohmann::json>, api::http::ApiError> readable_rows(const account::remote::Remote& remote,
                                                                             std::string_view table,
                                                                             const server::serverdb::Query& query,
                                                                             std::string_view columns,
                                                                             std::string_view keys);
// The same for the rows whose "id" is one of `ids` (no ids: none, unread).
std::expected<std::vector<nlohmann::json>, api::http::ApiError> readable_rows_in(
    const account::remote::Remote& remote, std::string_view table, const std::vector<std::string>& ids,
    std::string_view columns, std::string_view keys);

// The columns of a plug-in row and of a version row that are always small:
// what an unreadable row is still known by.
inline constexpr std::string_view kSceneKeys = "id,organization_id,team_id,created_by,status,public_version_id,created_at,updated_at";
inline constexpr std::string_view kVersionKeys = "id,scene_id,version_no,published_at";

// The switch rows of the active space (at most 220, in the server's order).
std::expected<std::vector<nlohmann::json>, api::http::ApiError> enables(const account::remote::Remote& remote);

// The first switch row of the plug-in `scene_id` (switched on or not), in
// the order given; none when no row names it.
const nlohmann::json* enable_of(const std::vector<nlohmann::json>& switches, const std::string& scene_id);

// Whether a switch row switches its plug-in on: it exists and its
// "enabled" is the boolean true.
bool switched_on(const nlohmann::json* switch_row);

// The version rows with those ids, their definitions read leniently; no
// ids: none, without a request.
std::expected<std::vector<nlohmann::json>, api::http::ApiError> versions(const account::remote::Remote& remote,
                                                                        std::vector<std::string> ids);

// App id ("us:" + plug-in id) to the plug-in's name, for the given app ids
// that name a plug-in the caller can see; other ids are left out.
std::expected<std::map<std::string, std::string>, api::http::ApiError> names(const account::remote::Remote& remote,
                                                                            const std::vector<std::string>& app_ids);

// The plug-ins switched on in the active space as (app id, name), in the
// order of their switch rows.
std::expected<std::vector<std::pair<std::string, std::string>>, api::http::ApiError> enabled(
    const account::remote::Remote& remote);

}  // namespace tidepost::scenes::catalog
