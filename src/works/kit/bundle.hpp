// The script kit's bundle: the prelude and the kit entries, built from
// kit/ by esbuild and embedded in the program at build time.
#pragma once

#include <string_view>

namespace tidepost::works::kit {

// The bundle's text; a NUL follows it in memory, as the engine needs.
std::string_view bundle();

}  // namespace tidepost::works::kit
