/*
 * Names the files kept beside the database and reads the remembered space id from one of them,
 * checking its form before handing it out.
 */
#include "api/shell.hpp"

#include <fstream>
#include <sstream>

namespace tidepost::api::shell {

std::filesystem::path beside(const db::Db& db, const std::string& ext) {
    auto p = db.path();
    p.replace_extension(ext);
    return p;
}

// Checks the form alone: 36 characters, hyphens at indexes 8, 13, 18 and 23, hex digits in either
// case elsewhere.
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> active_space_id(const db::Db& db) {
    std::ifstream in(beside(db, "space"), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    auto b = s.find_first_not_of(" \t\r\n");
    // A missing file, a blank one and one whose trimmed text is not a UUID all give nullopt, so
    // callers cannot tell them apart.
    if (b == std::string::npos) return std::nullopt;
    auto e = s.find_last_not_of(" \t\r\n");
    s = s.substr(b, e - b + 1);
    if (!is_uuid(s)) return std::nullopt;
    return s;
}

}  // namespace tidepost::api::shell
