// The package relationships of Office Open XML files (xlsx and xlsb): which
// part a relationship id names, and of what type.
#pragma once

#include "attachments/read/sheet_grid.hpp"

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tidepost::attachments::read {

class Zip;

struct Relationship {
    std::string target;  // the part's name inside the archive
    std::string type;
};

// The relationships of `part` ("xl/workbook.xml" reads
// "xl/_rels/workbook.xml.rels"), by id; empty when it has none.
std::map<std::string, Relationship> relationships(Zip& zip, std::string_view part);

// A sheet the workbook declares, and the id of its part.
struct SheetRef {
    std::string name, rel;
};
using CellsOf = std::function<std::expected<std::vector<CellAt>, Failure>(std::string_view part)>;
// Every sheet in order: its heading, then (for worksheets; chart sheets
// keep the heading alone) the lines of the cells `cells_of` reads from its
// part. An unreadable part leaves the heading alone; a bound crossed ends
// the workbook with its failure.
Outcome write_sheets(Zip& zip, const std::vector<SheetRef>& sheets, const std::map<std::string, Relationship>& rels,
                     const CellsOf& cells_of);

}  // namespace tidepost::attachments::read
