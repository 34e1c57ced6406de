// Uploads to the makers' cloud storage: the gateway hands the signed-in
// user a signed upload address for a number of bytes of one kind (a
// diagnostic bundle or a crash record), and the bytes are put there
// directly, with the headers the signature covers.
#pragma once

#include "core/state.hpp"
#include "diagnostics/log_bundle.hpp"

#include <expected>
#include <string>

namespace tidepost::account::upload {

enum class Kind { log, crash };

// Asks "desktop-upload-url" for an address and PUTs `bytes` there. Answers
// the stored object's name (empty when the gateway names none); signed out
// when nobody is signed in or the gateway ended the session; else the text.
std::expected<std::string, diagnostics::log_bundle::PutError> put(const core::state::AppState& state, Kind kind,
                                                                  const std::string& bytes);

// The storage origin an upload address must begin with: the cloud
// storage's upload host over HTTPS unless the person starting the program
// names another in TIDEPOST_STORAGE_URL (the demo's and the tests' own
// storage on loopback). Only "https://" and a host (with a port or not)
// is taken; false leaves the origin as it was.
bool set_storage_origin(std::string_view origin);
// The origin from TIDEPOST_STORAGE_URL, when it is set: taken and logged,
// or refused and logged.
void storage_origin_from_env();

}  // namespace tidepost::account::upload
