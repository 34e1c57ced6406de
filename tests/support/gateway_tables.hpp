// The server's tables and views as the gateway stand-in serves them: one
// declaration of every table the table API knows, each with the columns
// the server's table has and their types. A `Gateway` declares these and no
// others when it starts; nothing widens them later.
#pragma once

#include <string_view>
#include <vector>

namespace tidepost::testsupport {

struct TableDecl {
    std::string_view name;
    std::string_view columns;  // "name type" pairs, as `Gateway` reads them
};

// Every table and view of the server, by name.
const std::vector<TableDecl>& server_tables();

}  // namespace tidepost::testsupport
