/*
 * Wraps the embedded script text and its size in a view that copies nothing.
 */
#include "works/kit/bundle.hpp"

#include <cstddef>

namespace tidepost::works::kit::generated {
extern const char kBundle[];
extern const std::size_t kBundle_size;
}  // namespace tidepost::works::kit::generated

namespace tidepost::works::kit {

std::string_view bundle() { return {generated::kBundle, generated::kBundle_size}; }

}  // namespace tidepost::works::kit
