/*
 * Provides the definitions that the header's extern template declaration leaves to the linker.
 */
#include "core/json_extern.hpp"

template class nlohmann::basic_json<>;
