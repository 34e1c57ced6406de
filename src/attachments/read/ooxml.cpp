// Relationship parts, with targets resolved against the part's folder.
#include "attachments/read/ooxml.hpp"

#include "attachments/read/xml_reader.hpp"
#include "attachments/read/zip.hpp"

#include <vector>

namespace tidepost::attachments::read {

namespace {

// Follows the links between the parts of an Office Open XML archive and writes its sheets as text.
// `relationships` loads the ".rels" part beside a given part and uses `resolve` to turn each
// target into a plain archive name. `write_sheets` looks up each sheet's id in such a map, reads
// the part it names, has `cells_of` parse it and writes the grid to one capped sink.
std::string resolve(std::string_view folder, std::string_view target) {
    // A leading slash counts from the archive root; any other target is joined to `folder`, which
    // must end in a slash or be empty.
    std::string path = target.starts_with("/") ? std::string(target.substr(1)) : std::string(folder) + std::string(target);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // `<=` lets a path that ends in a slash finish with an empty segment, which is dropped. "xl/"
    // with "../docProps/./a.xml" becomes "docProps/a.xml".
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        auto p = path.substr(start, end - start);
        if (p == "..") {
            // At the root ".." has nothing to remove, so no name climbs out of the archive.
            if (!parts.empty()) parts.pop_back();
        } else if (!p.empty() && p != ".") {
            parts.push_back(p);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

}  // namespace

std::map<std::string, Relationship> relationships(Zip& zip, std::string_view part) {
    std::map<std::string, Relationship> out;
    auto slash = part.rfind('/');
    std::string folder = slash == std::string_view::npos ? "" : std::string(part.substr(0, slash + 1));
    std::string name = std::string(part.substr(slash == std::string_view::npos ? 0 : slash + 1));
    auto xml = zip.read(folder + "_rels/" + name + ".rels");
    if (!xml) return out;
    XmlReader r(*xml);
    // Any other kind of node ends the loop, and the relationships read so far are kept.
    for (auto n = r.next(); n == XmlReader::Node::Start || n == XmlReader::Node::End || n == XmlReader::Node::Text;
         n = r.next()) {
        if (n != XmlReader::Node::Start || r.name() != "Relationship") continue;
        auto id = r.attr("Id");
        auto target = r.attr("Target");
        if (!id || !target) continue;
        // With a repeated id the last entry wins.
        out[*id] = {resolve(folder, *target), r.attr("Type").value_or("")};
    }
    return out;
}

Outcome write_sheets(Zip& zip, const std::vector<SheetRef>& sheets, const std::map<std::string, Relationship>& rels,
                     const CellsOf& cells_of) {
    Sink out;
    for (const auto& sheet : sheets) {
        if (out.full()) break;
        // Written before the lookup, so a sheet with a missing or unreadable part still shows its
        // name.
        write_heading(sheet.name, out);
        auto rel = rels.find(sheet.rel);
        // Only the end of the type is compared, whatever namespace stands before it.
        if (rel == rels.end() || !rel->second.type.ends_with("/worksheet")) continue;
        auto part = zip.read(rel->second.target);
        if (!part) {
            // Told apart by its message: this failure ends the workbook, while other read errors
            // skip one sheet.
            if (part.error().message == kUnpackedTooLarge) return std::unexpected(part.error());
            continue;
        }
        auto cells = cells_of(*part);
        if (!cells) return std::unexpected(cells.error());
        write_grid(std::move(*cells), out);
    }
    return out.take();
}

}  // namespace tidepost::attachments::read
