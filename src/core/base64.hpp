// Base64, standard alphabet with "=" padding: for bytes that travel inside
// JSON (a picture kept in a signature, an attachment sent to AI vision) and
// for the self-update's key and signature texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tidepost::core::base64 {

std::string encode(std::string_view bytes);
// The same, appended to `out`.
void append(std::string& out, std::string_view bytes);

// The bytes `text` encodes, or nothing when it is not Base64: only the
// alphabet, whole groups of four, padding only at the end.
std::optional<std::string> decode(std::string_view text);

}  // namespace tidepost::core::base64
