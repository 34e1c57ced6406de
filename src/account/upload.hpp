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

// The storage origin an upload address must begin with (the cloud
// storage's upload host over HTTPS); tests point it at the stand-in.
void set_storage_origin(std::string origin);

}  // namespace tidepost::account::upload
