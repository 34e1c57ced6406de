/*
 * Runs an HTTP or HTTPS server inside the test process that answers workflow calls, table reads
 * and writes, server functions and an event stream. A request is logged, meets the first matching
 * fault, then goes by path to a registered handler, the in-memory tables or the stream. Table
 * requests are checked against declared columns and types before they touch rows, and noted row
 * changes reach their watchers after the locks are let go. One lock guards routes, tokens, faults
 * and streams, a second the tables; handlers are copied out under the first and run without it.
 */
#include "support/gateway.hpp"

#include "core/util.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <tuple>
#include <thread>
#include <unordered_set>

namespace tidepost::testsupport {
namespace {

using nlohmann::json;

// The sizes are tested first because the three-iterator equal would read past the end of a shorter
// `b`. The casts matter because tolower is undefined for a negative char.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A text of blanks alone gives an empty string. Otherwise both ends are inclusive, hence the + 1:
// for " ab " b is 1, e is 2 and two characters are kept.
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Keeps empty items: "a,,b" gives "a", "" and "b", and an empty text gives one empty item. The
// result has at least one element, which callers that take front() or element 0 without a test
// count on.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto end = s.find(sep, start);
        out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Form decoding of one query component: "+" is a blank, "%XX" a byte.
std::string form_decode(std::string_view s) {
    // Blanks are put in before the percent decoding, so a "+" sent as "%2B" survives: "a+b%2Bc"
    // becomes "a b+c". The other order would turn it into a blank too.
    std::string blanks(s);
    std::replace(blanks.begin(), blanks.end(), '+', ' ');
    return core::util::percent_decode(blanks);
}

// Splits on "&" and then the first "=" before decoding, so either character may stand
// percent-encoded inside a name or value. Repeated names are kept in the order sent. "a=1&&b"
// gives a with "1" and b with an empty value; the empty part between is dropped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    if (q.empty()) return out;
    for (const auto& part : split(q, '&')) {
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string::npos) out.emplace_back(form_decode(part), "");
        else out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    }
    return out;
}

// ---- the table dialect ----

std::optional<double> as_number(std::string_view s) {
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // from_chars must use up the whole text, so "1.5x" is refused rather than read as 1.5. It
    // takes no leading "+" either.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return d;
}

// The order of two values of a column, as PostgreSQL orders one type
// (numbers by value, texts by bytes in the C collation, false before true).
int order_of(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        double x = a.get<double>(), y = b.get<double>();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) {
        int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    // false counts as 0 and true as 1, so the difference already is -1, 0 or 1.
    if (a.is_boolean() && b.is_boolean()) return int(a.get<bool>()) - int(b.get<bool>());
    // Everything else is compared as JSON text. Object members are dumped in name order, so
    // {"b":1,"a":2} and {"a":2,"b":1} come out equal.
    auto x = a.dump(), y = b.dump();
    return x < y ? -1 : x > y ? 1 : 0;
}

// ---- column types ----

enum class ColType { Text, Uuid, Int, Numeric, Bool, Timestamp, Date, Json, TextArray, UuidArray };

// Matches the short names of the table declarations exactly, without folding case. None makes
// `declare` throw, so a misspelt type stops the gateway from being built.
std::optional<ColType> type_named(std::string_view name) {
    static const std::pair<std::string_view, ColType> names[] = {
        {"text", ColType::Text},     {"uuid", ColType::Uuid},         {"int", ColType::Int},
        {"numeric", ColType::Numeric}, {"bool", ColType::Bool},       {"timestamptz", ColType::Timestamp},
        {"date", ColType::Date},     {"jsonb", ColType::Json},        {"text[]", ColType::TextArray},
        {"uuid[]", ColType::UuidArray}};
    for (const auto& [n, t] : names)
        if (n == name) return t;
    return std::nullopt;
}

// The type's name as PostgreSQL's messages say it.
const char* pg_name(ColType t) {
    switch (t) {
    case ColType::Text: return "text";
    case ColType::Uuid: return "uuid";
    // Declared as "int" but reported as "bigint", in line with `from_text`, which reads these
    // values as 64-bit integers.
    case ColType::Int: return "bigint";
    case ColType::Numeric: return "numeric";
    case ColType::Bool: return "boolean";
    case ColType::Timestamp: return "timestamp with time zone";
    case ColType::Date: return "date";
    case ColType::Json: return "json";
    case ColType::TextArray: return "text[]";
    case ColType::UuidArray: return "uuid[]";
    }
    return "text";
}

// The size is tested first, so callers may ask about positions beyond the end and get false. With
// n of 0 the result is true, which is why `is_integer` rules out the empty text itself.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
    if (s.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

bool is_date(std::string_view s) {
    return s.size() == 10 && digits(s, 0, 4) && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' && digits(s, 8, 2);
}

// "YYYY-MM-DD", optionally followed by "T" or " " and "HH:MM[:SS[.f…]]"
// and a zone ("Z" or "±HH[:MM]").
bool is_timestamp(std::string_view s) {
    if (s.size() < 10 || !is_date(s.substr(0, 10))) return false;
    if (s.size() == 10) return true;
    // In "2024-05-06T07:08" the separator is at 10, the hour at 11 and 12, the colon at 13 and the
    // minutes at 14 and 15. So 16 characters are the least, and seconds or a zone start at 16. The
    // size is tested before s[13] is read.
    if ((s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2))
        return false;
    std::size_t i = 16;
    if (i < s.size() && s[i] == ':') {
        if (!digits(s, i + 1, 2)) return false;
        i += 3;
        if (i < s.size() && s[i] == '.') {
            ++i;
            std::size_t start = i;
            while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
            // A point needs at least one digit after it; how many may follow is not limited.
            if (i == start) return false;
        }
    }
    auto zone = s.substr(i);
    if (zone.empty() || zone == "Z" || zone == "z") return true;
    if (zone[0] != '+' && zone[0] != '-') return false;
    // The forms "+05", "+05:30" and "+0530" are told apart by their lengths 3, 6 and 5.
    return (zone.size() == 3 && digits(zone, 1, 2)) || (zone.size() == 6 && digits(zone, 1, 2) && zone[3] == ':' && digits(zone, 4, 2)) ||
           (zone.size() == 5 && digits(zone, 1, 4));
}

// Only the shape is judged here. A number too large for 64 bits passes and is turned down by
// `from_text`.
bool is_integer(std::string_view s) {
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    return !s.empty() && digits(s, 0, s.size());
}

// A filter text (or a written text) as a value of the column's type; none
// when the type cannot take it.
std::optional<json> from_text(ColType type, const std::string& text) {
    switch (type) {
    case ColType::Text: return json(text);
    case ColType::Uuid:
        if (!core::util::is_uuid(text)) return std::nullopt;
        // Written values come through here from `from_cell` as well, so two spellings of one uuid
        // end up with the same bytes and compare equal.
        return json(core::util::to_lower(text));
    case ColType::Int: {
        if (!is_integer(text)) return std::nullopt;
        std::int64_t n = 0;
        // from_chars knows "-" but not "+", so a leading plus is stepped over: "+5" is read from
        // the "5". A value beyond 64 bits comes back as an error and gives none.
        auto b = text.data() + (text[0] == '+' ? 1 : 0);
        auto [p, ec] = std::from_chars(b, text.data() + text.size(), n);
        if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
        return json(n);
    }
    case ColType::Numeric: {
        auto d = as_number(text);
        if (!d) return std::nullopt;
        return json(*d);
    }
    case ColType::Bool:
        if (text == "true" || text == "t") return json(true);
        if (text == "false" || text == "f") return json(false);
        return std::nullopt;
    case ColType::Timestamp:
        if (!is_timestamp(text)) return std::nullopt;
        // The text is kept as written and not brought to one form, which is why eq, gt and their
        // like compare such values through `instant_order`.
        return json(text);
    case ColType::Date:
        if (!is_date(text)) return std::nullopt;
        return json(text);
    case ColType::Json: {
        // With exceptions turned off a bad text gives a discarded value, which has to be tested
        // for before use.
        auto parsed = json::parse(text, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    }
    case ColType::TextArray:
    case ColType::UuidArray: return std::nullopt;  // array filters are not part of the dialect
    }
    return std::nullopt;
}

// A written JSON value as the column stores it (the server reads written
// rows through their text form, so "5" fits a number column and 5 a text
// column); none when the type cannot take it. Null fits every column.
std::optional<json> from_cell(ColType type, const json& v) {
    // A JSON column takes the value as it is. A string stays a string here, whereas `from_text`
    // parses the filter text "5" into the number 5.
    if (v.is_null() || type == ColType::Json) return v;
    if (type == ColType::TextArray || type == ColType::UuidArray) {
        if (!v.is_array()) return std::nullopt;
        json out = json::array();
        for (const auto& item : v) {
            if (item.is_null()) { out.push_back(item); continue; }
            // Items go through this function again as the element type, so uuid items are put in
            // lower case and one bad item refuses the whole array.
            auto one = from_cell(type == ColType::TextArray ? ColType::Text : ColType::Uuid, item);
            if (!one) return std::nullopt;
            out.push_back(*one);
        }
        return out;
    }
    // Of the types left here only text can hold a structure, as its JSON text.
    if (v.is_object() || v.is_array()) return type == ColType::Text ? std::optional<json>(json(v.dump())) : std::nullopt;
    if (v.is_string()) return from_text(type, v.get<std::string>());
    if (v.is_boolean()) {
        if (type == ColType::Bool) return v;
        if (type == ColType::Text) return json(v.get<bool>() ? "true" : "false");
        return std::nullopt;
    }
    // a number
    if (type == ColType::Numeric) return v;
    if (type == ColType::Int) {
        if (v.is_number_integer()) return v;
        double d = v.get<double>();
        // A fraction of zero is no obstacle: 5.0 becomes 5, while 5.5 differs from its truncated
        // value and is refused.
        if (d != static_cast<double>(static_cast<std::int64_t>(d))) return std::nullopt;
        return json(static_cast<std::int64_t>(d));
    }
    if (type == ColType::Text) return json(v.dump());
    return std::nullopt;
}

// The value of a filter text for a column of an undeclared type (server
// functions' own reads): read as the cell's type.
std::optional<json> typed(const json& column, const std::string& text) {
    // The cell's own kind decides: against the number 5 the text "5" is a number, against the
    // string "5" it stays a text. `matches` has dealt with null cells before it asks.
    if (column.is_number()) {
        auto d = as_number(text);
        if (!d) return std::nullopt;
        return json(*d);
    }
    if (column.is_boolean()) {
        if (text == "true") return json(true);
        if (text == "false") return json(false);
        return std::nullopt;
    }
    if (column.is_string()) return json(text);
    auto parsed = json::parse(text, nullptr, false);  // jsonb columns
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// Keeps one point to go back to: `star` is the last wildcard met and `mark` the text position
// where its run ends. On a mismatch the run grows by one byte and the pattern resumes after the
// wildcard. For "abc" and "a%c", "b" fails against "c", `mark` goes from 1 to 2, and "c" then
// matches.
bool like(std::string_view text, std::string_view pattern, bool fold) {
    // iterative wildcard match: "%" and "*" any run, "_" one byte
    std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
    auto same = [&](char a, char b) {
        return fold ? std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)) : a == b;
    };
    while (t < text.size()) {
        // Wildcards are tested before plain characters, so a "%" or "*" in the pattern is not
        // taken literally even when the text has the same character there.
        if (p < pattern.size() && (pattern[p] == '%' || pattern[p] == '*')) {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && (pattern[p] == '_' || same(pattern[p], text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && (pattern[p] == '%' || pattern[p] == '*')) ++p;
    // The text is used up by now, so the pattern matches only if nothing but wildcards was left of
    // it, each standing for an empty run.
    return p == pattern.size();
}

// The items of an "in" list: split on "," and nothing else, as the server
// reads it (no quoting, no parentheses).
std::vector<std::string> in_list(const std::string& value) {
    // `split` would give one empty item here. An empty list has none and so matches no row.
    if (value.empty()) return {};
    return split(value, ',');
}

// One condition of a query. The first three members come from the request; `check_query` sets
// `type` and then has `read_operands` fill the rest. Filters made by `Gateway::select` go without
// a type and are read anew against each cell.
struct Filter {
    std::string column;
    std::string op;
    std::string value;
    std::optional<ColType> type;  // the declared column's type
    std::vector<json> operands;   // with a type: the value (each item of "in") read as that type, once
    // an "in" list whose operands are all texts: the texts, so that a text
    // cell is looked up rather than compared with each
    std::optional<std::unordered_set<std::string>> texts;
};

// A filter's value read for comparison with `cell`.
std::optional<json> operand(const Filter& f, const json& cell, const std::string& text) {
    if (f.type) return from_text(*f.type, text);
    return typed(cell, text);
}

// Reads the operands of a filter on a typed column once, so that matching
// many rows does not read the same text again for each.
void read_operands(Filter& f) {
    // These operators work on the text itself, and an untyped filter has no type to read it as, so
    // `operands` stays empty for them.
    if (!f.type || f.op == "is" || f.op == "like" || f.op == "ilike") return;
    // `check_query` has already refused values that do not read, so there is one operand for each
    // item, and exactly one for an operator other than "in".
    for (const auto& item : f.op == "in" ? in_list(f.value) : std::vector<std::string>{f.value})
        if (auto v = from_text(*f.type, item)) f.operands.push_back(std::move(*v));
    // An empty list passes this test too and gets an empty set, in which nothing is found.
    if (f.op == "in" && std::all_of(f.operands.begin(), f.operands.end(), [](const json& v) { return v.is_string(); })) {
        f.texts.emplace();
        for (const auto& v : f.operands) f.texts->insert(v.get<std::string>());
    }
}

// Two timestamps compared as the instants they name (so "…00.000Z" and
// "…00.000000+00:00" are equal), as the server compares them; texts that do
// not read as times fall back to their byte order.
int instant_order(const json& a, const json& b) {
    if (a.is_string() && b.is_string()) {
        auto x = core::util::parse_rfc3339(a.get_ref<const std::string&>());
        auto y = core::util::parse_rfc3339(b.get_ref<const std::string&>());
        if (x && y) return *x < *y ? -1 : *x > *y ? 1 : 0;
    }
    return order_of(a, b);
}

// Tests one row against one filter. A missing column, or a row that is not an object, counts as
// null, and a null can be matched only by "is". The remaining operators differ in how they read
// their value: as a pattern, as a list, or as one operand for a three-way comparison.
bool matches(const json& row, const Filter& f) {
    static const json null_value;
    const json* cell = &null_value;
    if (row.is_object()) {
        if (auto it = row.find(f.column); it != row.end()) cell = &*it;
    }
    if (f.op == "is") {
        if (f.value == "null") return cell->is_null();
        if (f.value == "not.null") return !cell->is_null();
        if (f.value == "true") return cell->is_boolean() && cell->get<bool>();
        if (f.value == "false") return cell->is_boolean() && !cell->get<bool>();
        return false;
    }
    if (cell->is_null()) return false;  // SQL: a comparison with null is never true
    if (f.op == "like" || f.op == "ilike") {
        return cell->is_string() && like(cell->get_ref<const std::string&>(), f.value, f.op == "ilike");
    }
    if (f.op == "in") {
        // two texts are equal exactly when their bytes are (see `order_of`)
        if (f.texts && cell->is_string()) return f.texts->contains(cell->get_ref<const std::string&>());
        // Reached when the operands are not all texts, or when the cell is not one although they
        // are.
        if (f.type) return std::any_of(f.operands.begin(), f.operands.end(), [&](const json& v) { return order_of(*cell, v) == 0; });
        for (const auto& item : in_list(f.value)) {
            auto v = operand(f, *cell, item);
            if (v && order_of(*cell, *v) == 0) return true;
        }
        return false;
    }
    // `read` owns the operand of an untyped filter, while `v` only points at it or at the stored
    // one, so `read` has to outlive the comparisons. No operand means no match, for "neq" as well.
    std::optional<json> read;
    if (!f.type) read = operand(f, *cell, f.value);
    const json* v = f.type ? (f.operands.empty() ? nullptr : &f.operands.front()) : (read ? &*read : nullptr);
    if (!v) return false;
    // Times are compared as instants only where the filter has a declared type; an untyped filter
    // sees them as plain texts.
    int c = f.type == ColType::Timestamp ? instant_order(*cell, *v) : order_of(*cell, *v);
    if (f.op == "eq") return c == 0;
    if (f.op == "neq") return c != 0;
    if (f.op == "gt") return c > 0;
    if (f.op == "gte") return c >= 0;
    if (f.op == "lt") return c < 0;
    if (f.op == "lte") return c <= 0;
    return false;
}

// A request's parameters sorted by purpose. Reading goes on after a mistake, and `error` keeps the
// last complaint; `table_request` answers 400 for it before it uses the rest.
struct TableQuery {
    std::vector<Filter> filters;
    std::optional<std::string> select;
    std::optional<std::string> order;
    std::optional<std::size_t> limit;
    std::size_t offset = 0;
    std::string error;  // a parameter the dialect does not know
};

// A filter is a parameter whose name holds the operator: "size.gte=10" becomes column "size",
// operator "gte" and value "10", cut at the first dot. When one of the four plain words is
// repeated, the last one read counts.
TableQuery read_query(const std::vector<std::pair<std::string, std::string>>& params) {
    static const std::vector<std::string> ops = {"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "is", "in"};
    TableQuery q;
    for (const auto& [name, value] : params) {
        if (name == "select") { q.select = value; continue; }
        if (name == "order") { q.order = value; continue; }
        if (name == "limit" || name == "offset") {
            std::size_t n = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            // The whole value must be a number without a sign: from_chars does not read a minus
            // for an unsigned type, so "-1" ends up here.
            if (ec != std::errc() || p != value.data() + value.size()) { q.error = name + " 不是数字"; continue; }
            if (name == "limit") q.limit = n; else q.offset = n;
            continue;
        }
        auto dot = name.find('.');
        if (dot == std::string::npos) continue;  // other parameters are not filters
        Filter f{name.substr(0, dot), name.substr(dot + 1), value};
        if (std::find(ops.begin(), ops.end(), f.op) == ops.end()) {
            q.error = "不认识的运算符 " + f.op;
            continue;
        }
        q.filters.push_back(std::move(f));
    }
    return q;
}

// One key "col[.asc|.desc][.nullsfirst|.nullslast]", with PostgreSQL's
// default null placement: nulls last ascending, first descending.
void order_by_key(std::vector<const json*>& rows, const std::string& key) {
    auto parts = split(trim(key), '.');
    std::string column = parts[0];
    bool desc = parts.size() > 1 && parts[1] == "desc";
    bool nulls_first = desc;
    // "size.desc" puts nulls first and "size.asc" last. A third part overrides that, so
    // "size.desc.nullslast" has them at the end.
    if (parts.size() > 2) nulls_first = parts[2] == "nullsfirst";
    static const json null_value;
    // Gives a reference, into the row or to the shared null. The explicit return type is needed
    // for that; without it the lambda would return a copy, and the pointers kept below would
    // dangle.
    auto cell = [&](const json* row) -> const json& {
        if (!row->is_object()) return null_value;
        auto it = row->find(column);
        return it == row->end() ? null_value : *it;
    };
    // each row's cell found once, not at every comparison
    std::vector<std::pair<const json*, const json*>> keyed;  // cell, row
    keyed.reserve(rows.size());
    for (const auto* r : rows) keyed.emplace_back(&cell(r), r);
    // The sort is stable, so rows with equal keys keep the order they had. `order_rows` depends on
    // this for its further keys.
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
        const json &a = *x.first, &b = *y.first;
        if (a.is_null() || b.is_null()) {
            // Two nulls are equal and neither comes first. Any other result would break the strict
            // weak order that the sort requires.
            if (a.is_null() == b.is_null()) return false;
            return a.is_null() ? nulls_first : !nulls_first;
        }
        int c = order_of(a, b);
        return desc ? c > 0 : c < 0;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
}

// Keys "k1,k2,…" as above: the first decides, the next break its ties.
void order_rows(std::vector<const json*>& rows, const std::string& text) {
    auto keys = split(text, ',');
    // The last key is sorted first. For "a,b.desc" the rows are ordered by b descending and then
    // stably by a, so rows that share an a still stand in order of b.
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
        if (!trim(*k).empty()) order_by_key(rows, *k);
}

// A select list read once for all rows of an answer: every column, or each
// alias with the column it shows, in the order of the answer's members (a
// JSON object's, by alias); a repeated alias shows its last column.
struct Picked {
    bool all = false;
    std::vector<std::pair<std::string, std::string>> columns;  // alias, column
};

Picked picked_columns(const std::optional<std::string>& select) {
    Picked p;
    // No select, a blank one and "*" all mean every column; `columns` then stays empty and is not
    // looked at.
    if (!select || trim(*select).empty() || trim(*select) == "*") {
        p.all = true;
        return p;
    }
    std::map<std::string, std::string> by_alias;
    for (auto& item : split(*select, ',')) {
        item = trim(item);
        if (item.empty()) continue;
        std::string alias = item, column = item;
        if (auto colon = item.find(':'); colon != std::string::npos) {
            alias = item.substr(0, colon);
            column = item.substr(colon + 1);
        }
        // For "b:x,a,b:y" this leaves a showing a and b showing y, as the later entry overwrites
        // the earlier.
        by_alias[alias] = column;
    }
    p.columns.assign(by_alias.begin(), by_alias.end());
    return p;
}

// Tells a missing column, a null pointer, from a stored JSON null. The pointer leads into the row
// and is good only while the row stays where it is.
const json* cell_of(const json& row, const std::string& column) {
    if (!row.is_object()) return nullptr;
    auto it = row.find(column);
    return it == row.end() ? nullptr : &*it;
}

// The JSON text of rows `from` to `to` as picked: what an array of the
// picked rows dumps to (members by name, a missing column as null), written
// straight from the stored rows (a large read is not copied first).
std::string picked_text(const std::vector<const json*>& rows, std::size_t from, std::size_t to, const Picked& picked) {
    std::vector<std::string> keys;
    // Aliases are quoted and escaped once, colon included, instead of again for each row.
    for (const auto& c : picked.columns) keys.push_back(json(c.first).dump() + ":");
    std::string out = "[";
    // `to` is exclusive and equal bounds give "[]". The callers keep both within the size of
    // `rows`.
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ',';
        if (picked.all) {
            out += rows[i]->dump();
            continue;
        }
        out += '{';
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (k > 0) out += ',';
            out += keys[k];
            const json* cell = cell_of(*rows[i], picked.columns[k].second);
            out += cell ? cell->dump() : "null";
        }
        out += '}';
    }
    out += ']';
    return out;
}

// What a request asks of its answer: written rows sent back in full, and the total number of rows
// in Content-Range.
struct Prefer {
    bool representation = false;
    bool count_exact = false;
};

// Tokens are matched whole and with their case, and unknown ones are ignored.
// "return=representation, count=exact" sets both, the blank after the comma being trimmed.
Prefer read_prefer(const std::optional<std::string>& header) {
    Prefer p;
    if (!header) return p;
    for (const auto& token : split(*header, ',')) {
        auto t = trim(token);
        if (t == "return=representation") p.representation = true;
        if (t == "count=exact") p.count_exact = true;
    }
    return p;
}

// Builds an error body of the table API. `dispatch` searches the text for the quoted codes 42703
// and PGRST204, so changing either here or there would stop refused columns from being recorded.
Answer db_error(int status, std::string code, std::string message) {
    return Answer::json({{"code", std::move(code)}, {"message", std::move(message)}, {"details", nullptr}, {"hint", nullptr}},
                        status);
}

using ColumnTypes = std::map<std::string, ColType>;

Answer no_column(const std::string& table, const std::string& column) {
    return db_error(400, "42703", "column " + table + "." + column + " does not exist");
}

Answer bad_value(ColType type, const std::string& text) {
    return db_error(400, "22P02", std::string("invalid input syntax for type ") + pg_name(type) + ": \"" + text + "\"");
}

// The column named by a select item: "alias:column" or "column", casts and
// blanks left out.
std::string select_column(std::string item) {
    item = trim(item);
    // The first colon marks an alias unless it begins a cast. "n:amount::text" loses "n:" here and
    // "::text" below, while "amount::text" skips this step; both leave "amount".
    if (auto colon = item.find(':'); colon != std::string::npos && item.compare(colon, 2, "::") != 0)
        item = item.substr(colon + 1);
    if (auto cast = item.find("::"); cast != std::string::npos) item = item.substr(0, cast);
    return trim(item);
}

// Checks the query against the table's columns and types, and records each
// filter's column type; the server's answer when it does not fit.
std::optional<Answer> check_query(const std::string& table, const ColumnTypes& cols, TableQuery& q) {
    for (auto& f : q.filters) {
        auto c = cols.find(f.column);
        if (c == cols.end()) return no_column(table, f.column);
        // Set before the operator is looked at, because both `read_operands` and `matches` go by
        // it.
        f.type = c->second;
        if (f.op == "is") {
            if (f.value != "null" && f.value != "not.null" && f.value != "true" && f.value != "false" && f.value != "unknown")
                return db_error(400, "PGRST100", "failed to parse filter (is." + f.value + ")");
            continue;
        }
        if (f.op == "like" || f.op == "ilike") {
            // Patterns are accepted for text columns only. The message carries PostgreSQL's own
            // operators, ~~ for like and ~~* for ilike.
            if (c->second != ColType::Text)
                return db_error(400, "42883", std::string("operator does not exist: ") + pg_name(c->second) +
                                                  (f.op == "like" ? " ~~ unknown" : " ~~* unknown"));
            continue;
        }
        // Every item has to read as the column's type, so one bad item refuses the request: "in"
        // with "1,x" on an int column answers 22P02 for "x".
        auto items = f.op == "in" ? in_list(f.value) : std::vector<std::string>{f.value};
        for (const auto& item : items)
            if (!from_text(c->second, item)) return bad_value(c->second, item);
        read_operands(f);
    }
    // Blank items and a "*" among the others are let through; the rest must name a column once
    // alias and cast are gone.
    if (q.select && trim(*q.select) != "*" && !trim(*q.select).empty()) {
        for (const auto& item : split(*q.select, ',')) {
            auto column = select_column(item);
            if (!column.empty() && column != "*" && !cols.contains(column)) return no_column(table, column);
        }
    }
    if (q.order) {
        auto column = trim(split(trim(split(*q.order, ',').front()), '.').front());
        if (!cols.contains(column)) return no_column(table, column);
    }
    return std::nullopt;
}

// Checks a written row against the columns and stores each value as its
// column's type has it; the server's answer when it does not fit.
std::optional<Answer> fit_row(const std::string& table, const ColumnTypes& cols, json& row) {
    // Values are rewritten in place through the reference. On a misfit the ones before it are
    // already converted, so callers give the row up.
    for (auto& [key, value] : row.items()) {
        auto c = cols.find(key);
        if (c == cols.end())
            return db_error(400, "PGRST204", "Could not find the '" + key + "' column of '" + table + "' in the schema cache");
        auto stored = from_cell(c->second, value);
        if (!stored) return bad_value(c->second, value.is_string() ? value.get<std::string>() : value.dump());
        value = std::move(*stored);
    }
    return std::nullopt;
}

// One open event connection, shared by the `streams` list, through which texts are queued, and the
// content provider in `events`, which sends them. Both touch it under `mu`. Setting `closed` ends
// it once the texts already queued are sent.
struct Stream {
    std::deque<std::string> queue;
    bool closed = false;
    std::optional<std::string> profile;  // whose stream it is; none: nobody's
};

// One row change waiting to be reported to a watcher, after the write.
struct WatchedRowChange {
    // A copy of the watcher, so that it can be called when the lock on the tables is gone.
    Gateway::RowWatch watch;
    std::string table;
    const char* op;
    json row;
};

// To be called with `data` let go: a watcher that used a gateway method taking the same lock would
// otherwise block itself.
void report_row_changes(const std::vector<WatchedRowChange>& changes) {
    for (const auto& c : changes) c.watch(c.table, c.op, c.row);
}

// Shared by a request waiting in `dispatch` and the `holds` list. `release` sets the flag and
// drops the list's pointer; the waiter's own pointer keeps the flag readable.
struct HeldTicket {
    bool released = false;
};

}  // namespace

// ---- small value types ----

std::optional<std::string> Logged::header(std::string_view name) const {
    // When a header was sent more than once the first one listed is given.
    for (const auto& [k, v] : headers) {
        if (iequal(k, name)) return v;
    }
    return std::nullopt;
}

// Unlike headers, parameter names are matched with their case. A repeated parameter gives its
// first value.
std::optional<std::string> Logged::param(std::string_view name) const {
    for (const auto& [k, v] : params) {
        if (k == name) return v;
    }
    return std::nullopt;
}

// Everything after the first "?", still encoded as it was sent; `params` has the decoded pairs.
std::string Logged::query() const {
    auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

Answer Answer::refused(int status, std::string error) {
    return json({{"success", false}, {"error", std::move(error)}}, status);
}

// A value that is not an object, a missing member and a member of another type all give an empty
// string, so the caller cannot tell them from a stored empty text.
std::string text_of(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

nlohmann::json function_refusal(const char* code) { return {{"ok", false}, {"error", code}}; }

Answer Answer::json(const nlohmann::json& value, int status) {
    Answer a;
    a.status = status;
    a.body = value.dump();
    return a;
}

Answer Answer::text(std::string body, int status, std::string content_type) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
}

Answer Answer::empty(int status) {
    Answer a;
    a.status = status;
    // With neither a body nor a content type `dispatch` sets no content on the response.
    a.content_type.clear();
    return a;
}

// The makers of faults differ in what they leave unset. With an `answer` the request is not routed
// at all, unless the fault is marked `lost`; without one it is routed as usual.
Fault Fault::status(std::string path, int status, nlohmann::json body) {
    Fault f;
    f.path = std::move(path);
    f.answer = Answer::json(body, status);
    return f;
}

// The body is HTML, so a client that expects JSON meets something it cannot parse.
Fault Fault::html_502(std::string path) {
    Fault f;
    f.path = std::move(path);
    f.answer = Answer::text("<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1>"
                            "</center><hr><center>nginx</center></body></html>",
                            502, "text/html");
    return f;
}

Fault Fault::empty_204(std::string path) {
    Fault f;
    f.path = std::move(path);
    f.answer = Answer::empty(204);
    return f;
}

// With no `answer` set, the request is handled as usual after the delay.
Fault Fault::delayed(std::string path, std::chrono::milliseconds delay) {
    Fault f;
    f.path = std::move(path);
    f.delay = delay;
    return f;
}

// The request waits in `dispatch` until `release` or the end of the gateway, and is then handled
// as usual.
Fault Fault::held(std::string path) {
    Fault f;
    f.path = std::move(path);
    f.hold = true;
    return f;
}

// The request is carried out and its effects stay, and only then does the 502 take the place of
// the true answer. To the client a write that succeeded looks like a failed one.
Fault Fault::answer_lost(std::string path) {
    Fault f = html_502(std::move(path));
    f.lost = true;
    return f;
}

// ---- the server ----

struct Gateway::Impl {
    Options options;
    std::unique_ptr<httplib::Server> server;  // an httplib::SSLServer when serving HTTPS
    std::thread thread;
    int port = 0;

    // `mu` guards the routes, tokens, faults, holds, the log and the
    // streams; `data` the tables and their declarations, shared by reads
    // and held alone by writes, so reads run side by side as on the server.
    // Never take `mu` while holding `data` exclusively.
    mutable std::mutex mu;
    // Several kinds of waiters share this variable, so each wait tests its own condition and
    // notifiers wake them all.
    mutable std::condition_variable cv;  // log growth, holds, streams
    // Set by the destructor. Held requests, paced bodies and streams test it in their waits, so
    // that their threads can finish.
    bool stopping = false;
    mutable std::shared_mutex data;

    std::map<std::string, WorkflowHandler> workflows;
    std::map<std::string, RpcHandler> rpcs;
    std::vector<std::tuple<std::string, std::string, RouteHandler>> routes;
    std::map<std::string, std::vector<json>> tables;
    // Column sets whose combined values may occur once in a table; `unique_keys` holds the rules
    // whose key a function computes.
    std::map<std::string, std::vector<std::vector<std::string>>> uniques;
    std::map<std::string, std::vector<std::pair<std::string, RowKey>>> unique_keys;
    // Values for columns an inserted row lacks, by table.
    std::map<std::string, json> insert_defaults;
    // Atomic because it can be set while server threads read it without a lock.
    std::atomic<std::int64_t> clock_offset_ms{0};  // the server's clock against this machine's
    std::string now_iso() const {
        return core::util::iso_millis(std::chrono::system_clock::now() + std::chrono::milliseconds(clock_offset_ms.load()));
    }
    // A view's derivation, with the rows last derived and the write counts
    // they were derived at. One reader derives a stale view while the others
    // that meet it wait for its rows.
    struct View {
        std::vector<std::string> sources;  // the tables it reads; empty: any
        std::function<std::vector<json>(const Tables&)> derive;
        std::mutex deriving;               // held by the one reader deriving
        std::mutex mu;                     // guards the two below
        // One count for each entry of `sources`, in that order, or the single `epoch` when there
        // are none.
        std::vector<std::uint64_t> at;
        // Shared, so a reader can go on using its rows after a later derivation has put another
        // list here.
        std::shared_ptr<const std::vector<json>> rows;
    };
    std::map<std::string, std::shared_ptr<View>> views;
    std::map<std::string, std::vector<Trigger>> update_triggers;
    std::map<std::string, std::vector<BeforeTrigger>> before_update_triggers;
    std::map<std::string, std::vector<InsertTrigger>> before_insert_triggers;
    std::map<std::string, std::vector<DeleteTrigger>> delete_triggers;
    std::map<std::string, RowRule> row_rules;  // under `mu`
    std::map<std::string, ColumnTypes> declared;
    std::map<std::string, std::vector<std::string>> declared_order;  // "name type", in declaration order
    // Atomic because `dispatch` reads it without a lock. Once set, refused columns of this gateway
    // are no longer recorded.
    std::atomic<bool> unknown_columns_expected{false};
    void declare(const std::string& table, std::string_view columns);
    std::map<std::string, std::chrono::steady_clock::time_point> tokens;  // granted, until

    // Writes counted per table and in all (under `data` held alone), and
    // each view's rows as last derived with the counts it was derived at.
    std::map<std::string, std::uint64_t> versions;
    // Goes up with every counted write, whatever the table; a view that names no sources is
    // checked against it.
    std::uint64_t epoch = 0;
    void changed(const std::string& table) {
        ++versions[table];
        ++epoch;
    }
    // Used after triggers, which may write to any table. A table a trigger has just created has no
    // count yet and starts at 1, which differs from the 0 that `current` takes for a missing one.
    void changed_all() {
        for (auto& [name, v] : versions) ++v;
        for (const auto& entry : tables) versions.try_emplace(entry.first, 1);
        ++epoch;
    }
    std::vector<Fault> faults;
    std::deque<std::shared_ptr<HeldTicket>> holds;  // waiting now, oldest first
    std::vector<Logged> requests;
    std::vector<std::shared_ptr<Stream>> streams;
    StreamCaller stream_caller;  // under `mu`
    // Row watchers (under `data`), and the changes of one write noted for them.
    std::vector<std::pair<std::vector<std::string>, RowWatch>> watches;
    // Copies the row, since the stored one may change or move before the watchers hear of it. The
    // caller holds `data`.
    void note(std::vector<WatchedRowChange>& out, const std::string& table, const char* op, const json& row) const {
        for (const auto& [names, watch] : watches)
            if (std::find(names.begin(), names.end(), table) != names.end()) out.push_back({watch, table, op, row});
    }
    // Lets a write skip the copying and comparing of rows nobody listens to.
    bool watched(const std::string& table) const {
        return std::any_of(watches.begin(), watches.end(), [&](const auto& w) {
            return std::find(w.first.begin(), w.first.end(), table) != w.first.end();
        });
    }

    server::seal::Secret seal_secret;
    server::seal::Key seal_public{};

    void dispatch(const httplib::Request& req, httplib::Response& res);
    void paced(httplib::Response& res, Answer answer);
    Answer route(const Logged& req, httplib::Response& res, bool& streaming);
    Answer workflow(const Logged& req, const std::string& name);
    Answer table_api(const Logged& req, const std::string& rest);
    Answer table_request(const Logged& req, const std::string& table, std::vector<WatchedRowChange>& changes);
    void events(httplib::Response& res, std::optional<std::string> profile);
    std::optional<std::string> unique_clash(const std::string& table, const std::vector<json>& rows) const;
    // 401 unless the request carries a live token; under `mu`.
    std::optional<Answer> refuse_token(const Logged& req) const;
    // Rows seeded under a view's name stand in for the view (tests that set
    // its rows directly); under `data`.
    bool seeded_view(const std::string& name) const {
        // An empty list does not count as seeded, because an entry can come into being just by
        // being looked up with [].
        auto t = tables.find(name);
        return t != tables.end() && !t->second.empty();
    }
    // The rows of a table, or of a view (derived again only when a table it
    // reads has changed since); under `data`, shared or alone. The rows stay
    // valid while `keep` is held.
    const std::vector<json>& current(const std::string& table, std::shared_ptr<const std::vector<json>>& keep) const;
};

// Gives a view's cached rows as long as the counts of its sources have not moved. `data` is held
// throughout, so no write can come between taking the counts and storing the result. `deriving`
// lets one reader do the work, while `view.mu` is held only for short looks at the cache.
const std::vector<json>& Gateway::Impl::current(const std::string& table, std::shared_ptr<const std::vector<json>>& keep) const {
    static const std::vector<json> none;
    if (auto v = views.find(table); v != views.end() && !seeded_view(table)) {
        View& view = *v->second;
        std::vector<std::uint64_t> at;
        if (view.sources.empty()) {
            at.push_back(epoch);
        } else {
            for (const auto& source : view.sources) {
                auto n = versions.find(source);
                // A table without a count has had no counted write and stands as 0. Its first
                // write makes that 1 and the view stale.
                at.push_back(n == versions.end() ? 0 : n->second);
            }
        }
        // Hands the rows to `keep` under the lock, so they stay alive for this reader even if the
        // cache moves on.
        auto fresh = [&] {
            std::lock_guard lock(view.mu);
            if (!view.rows || view.at != at) return false;
            keep = view.rows;
            return true;
        };
        if (fresh()) return *keep;
        std::lock_guard one(view.deriving);
        if (fresh()) return *keep;  // derived by the reader this one waited for
        // Runs without `view.mu` but with `data` held, so the function has to read the tables it
        // is passed and not call a gateway method that locks them again.
        keep = std::make_shared<const std::vector<json>>(view.derive(tables));
        std::lock_guard lock(view.mu);
        view.at = std::move(at);
        view.rows = keep;
        return *keep;
    }
    auto it = tables.find(table);
    return it == tables.end() ? none : it->second;
}

Gateway::Gateway() : Gateway(Options{}) {}

// Returns only when the server is up. A bad table declaration or a failed bind throws, and both
// come before the thread starts, so no running thread is left behind by a failed construction.
Gateway::Gateway(Options options) : impl_(std::make_unique<Impl>()) {
    auto& im = *impl_;
    im.options = std::move(options);
    im.seal_secret = server::seal::Secret(new server::seal::Key{});
    if (im.options.seal_secret) {
        *im.seal_secret = *im.options.seal_secret;
    } else {
        // Without a given secret each gateway draws its own random one.
        RAND_bytes(im.seal_secret->data(), static_cast<int>(im.seal_secret->size()));
    }
    im.seal_public = server::seal::public_of(*im.seal_secret).value_or(server::seal::Key{});
    for (const auto& t : im.options.tables ? *im.options.tables : server_tables())
        im.declare(std::string(t.name), t.columns);

    if (im.options.tls_host.empty()) {
        im.server = std::make_unique<httplib::Server>();
    } else {
        // The certificate is asked for under this host name, the one `origin` puts into its URLs.
        auto files = TestCa::shared().issue(im.options.tls_host);
        im.server = std::make_unique<httplib::SSLServer>(files.cert.c_str(), files.key.c_str());
    }
    // httplib keeps a worker busy for a whole connection, so open event streams, held requests and
    // idle kept-alive connections each occupy one of the 64. Further connections wait for a free
    // worker.
    im.server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    im.server->set_keep_alive_max_count(100000);
    // In seconds: an idle connection gives its worker back after this time, while the high count
    // above keeps busy ones from being closed.
    im.server->set_keep_alive_timeout(3);
    im.server->set_tcp_nodelay(true);  // answers go out in pieces; do not wait for ACKs between them
    // 64 << 20 is 67108864 bytes, or 64 MiB, the largest request body accepted.
    im.server->set_payload_max_length(64u << 20);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->dispatch(req, res); };
    // One handler takes every path of these five methods and leaves the choice to `route`, so
    // requests for unknown paths are logged too.
    im.server->Get(".*", handler);
    im.server->Post(".*", handler);
    im.server->Patch(".*", handler);
    im.server->Delete(".*", handler);
    im.server->Put(".*", handler);
    // Port 0 asks for any free port. Either branch leaves -1 when the bind fails, which the test
    // below catches.
    if (im.options.port == 0) {
        im.port = im.server->bind_to_any_port("127.0.0.1");
    } else {
        im.port = im.server->bind_to_port("127.0.0.1", im.options.port) ? im.options.port : -1;
    }
    if (im.port <= 0) throw std::runtime_error("gateway stand-in: cannot bind 127.0.0.1");
    // the socket listens from here on; connections made before the thread
    // below accepts simply wait in the backlog
    im.thread = std::thread([this] { impl_->server->listen_after_bind(); });
    // `stop` only stops a server that is already running: wait for that, or
    // a quick destruction would leave the listening thread running forever
    while (!im.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Gateway::~Gateway() {
    {
        std::lock_guard lock(impl_->mu);
        // Waiters are freed before the server is stopped. Held requests and streams block worker
        // threads, and the join below waits for the listening thread, which in turn waits for its
        // workers.
        impl_->stopping = true;
        for (auto& t : impl_->holds) t->released = true;
        for (auto& s : impl_->streams) s->closed = true;
    }
    impl_->cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Gateway::origin() const {
    if (!impl_->options.tls_host.empty()) return "https://" + impl_->options.tls_host + ":" + std::to_string(impl_->port);
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::uint16_t Gateway::port() const { return static_cast<std::uint16_t>(impl_->port); }
const std::string& Gateway::project() const { return impl_->options.project; }
std::string Gateway::workflow_base() const { return origin() + "/workflow/" + project(); }
std::string Gateway::table_base() const { return origin() + "/api/v1/" + project(); }
std::string Gateway::events_url() const { return origin() + "/events/tidepost-my-changes"; }
// A path without the origin, in the form that `Logged::path` has, so it can be handed to `log_for`
// or a fault.
std::string Gateway::table_path(std::string_view table) const {
    return "/api/v1/" + project() + "/" + std::string(table);
}
std::string Gateway::workflow_path(std::string_view name) const {
    return "/workflow/" + project() + "/" + std::string(name);
}

// A second handler for a name replaces the first. Requests already under way keep the copy they
// took.
void Gateway::on_workflow(std::string name, WorkflowHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->workflows[std::move(name)] = std::move(handler);
}

void Gateway::on_route(std::string method, std::string prefix, RouteHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes.emplace_back(std::move(method), std::move(prefix), std::move(handler));
}

void Gateway::on_workflow(std::string name, Answer fixed) {
    on_workflow(std::move(name), [fixed](const Call&) { return fixed; });
}

// Granting a token again replaces its end, so this can shorten a life as well as lengthen it. A
// lifetime of 0 gives a token that is known but over, which is answered with "JWT expired" instead
// of "JWT is invalid".
void Gateway::grant(std::string token, std::chrono::seconds lifetime) {
    std::lock_guard lock(impl_->mu);
    impl_->tokens[std::move(token)] = std::chrono::steady_clock::now() + lifetime;
}

// The token is unknown afterwards, so it is refused as invalid and not as expired.
void Gateway::revoke(const std::string& token) {
    std::lock_guard lock(impl_->mu);
    impl_->tokens.erase(token);
}

// Makes the same test as `refuse_token`: at the very instant of its end a token is no longer live.
bool Gateway::live(const std::string& token) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->tokens.find(token);
    return it != impl_->tokens.end() && std::chrono::steady_clock::now() < it->second;
}

std::string Gateway::issue_token(std::chrono::seconds lifetime) {
    auto token = "at-test-" + core::util::new_id();
    grant(token, lifetime);
    return token;
}

namespace {

// The refusals of unknown columns in this process, and the check that ends
// a test program with a failure when there were any.
std::mutex refusals_mu;
// Belongs to the process and not to one gateway, as the check runs after all tests, when their
// gateways may be gone. It has its own lock for the same reason.
std::vector<std::string> refusals;

class UnknownColumnCheck : public ::testing::Environment {
public:
    void TearDown() override {
        for (const auto& r : Gateway::unknown_column_refusals())
            ADD_FAILURE() << "the gateway stand-in refused a column its table lacks: " << r;
    }
};
// GoogleTest takes ownership of the object. It is registered during static initialization, before
// the tests are run.
[[maybe_unused]] const auto* const kUnknownColumnCheck = ::testing::AddGlobalTestEnvironment(new UnknownColumnCheck);

}  // namespace

void Gateway::expect_unknown_columns() { impl_->unknown_columns_expected = true; }

std::vector<std::string> Gateway::unknown_column_refusals() {
    std::lock_guard lock(refusals_mu);
    return refusals;
}

// Drops what was recorded after the first `kept` entries. A test that provokes one refusal when 2
// are on record passes 2 and so leaves the earlier ones for the final check.
void Gateway::forget_unknown_column_refusals(std::size_t kept) {
    std::lock_guard lock(refusals_mu);
    if (refusals.size() > kept) refusals.resize(kept);
}

// Reads items "name type" separated by commas: "id uuid, tags text[]" declares two columns. It
// takes `data` itself, so the caller must not hold it.
void Gateway::Impl::declare(const std::string& table, std::string_view columns) {
    std::unique_lock lock(data);
    if (declared.contains(table)) throw std::invalid_argument("gateway stand-in: table " + table + " declared twice");
    auto& cols = declared[table];
    auto& order = declared_order[table];
    for (const auto& item : split(columns, ',')) {
        auto pair = trim(item);
        if (pair.empty()) continue;
        auto blank = pair.find(' ');
        // Without a blank the whole item becomes the name, and the empty type is refused below.
        auto name = pair.substr(0, blank);
        auto type_text = blank == std::string::npos ? std::string() : trim(pair.substr(blank));
        auto type = type_named(type_text);
        if (!type) throw std::invalid_argument("gateway stand-in: " + table + "." + name + " has no known type: " + type_text);
        // A column repeated with the same type is accepted and listed once; two different types
        // throw.
        auto [it, added] = cols.emplace(name, *type);
        if (!added && it->second != *type)
            throw std::invalid_argument("gateway stand-in: " + table + "." + name + " declared with two types");
        if (added) order.push_back(name + " " + type_text);
    }
}

void Gateway::undeclare(const std::string& table, const std::string& column) {
    std::unique_lock lock(impl_->data);
    impl_->declared[table].erase(column);
    auto& order = impl_->declared_order[table];
    // Entries read "name type", so only the part before the blank is compared.
    std::erase_if(order, [&](const std::string& c) { return c.substr(0, c.find(' ')) == column; });
}

// An undeclared table gives an empty list, by which `load_seed` tells tables it does not know.
std::vector<std::string> Gateway::columns(const std::string& table) const {
    std::shared_lock lock(impl_->data);
    auto it = impl_->declared_order.find(table);
    return it == impl_->declared_order.end() ? std::vector<std::string>{} : it->second;
}

// Stores the rows as they are. No column check, default, key rule or trigger applies, and a row
// without an id does not get one. Watchers hear of each row as an insert.
void Gateway::seed(const std::string& table, std::vector<nlohmann::json> rows) {
    std::vector<WatchedRowChange> changes;
    {
        std::unique_lock lock(impl_->data);
        impl_->changed(table);
        auto& t = impl_->tables[table];
        for (auto& r : rows) {
            // Has to come before the move below, which leaves the row empty.
            impl_->note(changes, table, "INSERT", r);
            t.push_back(std::move(r));
        }
    }
    report_row_changes(changes);
}

// A copy of the stored rows. For a view this gives only what was seeded under its name, as nothing
// is derived here; `select` does that.
std::vector<nlohmann::json> Gateway::rows(const std::string& table) const {
    std::shared_lock lock(impl_->data);
    auto it = impl_->tables.find(table);
    return it == impl_->tables.end() ? std::vector<nlohmann::json>{} : it->second;
}

// Rows already stored are not checked now; the key is enforced by later inserts and patches.
void Gateway::unique(const std::string& table, std::vector<std::string> columns) {
    std::unique_lock lock(impl_->data);
    impl_->uniques[table].push_back(std::move(columns));
}

void Gateway::update(const std::string& table, const std::function<void(std::vector<nlohmann::json>&)>& change) {
    update(std::vector<std::string>{table}, [&](Tables& tables) { change(tables[table]); });
}

// `names` must list every table that `change` touches. Only those are counted as changed, so a
// view reading another table would go on showing its old rows, and only those are compared for the
// watchers.
void Gateway::update(const std::vector<std::string>& names, const std::function<void(Tables&)>& change) {
    std::vector<WatchedRowChange> changes;
    {
        std::unique_lock lock(impl_->data);
        // rows told apart by id: a new id is an insert, a changed row an update
        std::map<std::string, std::map<std::string, json>> before;
        for (const auto& table : names) {
            impl_->changed(table);
            if (!impl_->watched(table)) continue;
            auto& rows = before[table];
            for (const auto& r : impl_->tables[table])
                if (auto id = r.find("id"); id != r.end()) rows.emplace(id->dump(), r);
        }
        change(impl_->tables);
        for (const auto& [table, was_rows] : before)
            for (const auto& r : impl_->tables[table]) {
                auto id = r.find("id");
                // Without an id there is nothing to match the row by, so it goes unreported.
                // Removed rows are not reported either, as the walk covers only the rows now in
                // the table.
                if (id == r.end()) continue;
                auto was = was_rows.find(id->dump());
                if (was == was_rows.end()) impl_->note(changes, table, "INSERT", r);
                else if (was->second != r) impl_->note(changes, table, "UPDATE", r);
            }
    }
    report_row_changes(changes);
}

// `key` gives none for a row the rule does not apply to, and such rows cannot clash.
void Gateway::unique_by(const std::string& table, std::string constraint, RowKey key) {
    std::unique_lock lock(impl_->data);
    impl_->unique_keys[table].emplace_back(std::move(constraint), std::move(key));
}

// Moves the times that `now_iso` gives, such as a default created_at. Token lifetimes run on the
// steady clock and stay as they are.
void Gateway::set_clock_offset(std::chrono::milliseconds offset) { impl_->clock_offset_ms = offset.count(); }

std::string Gateway::now_iso() const { return impl_->now_iso(); }

// Replaces the table's earlier defaults as a whole; the two are not merged.
void Gateway::defaults(const std::string& table, nlohmann::json columns) {
    std::unique_lock lock(impl_->data);
    impl_->insert_defaults[table] = std::move(columns);
}

// With no sources named, a write to any table makes the view stale, so it is derived more often
// than one that lists its tables.
void Gateway::view(std::string name, std::function<std::vector<nlohmann::json>(const Tables&)> derive) {
    view(std::move(name), {}, std::move(derive));
}

void Gateway::view(std::string name, std::vector<std::string> sources,
                   std::function<std::vector<nlohmann::json>(const Tables&)> derive) {
    // The new object starts without rows, so defining a name again also drops what was cached for
    // it.
    std::unique_lock lock(impl_->data);
    auto v = std::make_shared<Impl::View>();
    v->sources = std::move(sources);
    v->derive = std::move(derive);
    impl_->views[std::move(name)] = std::move(v);
}


// Only the filters count here; order, limit and select among the pairs have no effect. The filters
// carry no declared type, so their texts are read by the kind of each cell, and a column the rows
// lack is taken as null instead of being refused.
std::vector<nlohmann::json> Gateway::select(const std::string& table,
                                            const std::vector<std::pair<std::string, std::string>>& filters) const {
    TableQuery q = read_query(filters);
    std::shared_lock lock(impl_->data);
    std::shared_ptr<const std::vector<nlohmann::json>> keep;
    std::vector<nlohmann::json> out;
    for (const auto& r : impl_->current(table, keep))
        if (std::all_of(q.filters.begin(), q.filters.end(), [&](const Filter& f) { return matches(r, f); })) out.push_back(r);
    return out;
}

// Triggers run in the order added, inside the write and with `data` held alone. They have to work
// on the tables they are passed; a gateway method that locks them again would block the write for
// good.
void Gateway::on_update(const std::string& table, Trigger after_update) {
    std::unique_lock lock(impl_->data);
    impl_->update_triggers[table].push_back(std::move(after_update));
}

// Called with the old row and the new one before the new one is stored, so a change to the new row
// becomes part of the write and is still checked for unique keys.
void Gateway::on_before_update(const std::string& table, BeforeTrigger before_update) {
    std::unique_lock lock(impl_->data);
    impl_->before_update_triggers[table].push_back(std::move(before_update));
}

void Gateway::on_before_insert(const std::string& table, InsertTrigger before_insert) {
    std::unique_lock lock(impl_->data);
    impl_->before_insert_triggers[table].push_back(std::move(before_insert));
}

void Gateway::on_delete(const std::string& table, DeleteTrigger after_delete) {
    std::unique_lock lock(impl_->data);
    impl_->delete_triggers[table].push_back(std::move(after_delete));
}

// One rule for each table, the last one set. It is called for each request and gives the test for
// rows: stored rows that fail are hidden from that request, and written ones that fail refuse it.
void Gateway::row_rule(const std::string& table, RowRule rule) {
    std::lock_guard lock(impl_->mu);
    impl_->row_rules[table] = std::move(rule);
}

void Gateway::on_rpc(std::string name, RpcHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->rpcs[std::move(name)] = std::move(handler);
}

void Gateway::on_rpc(std::string name, std::function<nlohmann::json(const nlohmann::json&)> fn) {
    on_rpc(std::move(name), RpcHandler([fn = std::move(fn)](const nlohmann::json& args, const Call&) {
               return Answer::json(fn(args));
           }));
}

// A blank line ends an event in this stream format, hence the two line feeds. The dump has no line
// breaks, so a single "data:" line holds it.
void Gateway::push_event(const nlohmann::json& payload) { push_raw_event("data: " + payload.dump() + "\n\n"); }

void Gateway::push_event_to(const std::string& profile_id, const nlohmann::json& payload) {
    const std::string text = "data: " + payload.dump() + "\n\n";
    {
        std::lock_guard lock(impl_->mu);
        // A stream without a profile is unequal to every id and gets nothing here.
        for (auto& s : impl_->streams)
            if (s->profile == profile_id) s->queue.push_back(text);
    }
    impl_->cv.notify_all();
}

std::size_t Gateway::open_streams_of(const std::string& profile_id) const {
    std::lock_guard lock(impl_->mu);
    return static_cast<std::size_t>(std::count_if(impl_->streams.begin(), impl_->streams.end(),
                                                   [&](const auto& s) { return !s->closed && s->profile == profile_id; }));
}

// While none is set, a stream opens for anyone and belongs to nobody. With one, each opening asks
// it for the profile, and no profile means a 401.
void Gateway::stream_caller(StreamCaller who) {
    std::lock_guard lock(impl_->mu);
    impl_->stream_caller = std::move(who);
}

// The watcher runs on the thread that made the change, after the write is stored. For a table
// request that is before the client has its answer.
void Gateway::watch_rows(std::vector<std::string> tables, RowWatch watch) {
    std::unique_lock lock(impl_->data);
    impl_->watches.emplace_back(std::move(tables), std::move(watch));
}

// Goes out exactly as given to every stream, so the caller writes the blank line that ends an
// event, or leaves it out to send a partial one.
void Gateway::push_raw_event(std::string text) {
    {
        std::lock_guard lock(impl_->mu);
        for (auto& s : impl_->streams) s->queue.push_back(text);
    }
    impl_->cv.notify_all();
}

std::size_t Gateway::open_streams() const {
    std::lock_guard lock(impl_->mu);
    return static_cast<std::size_t>(std::count_if(impl_->streams.begin(), impl_->streams.end(),
                                                   [](const auto& s) { return !s->closed; }));
}

// Texts already queued still go out, because `events` sends what it took from the queue before it
// ends the response.
void Gateway::close_streams() {
    {
        std::lock_guard lock(impl_->mu);
        for (auto& s : impl_->streams) s->closed = true;
    }
    impl_->cv.notify_all();
}

std::string Gateway::seal_public_key() const {
    return server::seal::b64url_encode(
        std::string_view(reinterpret_cast<const char*>(impl_->seal_public.data()), impl_->seal_public.size()));
}

namespace {
// The server's side of the agreement with one client key: the same salt
// order (client public, then server public) as the client uses.
std::expected<server::seal::Cipher, std::string> server_cipher(const server::seal::Key& secret, const server::seal::Key& server_public,
                                                       std::string_view client_public, server::seal::Purpose purpose) {
    auto client = server::seal::decode_key(client_public);
    if (!client) return std::unexpected("客户端公钥格式不对");
    // The client's public key is passed twice, first as the other side's key and then as the first
    // half of the salt.
    return server::seal::agree(secret, *client, *client, server_public, purpose);
}
}  // namespace

// The cipher is agreed anew for each call and then dropped, so calls do not depend on each other.
// `purpose` is part of the agreement, so both sides have to name the same one.
std::expected<std::string, std::string> Gateway::seal_for(std::string_view client_public, server::seal::Purpose purpose,
                                                          std::string_view plaintext) const {
    auto c = server_cipher(*impl_->seal_secret, impl_->seal_public, client_public, purpose);
    if (!c) return std::unexpected(c.error());
    return c->seal(plaintext);
}

std::expected<std::string, std::string> Gateway::open_from(std::string_view client_public, server::seal::Purpose purpose,
                                                           std::string_view sealed) const {
    auto c = server_cipher(*impl_->seal_secret, impl_->seal_public, client_public, purpose);
    if (!c) return std::unexpected(c.error());
    return c->open(sealed);
}

// Faults queue up and `dispatch` takes the first that fits, so an early one with a wide path hides
// later ones until its count is used up.
void Gateway::inject(Fault fault) {
    std::lock_guard lock(impl_->mu);
    impl_->faults.push_back(std::move(fault));
}

void Gateway::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

// Counts the requests waiting now, not all that were ever held, and gives false on timeout.
// Waiting here before `release` matters, since a release finds only requests that are already
// waiting.
bool Gateway::wait_held(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->holds.size() >= n; });
}

// Lets the oldest go first. Asking for more than are waiting frees them all, and the surplus is
// not kept for later ones.
void Gateway::release(std::size_t n) {
    {
        std::lock_guard lock(impl_->mu);
        for (std::size_t i = 0; i < n && !impl_->holds.empty(); ++i) {
            impl_->holds.front()->released = true;
            impl_->holds.pop_front();
        }
    }
    impl_->cv.notify_all();
}

std::vector<Logged> Gateway::log() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

std::vector<Logged> Gateway::log_for(std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<Logged> out;
    for (const auto& r : impl_->requests) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

std::vector<nlohmann::json> Gateway::workflow_bodies(std::string_view name) const {
    std::vector<nlohmann::json> out;
    // A logged body that is not JSON makes this parse throw.
    for (const auto& l : log_for(workflow_path(name))) out.push_back(nlohmann::json::parse(l.body));
    return out;
}

std::size_t Gateway::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.size();
}

// Requests are logged on arrival, so one that is still delayed or held counts already.
bool Gateway::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void Gateway::clear_log() {
    std::lock_guard lock(impl_->mu);
    impl_->requests.clear();
}

// Takes an object with the optional members "tables" (rows by table), "unique" (lists of column
// lists by table) and "workflows" (a status and body by name). Tables are loaded one by one, so
// when one is refused those before it are already in.
std::expected<void, std::string> Gateway::load_seed(const nlohmann::json& seed) {
    if (seed.is_null()) return {};
    if (!seed.is_object()) return std::unexpected("the seed is not a JSON object");
    if (auto t = seed.find("tables"); t != seed.end()) {
        if (!t->is_object()) return std::unexpected("\"tables\" is not an object");
        for (auto& [name, rows] : t->items()) {
            if (columns(name).empty()) return std::unexpected("table " + name + " is not one the stand-in serves");
            if (!rows.is_array()) return std::unexpected("the rows of " + name + " are not a list");
            // All rows of a table are checked before any is stored. The block ends the shared lock
            // before `seed` is called, which takes `data` alone and would otherwise wait for this
            // very thread.
            std::vector<nlohmann::json> fitted;
            {
                std::shared_lock lock(impl_->data);
                // A copy, so the additions below stay out of the declaration. The insert leaves
                // the types of columns already there as they are.
                ColumnTypes cols = impl_->declared.at(name);
                // A seeded e-mail may carry what the inbox's feed views show
                // of it beyond its own columns (its conversation, say), which
                // the views take from the row; the table API still refuses
                // those columns on the e-mail.
                if (name == "email_messages")
                    if (auto feed = impl_->declared.find("inbox_mail_workflow_feed"); feed != impl_->declared.end())
                        cols.insert(feed->second.begin(), feed->second.end());
                for (auto row : rows) {
                    if (!row.is_object()) return std::unexpected("a row of " + name + " is not an object");
                    if (auto misfit = fit_row(name, cols, row))
                        return std::unexpected("a row of " + name + ": " + nlohmann::json::parse(misfit->body).value("message", ""));
                    fitted.push_back(std::move(row));
                }
            }
            this->seed(name, std::move(fitted));
        }
    }
    if (auto u = seed.find("unique"); u != seed.end() && u->is_object()) {
        for (auto& [table, keys] : u->items()) {
            for (const auto& cols : keys) {
                if (cols.is_array()) unique(table, cols.get<std::vector<std::string>>());
            }
        }
    }
    if (auto w = seed.find("workflows"); w != seed.end() && w->is_object()) {
        for (auto& [name, spec] : w->items()) {
            // An entry without a status answers 200, and one without a body an empty object.
            on_workflow(name, Answer::json(spec.value("body", nlohmann::json::object()), spec.value("status", 200)));
        }
    }
    return {};
}

// ---- request handling ----

void Gateway::Impl::dispatch(const httplib::Request& req, httplib::Response& res) {
    // A request is logged, the first fitting fault is picked, its delay and hold are sat out, the
    // answer is made, and last it is written. Logging comes first so that a request can be seen
    // while it is still held.
    Logged logged;
    logged.method = req.method;
    logged.path = req.path;
    logged.target = req.target;
    auto q = req.target.find('?');
    // Read from the target itself because httplib sorts its parameters by name; here they keep the
    // order in which they were sent.
    logged.params = parse_query(q == std::string::npos ? std::string_view{} : std::string_view(req.target).substr(q + 1));
    for (const auto& [k, v] : req.headers) {
        // httplib adds these itself; they were not sent
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        logged.headers.emplace_back(k, v);
    }
    logged.body = req.body;

    std::optional<Fault> fault;
    {
        std::lock_guard lock(mu);
        requests.push_back(logged);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            bool method_ok = it->method.empty() || it->method == req.method;
            bool path_ok = it->path.ends_with('*') ? req.path.starts_with(std::string_view(it->path).substr(0, it->path.size() - 1))
                                                   : req.path == it->path;
            if (!method_ok || !path_ok) continue;
            // Copied, because the entry may be erased on the next line and the list may change
            // once the lock is gone.
            fault = *it;
            // A count of 2 serves two requests and is then removed. A count that starts at 0 is
            // not counted down and stays until `clear_faults`.
            if (it->times > 0 && --it->times == 0) faults.erase(it);
            break;
        }
    }
    cv.notify_all();

    if (fault) {
        if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
        if (fault->hold) {
            auto ticket = std::make_shared<HeldTicket>();
            std::unique_lock lock(mu);
            // The ticket is queued under the same lock that the wait gives up, so a `release`
            // cannot slip in between and be missed.
            holds.push_back(ticket);
            cv.notify_all();
            cv.wait(lock, [&] { return ticket->released || stopping; });
        }
    }

    Answer answer;
    bool streaming = false;
    // An ordinary fault answer takes the place of the routing, so the request has no effect on the
    // tables. A lost one goes the other way: routed first, its answer replaced afterwards.
    if (fault && fault->answer && !fault->lost) {
        answer = *fault->answer;
    } else {
        answer = route(logged, res, streaming);
        // Looks for the two codes by which the table API refuses an unknown column. This comes
        // before a lost answer is replaced, so such refusals are recorded under that fault too.
        if (!streaming && answer.status == 400 && !unknown_columns_expected &&
            (answer.body.find("\"42703\"") != std::string::npos || answer.body.find("\"PGRST204\"") != std::string::npos)) {
            std::lock_guard lock(refusals_mu);
            refusals.push_back(logged.method + " " + logged.target + ": " + answer.body);
        }
        if (fault && fault->answer && !streaming) answer = *fault->answer;
    }
    // `events` has already set status, headers and provider on the response.
    if (streaming) return;
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.pace) {
        paced(res, std::move(answer));
        return;
    }
    if (!answer.body.empty() || !answer.content_type.empty()) res.set_content(answer.body, answer.content_type);
}

void Gateway::Impl::paced(httplib::Response& res, Answer answer) {
    // httplib calls the provider after this function has returned, so the body has to outlive it;
    // the pointer captured by the lambda sees to that.
    auto body = std::make_shared<const std::string>(std::move(answer.body));
    const Pace pace = *answer.pace;
    // A piece of 0 bytes would make no progress, so at least one is sent at a time.
    const std::size_t piece = std::max<std::size_t>(pace.piece, 1);
    res.set_content_provider(
        body->size(), answer.content_type,
        [this, body, pace, piece](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // With a body of 10 bytes, pieces of 4 and a cut after 6, the first two calls send
            // bytes 0 to 3 and then 4 and 5, and the third ends here. The length announced is
            // still 10, so the client sees a body that breaks off.
            if (pace.cut_after && offset >= *pace.cut_after) return false;  // the connection drops
            std::size_t n = std::min(piece, body->size() - offset);
            if (pace.cut_after) n = std::min(n, *pace.cut_after - offset);
            if (pace.every.count() > 0) {
                std::unique_lock lock(mu);
                // True only when the gateway is stopping; other notices on `cv` do not shorten the
                // pause. There is a pause before the first piece as well.
                if (cv.wait_for(lock, pace.every, [&] { return stopping; })) return false;
            }
            return sink.write(body->data() + offset, n);
        });
}

Answer Gateway::Impl::route(const Logged& req, httplib::Response& res, bool& streaming) {
    const std::string workflow_prefix = "/workflow/" + options.project + "/";
    const std::string table_prefix = "/api/v1/" + options.project + "/";
    // The order matters: workflows (POST only) and tables come before registered routes, and the
    // event stream after them. A registered route can therefore take over the stream's path but
    // not a table's.
    if (req.method == "POST" && req.path.starts_with(workflow_prefix)) {
        return workflow(req, req.path.substr(workflow_prefix.size()));
    }
    if (req.path.starts_with(table_prefix)) return table_api(req, req.path.substr(table_prefix.size()));
    {
        RouteHandler handler;
        {
            std::lock_guard lock(mu);
            // There is no break, so of several routes that fit the one registered last is used,
            // whatever the lengths of their prefixes.
            for (auto& [method, prefix, h] : routes)
                if (method == req.method && req.path.starts_with(prefix)) handler = h;
        }
        // Called when `mu` is free again, so the handler may use gateway methods that take it.
        if (handler) return handler(req);
    }
    if (req.method == "GET" && req.path == "/events/tidepost-my-changes") {
        StreamCaller who;
        {
            std::lock_guard lock(mu);
            who = stream_caller;
        }
        std::optional<std::string> profile;
        if (who) {
            profile = who(req);
            if (!profile) return Answer::json({{"error", "SESSION_INVALID"}}, 401);
        }
        events(res, std::move(profile));
        streaming = true;
        return {};
    }
    return Answer::json({{"error", "NOT_FOUND"}, {"message", "no route " + req.method + " " + req.path}}, 404);
}

namespace {
std::optional<std::string> bearer(const Logged& req) {
    // The header's name is found in any case, but the word before the token must be written
    // exactly so. With its blank it is the 7 characters cut off below.
    auto auth = req.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
    return auth->substr(7);
}
}  // namespace

Answer Gateway::Impl::workflow(const Logged& req, const std::string& name) {
    WorkflowHandler handler;
    {
        std::lock_guard lock(mu);
        if (auto it = workflows.find(name); it != workflows.end()) handler = it->second;
    }
    if (!handler) return Answer::json({{"error", "WORKFLOW_NOT_FOUND"}, {"message", "workflow " + name}}, 404);
    Call call;
    call.name = name;
    call.body = json::parse(req.body, nullptr, false);
    // A body that is not JSON reaches the handler as null and is not refused here.
    if (call.body.is_discarded()) call.body = nullptr;
    // No token is demanded for a workflow, unlike for tables and server functions. It may be
    // absent, and the handler decides what that means.
    call.token = bearer(req);
    // Points at the request record in `dispatch`, so it is good only while the handler runs.
    call.request = &req;
    return handler(call);
}

Answer Gateway::Impl::table_api(const Logged& req, const std::string& rest) {
    if (rest.starts_with("rpc/")) {
        if (req.method != "POST") return db_error(405, "PGRST117", "server functions take POST");
        std::string name = rest.substr(4);
        RpcHandler handler;
        {
            std::lock_guard lock(mu);
            if (auto it = rpcs.find(name); it != rpcs.end()) handler = it->second;
        }
        // A missing function is reported before the token is looked at, so a call to one without a
        // token gets 404 and not 401.
        if (!handler) return db_error(404, "PGRST202", "Could not find the function public." + name);
        {
            std::lock_guard lock(mu);
            if (auto refused = refuse_token(req)) return *refused;
        }
        Call call;
        call.name = name;
        // An empty body stands for a call without arguments.
        call.body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
        if (call.body.is_discarded()) return db_error(400, "PGRST102", "Empty or invalid json");
        call.token = bearer(req);
        call.request = &req;
        return handler(call.body, call);
    }
    if (rest.empty() || rest.find('/') != std::string::npos) return db_error(404, "PGRST205", "no table " + rest);
    std::vector<WatchedRowChange> changes;
    Answer answer = table_request(req, rest, changes);
    report_row_changes(changes);  // after the tables are let go
    return answer;
}

// The first repeated unique key among `rows`, as "details|constraint name".
std::optional<std::string> Gateway::Impl::unique_clash(const std::string& table, const std::vector<json>& rows) const {
    // Both kinds of rule count keys over the whole list, which callers fill with the rows as they
    // would be after the write. A clash is thus found between two rows of one request as well as
    // with stored rows. Computed keys are tested first.
    if (auto k = unique_keys.find(table); k != unique_keys.end()) {
        for (const auto& [constraint, key_of] : k->second) {
            std::map<std::string, std::size_t> seen;
            for (const auto& row : rows) {
                auto key = key_of(row);
                if (key && ++seen[*key] > 1) return "Key (" + constraint + ")=(" + *key + ") already exists.|" + constraint;
            }
        }
    }
    auto u = uniques.find(table);
    if (u == uniques.end()) return std::nullopt;
    for (const auto& cols : u->second) {
        std::map<std::string, std::size_t> seen;
        for (const auto& row : rows) {
            std::string key;
            bool has_null = false;
            for (const auto& c : cols) {
                auto it = row.find(c);
                // A null or missing value in one of the columns exempts the row, as in PostgreSQL,
                // where nulls do not equal each other by default.
                if (it == row.end() || it->is_null()) { has_null = true; break; }
                // Values are joined as JSON text with a control character between them. JSON
                // escapes such characters inside strings, so ("a", "bc") and ("ab", "c") cannot
                // give the same key.
                key += it->dump() + "\x1f";
            }
            if (has_null) continue;
            if (++seen[key] > 1) {
                std::string names, values;
                for (std::size_t i = 0; i < cols.size(); ++i) {
                    if (i) { names += ", "; values += ", "; }
                    names += cols[i];
                    auto v = row.at(cols[i]);
                    values += v.is_string() ? v.get<std::string>() : v.dump();
                }
                // For columns a and b of table t holding 1 and x this gives "Key (a, b)=(1, x)
                // already exists.|t_a_b_key". `conflict` cuts it at the bar into the details and
                // the constraint's name.
                return "Key (" + names + ")=(" + values + ") already exists.|" + table + "_" + [&] {
                    std::string n;
                    for (const auto& c : cols) n += c + "_";
                    return n;
                }() + "key";
            }
        }
    }
    return std::nullopt;
}

std::optional<Answer> Gateway::Impl::refuse_token(const Logged& req) const {
    auto token = bearer(req);
    // Missing, unknown and expired tokens share the status and the code; only the message tells
    // them apart.
    if (!token) return db_error(401, "PGRST301", "No authorization token was found");
    auto it = tokens.find(*token);
    if (it == tokens.end()) return db_error(401, "PGRST301", "JWT is invalid");
    if (std::chrono::steady_clock::now() >= it->second) return db_error(401, "PGRST301", "JWT expired");
    return std::nullopt;
}

// Takes one table request from its parameters to its answer: syntax, token and row rule first,
// then, with `data` held, the column check and the operation. Changes for watchers are only
// collected in `changes`, as the lock is held until this returns.
Answer Gateway::Impl::table_request(const Logged& req, const std::string& table, std::vector<WatchedRowChange>& changes) {
    TableQuery q = read_query(req.params);
    if (!q.error.empty()) return db_error(400, "PGRST100", q.error);
    Prefer prefer = read_prefer(req.header("Prefer"));
    RowRule rule;
    {
        std::lock_guard lock(mu);
        if (auto refused = refuse_token(req)) return *refused;
        if (auto r = row_rules.find(table); r != row_rules.end()) rule = r->second;
    }
    // The rule is called once, with neither lock held; the test it gives is later applied to rows
    // with `data` held. An empty test lets every row through.
    const RowTest allowed = rule ? rule(req) : RowTest();
    const bool reading = req.method == "GET";
    // reads share the tables; a write holds them alone
    std::shared_lock<std::shared_mutex> read_lock(data, std::defer_lock);
    // Both locks are declared open because they must last to the end of the function, while which
    // one is needed is known only from the method.
    std::unique_lock<std::shared_mutex> write_lock(data, std::defer_lock);
    if (reading) read_lock.lock(); else write_lock.lock();

    auto declared_cols = declared.find(table);
    if (declared_cols == declared.end())
        return db_error(404, "PGRST205", "Could not find the table 'public." + table + "' in the schema cache");
    const ColumnTypes& cols = declared_cols->second;
    if (auto misfit = check_query(table, cols, q)) return *misfit;
    if (views.contains(table) && !reading) return db_error(405, "PGRST117", table + " is a view");
    // A row the rule hides is treated as if it were not there: a patch or delete aimed at it
    // leaves it alone and reports no error.
    auto selected = [&](const json& row) {
        if (allowed && !allowed(row)) return false;
        return std::all_of(q.filters.begin(), q.filters.end(), [&](const Filter& f) { return matches(row, f); });
    };

    if (reading) {
        std::shared_ptr<const std::vector<json>> keep;
        // Points into the stored rows or into the list that `keep` holds, so the answer's text has
        // to be made before either is let go.
        std::vector<const json*> found;
        for (const auto& r : current(table, keep))
            if (selected(r)) found.push_back(&r);
        if (q.order) order_rows(found, *q.order);
        // Taken before offset and limit cut the list, since Content-Range tells the number of all
        // rows that matched.
        const std::size_t total = found.size();
        std::size_t from = std::min(q.offset, total);
        std::size_t to = q.limit ? std::min(total, from + *q.limit) : total;
        Answer a = Answer::text(picked_text(found, from, to, picked_columns(q.select)), 200, "application/json");
        std::string total_text = prefer.count_exact ? std::to_string(total) : "*";
        a.headers.emplace_back("Content-Range", to > from ? std::to_string(from) + "-" + std::to_string(to - 1) + "/" + total_text
                                                          : "*/" + total_text);
        return a;
    }

    // Makes the table's entry when this is the first write to it.
    auto& rows = tables[table];
    auto conflict = [&](const std::string& clash) {
        auto bar = clash.find('|');
        return Answer::json({{"code", "23505"},
                             {"details", clash.substr(0, bar)},
                             {"hint", nullptr},
                             {"message", "duplicate key value violates unique constraint \"" + clash.substr(bar + 1) + "\""}},
                            409);
    };
    // Gives the written rows only if the request asked for them. An insert answers 201 either way,
    // a patch or delete 200 with rows and 204 without.
    auto represent = [&](const std::vector<json>& written, int status_full, int status_minimal) {
        if (!prefer.representation) return Answer::empty(status_minimal);
        std::vector<const json*> rows;
        for (const auto& r : written) rows.push_back(&r);
        return Answer::text(picked_text(rows, 0, rows.size(), picked_columns(q.select)), status_full, "application/json");
    };

    if (req.method == "POST") {
        auto body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !(body.is_object() || body.is_array())) {
            return db_error(400, "PGRST102", "Empty or invalid json");
        }
        // A single object is treated as a list of one. Every refusal below returns before `rows`
        // is replaced, so a batch goes in whole or not at all.
        std::vector<json> incoming = body.is_array() ? body.get<std::vector<json>>() : std::vector<json>{body};
        for (auto& r : incoming) {
            if (!r.is_object()) return db_error(400, "PGRST102", "rows must be objects");
            if (auto misfit = fit_row(table, cols, r)) return *misfit;
            if (!r.contains("id")) {
                // An integer id column counts up, as a serial key does.
                auto id_col = cols.find("id");
                if (id_col != cols.end() && id_col->second == ColType::Int) {
                    // Stored rows and the batch itself both count. With ids 1 and 4 stored and a
                    // batch of id 9 and then two rows without one, those get 10 and 11, as the
                    // first new id is already in `incoming` when the second is made.
                    std::int64_t next = 0;
                    for (const auto& have : rows)
                        if (auto n = have.find("id"); n != have.end() && n->is_number_integer())
                            next = std::max(next, n->get<std::int64_t>());
                    for (const auto& have : incoming)
                        if (auto n = have.find("id"); n != have.end() && n->is_number_integer())
                            next = std::max(next, n->get<std::int64_t>());
                    r["id"] = next + 1;
                } else {
                    r["id"] = core::util::new_id();
                }
            }
            if (auto d = insert_defaults.find(table); d != insert_defaults.end())
                for (auto& [k, v] : d->second.items()) {
                    // A column sent as null counts as given, so the default does not replace it.
                    if (r.contains(k)) continue;
                    auto c = cols.find(k);
                    // "now()" is read as the clock only for a timestamp column; for other columns
                    // the text is stored as it stands.
                    const bool clock = v == "now()" && c != cols.end() && c->second == ColType::Timestamp;
                    r[k] = clock ? json(now_iso()) : v;
                }
            // a creation time the row does not give is the server's clock (the column's default)
            if (auto c = cols.find("created_at"); c != cols.end() && c->second == ColType::Timestamp && !r.contains("created_at"))
                r["created_at"] = now_iso();
            // Runs once the id, the defaults and the creation time are filled in, so a trigger
            // sees the complete row.
            if (auto t = before_insert_triggers.find(table); t != before_insert_triggers.end())
                for (const auto& trigger : t->second) trigger(r);
        }
        // Tested after the triggers, on the rows as they would be stored.
        if (allowed)
            for (const auto& r : incoming)
                if (!allowed(r))
                    return db_error(403, "42501", "new row violates row-level security policy for table \"" + table + "\"");
        // The write is tried on a copy, which replaces the table only if no unique key repeats.
        auto after = rows;
        after.insert(after.end(), incoming.begin(), incoming.end());
        if (auto clash = unique_clash(table, after)) return conflict(*clash);
        rows = std::move(after);
        changed(table);
        for (const auto& r : incoming) note(changes, table, "INSERT", r);
        return represent(incoming, 201, 201);
    }
    if (req.method == "PATCH") {
        auto body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return db_error(400, "PGRST102", "Empty or invalid json");
        if (auto misfit = fit_row(table, cols, body)) return *misfit;
        auto after = rows;
        std::vector<json> written, before;
        // Rows are selected by their old values. `before` and `written` grow together, so one
        // index means the same row in both further down.
        for (auto& r : after) {
            if (!selected(r)) continue;
            before.push_back(r);
            for (auto& [k, v] : body.items()) r[k] = v;
            // The rule has to hold for the new values too, so a patch cannot turn a row into one
            // the caller may not have. Returning here leaves the table as it was, since only the
            // copy has changed.
            if (allowed && !allowed(r))
                return db_error(403, "42501", "new row violates row-level security policy for table \"" + table + "\"");
            if (auto b = before_update_triggers.find(table); b != before_update_triggers.end())
                for (const auto& trigger : b->second) trigger(before.back(), r);
            written.push_back(r);
        }
        if (auto clash = unique_clash(table, after)) return conflict(*clash);
        rows = std::move(after);
        changed(table);
        for (const auto& r : written) note(changes, table, "UPDATE", r);
        if (auto t = update_triggers.find(table); t != update_triggers.end() && !written.empty()) {
            // rows a trigger adds to a watched table (the notice a server job
            // sends, say) are heard as inserts; what it changes is not
            std::map<std::string, std::size_t> had;
            for (const auto& [name, rs] : tables)
                if (watched(name)) had[name] = rs.size();
            // The new rows are already stored at this point, so a trigger that looks into the
            // tables finds them there.
            for (std::size_t i = 0; i < written.size(); ++i)
                for (const auto& trigger : t->second) trigger(before[i], written[i], tables);
            // Only lengths are compared: rows beyond the old count are taken as the new ones,
            // which holds for rows added at the end. A table that did not exist before counts from
            // 0.
            for (const auto& [name, rs] : tables)
                if (watched(name))
                    for (std::size_t i = had.contains(name) ? had[name] : 0; i < rs.size(); ++i) note(changes, name, "INSERT", rs[i]);
            changed_all();
        }
        return represent(written, 200, 204);
    }
    if (req.method == "DELETE") {
        std::vector<json> removed, kept;
        // Parts the rows into two lists in one pass and keeps their order. `selected` reads a row
        // before it is moved from.
        for (auto& r : rows) (selected(r) ? removed : kept).push_back(std::move(r));
        rows = std::move(kept);
        changed(table);
        if (auto t = delete_triggers.find(table); t != delete_triggers.end() && !removed.empty()) {
            // Nothing is noted for the watchers on this path, neither the removed rows nor rows
            // that a trigger adds.
            for (const auto& r : removed)
                for (const auto& trigger : t->second) trigger(r, tables);
            changed_all();
        }
        return represent(removed, 200, 204);
    }
    return db_error(405, "PGRST117", "method " + req.method);
}

// Sets the stream up and returns; httplib then calls the provider again and again until the
// response is done or fails, and the last function at the end. The stream is listed first, so an
// event pushed from then on is queued for it even if nothing has been sent yet.
void Gateway::Impl::events(httplib::Response& res, std::optional<std::string> profile) {
    auto stream = std::make_shared<Stream>();
    stream->profile = std::move(profile);
    {
        std::lock_guard lock(mu);
        streams.push_back(stream);
    }
    cv.notify_all();
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t, httplib::DataSink& sink) {
            std::deque<std::string> out;
            bool closed = false;
            {
                std::unique_lock lock(mu);
                // The wait ends after 200 ms even without news, so that the writable test below
                // gets to notice a client that has gone.
                cv.wait_for(lock, std::chrono::milliseconds(200),
                            [&] { return !stream->queue.empty() || stream->closed || stopping; });
                // The whole queue is taken at once and sent without the lock, so a slow client
                // does not hold up other requests.
                out.swap(stream->queue);
                closed = stream->closed || stopping;
            }
            for (const auto& text : out) {
                if (!sink.write(text.data(), text.size())) return false;
            }
            if (closed) {
                // Ends the chunked response in the regular way, whereas returning false breaks it
                // off.
                sink.done();
                return true;
            }
            return sink.is_writable();
        },
        [this, stream](bool) {
            std::lock_guard lock(mu);
            stream->closed = true;
            // Taken off the list so that later events are not queued for a stream nobody reads.
            std::erase(streams, stream);
        });
}

}  // namespace tidepost::testsupport
