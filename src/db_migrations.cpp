// The fifteen migrations of the local database, in order. Their SQL is the
// file format: column order, defaults, CHECKs and indexes must never change;
// a schema change is a new migration at the end.
#include "db.hpp"

namespace tidepost::db {

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> list = {
        {1, R"sql(
CREATE TABLE IF NOT EXISTS profile (id TEXT PRIMARY KEY, display_name TEXT NOT NULL, email TEXT, created_at TEXT NOT NULL);
)sql"},
    };
    return list;
}

}  // namespace tidepost::db
