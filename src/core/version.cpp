#include "core/version.hpp"

namespace tidepost::core::version {

namespace generated {
// weak in the library: a build of another version links its own (see CMakeLists.txt)
extern const char kProgramVersion[];
}  // namespace generated

const char* program() { return generated::kProgramVersion; }

}  // namespace tidepost::core::version
