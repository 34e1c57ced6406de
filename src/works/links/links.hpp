// Which work each e-mail belongs to, read from the server's `work_emails`
// rows of the caller's team in either direction (by e-mail ids or by work
// ids). The inbox list and the view of one e-mail read it; it sits below the
// inbox so they can call it.
#pragma once

#include "account/remote.hpp"
#include "api/http.hpp"

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::works::links {

// E-mail id to work id.
using Links = std::map<std::string, std::string>;

// The team's links whose `column` ("email_id" or "work_id") is one of
// `values`, in chunks of 100 values (at most 1000 links each); a row read
// later wins for the same e-mail; rows without two texts are skipped. No
// values: an empty map without a request.
std::expected<Links, api::http::ApiError> work_links(const account::remote::Remote& remote, std::string_view column,
                                                     const std::vector<std::string>& values);

}  // namespace tidepost::works::links
