// The one instantiation of the JSON value type. Every file that uses JSON
// sees this declaration (through the precompiled header), so the type's
// members are compiled once, in json_extern.cpp, instead of in each file.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
