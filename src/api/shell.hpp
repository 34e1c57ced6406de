// The account shell as the rest of the program sees it: the remembered
// active space lives in a file beside the database ("quillhub.space").
#pragma once

#include "db.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tidepost::api::shell {

// The file beside the database whose extension is replaced by `ext`
// ("shell.json", "shell-extras.json", "space").
std::filesystem::path beside(const db::Db& db, const std::string& ext);

// The remembered active space id (a UUID), or nothing.
std::optional<std::string> active_space_id(const db::Db& db);

bool is_uuid(std::string_view s);

}  // namespace tidepost::api::shell
