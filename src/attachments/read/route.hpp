// Which reader an attachment goes to, told by its file name and declared
// content type, and the clean-up of an extracted text (PDF text loses its
// page markers and extra blank lines; every text is trimmed).
#pragma once

#include <string>
#include <string_view>

namespace tidepost::attachments::read {

enum class Route { Pdf, Docx, Sheet, Mail, Text, None };

// The first of the thirteen rules that matches, in order: media type
// "application/pdf"; extension docx; pdf; media type containing
// "wordprocessingml"; extension xls; media type "application/vnd.ms-excel";
// extension xlsx or xlsm; media type containing "spreadsheetml"; extension
// eml; media type "message/rfc822"; media type "text/..."; a text extension
// (txt csv xml htm html json md); else none.
Route route(std::string_view file_name, std::string_view content_type);

// The lower-cased part after the name's last "." (the whole name without one).
std::string extension(std::string_view file_name);
// The content type up to its first ";", trimmed and lower-cased.
std::string media_type(std::string_view content_type);

// The two reader programs: one for documents (PDF, docx, the zipped
// workbooks), which loads no GLib, and one for attached mail and the old
// binary workbooks (xls), whose libraries (the mail parser, libgsf) bring
// GLib and gio with them. A reader starts for every file, and each library
// it loads is paid at every start.
enum class Reader { Documents, Mail };
// Attached mail, and workbooks that are compound files, go to the mail
// reader; everything else to the documents reader.
Reader reader_for(Route how, std::string_view content);
// The signature of a compound file (an xls workbook, an old Word file).
bool is_compound_file(std::string_view bytes);

// A PDF by media type, or by a name longer than 3 bytes ending ".pdf".
bool is_pdf(std::string_view file_name, std::string_view content_type);

// A line such as "-- 3 of 12 --": trimmed, at least 4 bytes, "--" at both
// ends, and between them exactly: digits, "of", digits.
bool is_page_marker(std::string_view line);
// The text without its page-marker lines.
std::string strip_pdf_page_markers(std::string_view text);

// The text as callers keep it: trimmed; a PDF's text also without form
// feeds, CR LF (and CRs before a line feed) and page markers, and with at
// most two line feeds in a row. Cleaning a cleaned text changes nothing.
std::string clean(std::string_view file_name, std::string_view content_type, std::string_view text);

}  // namespace tidepost::attachments::read
