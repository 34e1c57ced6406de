// Base64 writing, standard alphabet with "=" padding: for bytes that travel
// inside JSON (a picture kept in a signature, an attachment sent to AI
// vision).
#pragma once

#include <string>
#include <string_view>

namespace tidepost::core::base64 {

std::string encode(std::string_view bytes);

}  // namespace tidepost::core::base64
