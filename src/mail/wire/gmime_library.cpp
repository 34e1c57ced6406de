/*
 * Loads GMime at run time and supplies, under GMime's own names, the functions the rest of the
 * program calls, so callers use the ordinary headers without the program being linked to the
 * library. A call enters one of the `extern "C"` functions at the end, which asks `table()` for
 * the shared set of pointers and passes its arguments on through the pointer of the same name. The
 * first such call opens the library and looks up every name; later ones reuse the result. If the
 * library or one name is absent, the program logs why and aborts, so the forwarders never test a
 * pointer.
 */
#include "mail/wire/gmime_library.hpp"

#include "core/logging.hpp"
#include "core/shared_library.hpp"

#include <cstdlib>

// What GMime's headers include first, so that only GMime's own names fall
// under the pragma below.
#include <errno.h>
#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>
#include <glib/gprintf.h>
#include <iconv.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

// The definitions below take the names the headers declare; the pragma keeps
// them inside the program, so a module loaded later, or GMime itself, never
// binds to them in place of the library's own.
#pragma GCC visibility push(hidden)
#include <gmime/gmime.h>
#pragma GCC visibility pop

namespace tidepost::mail::wire::gmime_library {
namespace {

// One pointer per function the parser calls, found by name.
struct Table {
    // The type of each pointer is taken from the header's declaration, so it follows the installed
    // headers without being written out here. The leading `::` is needed because the field has the
    // same name as the function; without it the name could mean the field itself. `decltype` does
    // not evaluate its operand, so these lines call nothing. A new GMime function needs three
    // additions: a field here, a lookup in `open_table` and a forwarder below.
    decltype(&::g_mime_content_disposition_get_disposition) g_mime_content_disposition_get_disposition = nullptr;
    decltype(&::g_mime_content_disposition_get_parameter) g_mime_content_disposition_get_parameter = nullptr;
    decltype(&::g_mime_content_disposition_parse) g_mime_content_disposition_parse = nullptr;
    decltype(&::g_mime_content_type_get_media_subtype) g_mime_content_type_get_media_subtype = nullptr;
    decltype(&::g_mime_content_type_get_media_type) g_mime_content_type_get_media_type = nullptr;
    decltype(&::g_mime_content_type_get_parameter) g_mime_content_type_get_parameter = nullptr;
    decltype(&::g_mime_content_type_is_type) g_mime_content_type_is_type = nullptr;
    decltype(&::g_mime_content_type_parse) g_mime_content_type_parse = nullptr;
    decltype(&::g_mime_data_wrapper_write_to_stream) g_mime_data_wrapper_write_to_stream = nullptr;
    decltype(&::g_mime_header_get_raw_value) g_mime_header_get_raw_value = nullptr;
    decltype(&::g_mime_header_list_get_header) g_mime_header_list_get_header = nullptr;
    decltype(&::g_mime_iconv_close) g_mime_iconv_close = nullptr;
    decltype(&::g_mime_iconv_open) g_mime_iconv_open = nullptr;
    decltype(&::g_mime_init) g_mime_init = nullptr;
    decltype(&::g_mime_message_get_date) g_mime_message_get_date = nullptr;
    decltype(&::g_mime_message_get_mime_part) g_mime_message_get_mime_part = nullptr;
    decltype(&::g_mime_message_part_get_message) g_mime_message_part_get_message = nullptr;
    // The `_get_type` functions are seldom written out by callers: GMime's cast and check macros
    // expand to them, as `GMIME_IS_MESSAGE_PART` does to this one. An entry that seems to have no
    // caller may therefore still be needed for the program to link.
    decltype(&::g_mime_message_part_get_type) g_mime_message_part_get_type = nullptr;
    decltype(&::g_mime_multipart_get_count) g_mime_multipart_get_count = nullptr;
    decltype(&::g_mime_multipart_get_part) g_mime_multipart_get_part = nullptr;
    decltype(&::g_mime_multipart_get_type) g_mime_multipart_get_type = nullptr;
    decltype(&::g_mime_object_get_content_type) g_mime_object_get_content_type = nullptr;
    decltype(&::g_mime_object_get_content_type_parameter) g_mime_object_get_content_type_parameter = nullptr;
    decltype(&::g_mime_object_get_header_list) g_mime_object_get_header_list = nullptr;
    decltype(&::g_mime_object_get_type) g_mime_object_get_type = nullptr;
    decltype(&::g_mime_object_write_to_stream) g_mime_object_write_to_stream = nullptr;
    decltype(&::g_mime_parser_construct_message) g_mime_parser_construct_message = nullptr;
    decltype(&::g_mime_parser_new_with_stream) g_mime_parser_new_with_stream = nullptr;
    decltype(&::g_mime_parser_options_new) g_mime_parser_options_new = nullptr;
    decltype(&::g_mime_parser_options_set_address_compliance_mode) g_mime_parser_options_set_address_compliance_mode = nullptr;
    decltype(&::g_mime_parser_options_set_fallback_charsets) g_mime_parser_options_set_fallback_charsets = nullptr;
    decltype(&::g_mime_parser_options_set_parameter_compliance_mode) g_mime_parser_options_set_parameter_compliance_mode = nullptr;
    decltype(&::g_mime_parser_options_set_rfc2047_compliance_mode) g_mime_parser_options_set_rfc2047_compliance_mode = nullptr;
    decltype(&::g_mime_part_get_content) g_mime_part_get_content = nullptr;
    decltype(&::g_mime_part_get_type) g_mime_part_get_type = nullptr;
    decltype(&::g_mime_stream_mem_get_byte_array) g_mime_stream_mem_get_byte_array = nullptr;
    decltype(&::g_mime_stream_mem_get_type) g_mime_stream_mem_get_type = nullptr;
    decltype(&::g_mime_stream_mem_new) g_mime_stream_mem_new = nullptr;
    decltype(&::g_mime_stream_mem_new_with_buffer) g_mime_stream_mem_new_with_buffer = nullptr;
    decltype(&::g_mime_stream_null_get_type) g_mime_stream_null_get_type = nullptr;
    decltype(&::g_mime_stream_null_new) g_mime_stream_null_new = nullptr;
    decltype(&::g_mime_utils_header_decode_text) g_mime_utils_header_decode_text = nullptr;
    decltype(&::g_mime_utils_header_unfold) g_mime_utils_header_unfold = nullptr;
    decltype(&::internet_address_get_name) internet_address_get_name = nullptr;
    decltype(&::internet_address_group_get_members) internet_address_group_get_members = nullptr;
    decltype(&::internet_address_group_get_type) internet_address_group_get_type = nullptr;
    decltype(&::internet_address_list_get_address) internet_address_list_get_address = nullptr;
    decltype(&::internet_address_list_length) internet_address_list_length = nullptr;
    decltype(&::internet_address_list_parse) internet_address_list_parse = nullptr;
    decltype(&::internet_address_mailbox_get_addr) internet_address_mailbox_get_addr = nullptr;
    decltype(&::internet_address_mailbox_get_type) internet_address_mailbox_get_type = nullptr;
};

// Fills a table completely or does not return. The two ways to fail, a library that does not open
// and a library that lacks names, both end as text in `problem`, so one check below handles them.
// It runs inside the initialisation of the static in `table()`, so nothing called from here may
// use a GMime function: that would enter the same initialisation again, which C++ leaves
// undefined.
Table open_table() {
    auto lib = core::shared_library::Library::open(kSoname);
    std::string problem;
    // Every pointer starts as null. A field without a lookup below would stay null and would not
    // be reported either, since only names that were asked for can be found missing; the first
    // call through it would then crash.
    Table t;
    if (lib) {
        // The string decides which function is found, while the field only gives the type it is
        // called with. The compiler cannot compare the two, so field and string must be kept equal
        // by hand.
        lib->find(t.g_mime_content_disposition_get_disposition, "g_mime_content_disposition_get_disposition");
        lib->find(t.g_mime_content_disposition_get_parameter, "g_mime_content_disposition_get_parameter");
        lib->find(t.g_mime_content_disposition_parse, "g_mime_content_disposition_parse");
        // This lookup and the next show why the spelling matters: both functions take a
        // `GMimeContentType*` and return `const char*`, so with the two strings exchanged the code
        // would still compile, and "text/html" would be read as type "html" and subtype "text".
        lib->find(t.g_mime_content_type_get_media_subtype, "g_mime_content_type_get_media_subtype");
        lib->find(t.g_mime_content_type_get_media_type, "g_mime_content_type_get_media_type");
        lib->find(t.g_mime_content_type_get_parameter, "g_mime_content_type_get_parameter");
        lib->find(t.g_mime_content_type_is_type, "g_mime_content_type_is_type");
        lib->find(t.g_mime_content_type_parse, "g_mime_content_type_parse");
        lib->find(t.g_mime_data_wrapper_write_to_stream, "g_mime_data_wrapper_write_to_stream");
        lib->find(t.g_mime_header_get_raw_value, "g_mime_header_get_raw_value");
        lib->find(t.g_mime_header_list_get_header, "g_mime_header_list_get_header");
        lib->find(t.g_mime_iconv_close, "g_mime_iconv_close");
        lib->find(t.g_mime_iconv_open, "g_mime_iconv_open");
        lib->find(t.g_mime_init, "g_mime_init");
        lib->find(t.g_mime_message_get_date, "g_mime_message_get_date");
        lib->find(t.g_mime_message_get_mime_part, "g_mime_message_get_mime_part");
        lib->find(t.g_mime_message_part_get_message, "g_mime_message_part_get_message");
        lib->find(t.g_mime_message_part_get_type, "g_mime_message_part_get_type");
        lib->find(t.g_mime_multipart_get_count, "g_mime_multipart_get_count");
        lib->find(t.g_mime_multipart_get_part, "g_mime_multipart_get_part");
        lib->find(t.g_mime_multipart_get_type, "g_mime_multipart_get_type");
        lib->find(t.g_mime_object_get_content_type, "g_mime_object_get_content_type");
        lib->find(t.g_mime_object_get_content_type_parameter, "g_mime_object_get_content_type_parameter");
        lib->find(t.g_mime_object_get_header_list, "g_mime_object_get_header_list");
        lib->find(t.g_mime_object_get_type, "g_mime_object_get_type");
        lib->find(t.g_mime_object_write_to_stream, "g_mime_object_write_to_stream");
        lib->find(t.g_mime_parser_construct_message, "g_mime_parser_construct_message");
        lib->find(t.g_mime_parser_new_with_stream, "g_mime_parser_new_with_stream");
        lib->find(t.g_mime_parser_options_new, "g_mime_parser_options_new");
        lib->find(t.g_mime_parser_options_set_address_compliance_mode, "g_mime_parser_options_set_address_compliance_mode");
        lib->find(t.g_mime_parser_options_set_fallback_charsets, "g_mime_parser_options_set_fallback_charsets");
        lib->find(t.g_mime_parser_options_set_parameter_compliance_mode, "g_mime_parser_options_set_parameter_compliance_mode");
        lib->find(t.g_mime_parser_options_set_rfc2047_compliance_mode, "g_mime_parser_options_set_rfc2047_compliance_mode");
        lib->find(t.g_mime_part_get_content, "g_mime_part_get_content");
        lib->find(t.g_mime_part_get_type, "g_mime_part_get_type");
        lib->find(t.g_mime_stream_mem_get_byte_array, "g_mime_stream_mem_get_byte_array");
        lib->find(t.g_mime_stream_mem_get_type, "g_mime_stream_mem_get_type");
        lib->find(t.g_mime_stream_mem_new, "g_mime_stream_mem_new");
        lib->find(t.g_mime_stream_mem_new_with_buffer, "g_mime_stream_mem_new_with_buffer");
        lib->find(t.g_mime_stream_null_get_type, "g_mime_stream_null_get_type");
        lib->find(t.g_mime_stream_null_new, "g_mime_stream_null_new");
        lib->find(t.g_mime_utils_header_decode_text, "g_mime_utils_header_decode_text");
        lib->find(t.g_mime_utils_header_unfold, "g_mime_utils_header_unfold");
        lib->find(t.internet_address_get_name, "internet_address_get_name");
        lib->find(t.internet_address_group_get_members, "internet_address_group_get_members");
        lib->find(t.internet_address_group_get_type, "internet_address_group_get_type");
        lib->find(t.internet_address_list_get_address, "internet_address_list_get_address");
        lib->find(t.internet_address_list_length, "internet_address_list_length");
        lib->find(t.internet_address_list_parse, "internet_address_list_parse");
        lib->find(t.internet_address_mailbox_get_addr, "internet_address_mailbox_get_addr");
        lib->find(t.internet_address_mailbox_get_type, "internet_address_mailbox_get_type");
        // Asked once, after the last lookup, so that a library lacking several names is reported
        // with all of them in view and not just the first. A single missing name is enough to stop
        // the program, even if the function would rarely be called.
        if (!lib->missing().empty()) problem = lib->missing_text();
    } else {
        // Without a library no lookup was tried, so the reason is the error from opening it.
        problem = std::move(lib.error());
    }
    if (!problem.empty()) {
        // Written before the abort because `std::abort` unwinds nothing and runs no exit handlers;
        // no later code could report the reason.
        core::logging::write("[MAIL] 邮件解析库不可用，程序停止：{}", problem);
        // Stopping here is what lets the forwarders call without a check. They have GMime's fixed
        // signatures, and several, such as the `void` setters, have no return value that could
        // tell a caller the library is absent.
        std::abort();
    }
    // The table is returned by value and holds only plain addresses. They are good only while the
    // library stays loaded, so it must not be unloaded while the program can still call GMime.
    return t;
}

// Opened once, on the first call from any thread; never closed.
const Table& table() {
    // C++ runs this initialiser once even when several threads arrive together; the others wait
    // until the table is complete. After that the table is constant, so reading it needs no lock.
    static const Table t = open_table();
    return t;
}

}  // namespace

}  // namespace tidepost::mail::wire::gmime_library

using tidepost::mail::wire::gmime_library::table;

extern "C" {

// The member access selects the pointer in the table and not this function, so the call goes to
// the library and does not recurse. The same holds for each forwarder below. Arguments and results
// pass through unchanged, null included, so GMime's own rules on null and ownership apply to the
// caller.
const char* g_mime_content_disposition_get_disposition(GMimeContentDisposition* disposition) {
    return table().g_mime_content_disposition_get_disposition(disposition);
}

const char* g_mime_content_disposition_get_parameter(GMimeContentDisposition* disposition, const char* name) {
    return table().g_mime_content_disposition_get_parameter(disposition, name);
}

// The definition must match the header exactly: with C linkage a different parameter list is a
// compile error and not an overload, so a changed GMime signature is noticed when building.
GMimeContentDisposition* g_mime_content_disposition_parse(GMimeParserOptions* options, const char* str) {
    return table().g_mime_content_disposition_parse(options, str);
}

const char* g_mime_content_type_get_media_subtype(GMimeContentType* content_type) {
    return table().g_mime_content_type_get_media_subtype(content_type);
}

const char* g_mime_content_type_get_media_type(GMimeContentType* content_type) {
    return table().g_mime_content_type_get_media_type(content_type);
}

const char* g_mime_content_type_get_parameter(GMimeContentType* content_type, const char* name) {
    return table().g_mime_content_type_get_parameter(content_type, name);
}

gboolean g_mime_content_type_is_type(GMimeContentType* content_type, const char* type, const char* subtype) {
    return table().g_mime_content_type_is_type(content_type, type, subtype);
}

GMimeContentType* g_mime_content_type_parse(GMimeParserOptions* options, const char* str) {
    return table().g_mime_content_type_parse(options, str);
}

ssize_t g_mime_data_wrapper_write_to_stream(GMimeDataWrapper* wrapper, GMimeStream* stream) {
    return table().g_mime_data_wrapper_write_to_stream(wrapper, stream);
}

const char* g_mime_header_get_raw_value(GMimeHeader* header) {
    return table().g_mime_header_get_raw_value(header);
}

GMimeHeader* g_mime_header_list_get_header(GMimeHeaderList* headers, const char* name) {
    return table().g_mime_header_list_get_header(headers, name);
}

// Takes handles made by `g_mime_iconv_open`; as both go through the table, the library that opened
// a handle also closes it.
int g_mime_iconv_close(iconv_t cd) {
    return table().g_mime_iconv_close(cd);
}

iconv_t g_mime_iconv_open(const char* to, const char* from) {
    return table().g_mime_iconv_open(to, from);
}

// GMime has to be initialised before its other functions are used, so this is normally the call
// that loads the library, and a missing library then shows at that point.
void g_mime_init(void) {
    table().g_mime_init();
}

GDateTime* g_mime_message_get_date(GMimeMessage* message) {
    return table().g_mime_message_get_date(message);
}

GMimeObject* g_mime_message_get_mime_part(GMimeMessage* message) {
    return table().g_mime_message_get_mime_part(message);
}

GMimeMessage* g_mime_message_part_get_message(GMimeMessagePart* part) {
    return table().g_mime_message_part_get_message(part);
}

// The answer has to come from the loaded library: GObject gives out type ids at run time, and the
// check macros compare them with the ids carried by the objects that library created.
GType g_mime_message_part_get_type(void) {
    return table().g_mime_message_part_get_type();
}

int g_mime_multipart_get_count(GMimeMultipart* multipart) {
    return table().g_mime_multipart_get_count(multipart);
}

GMimeObject* g_mime_multipart_get_part(GMimeMultipart* multipart, int index) {
    return table().g_mime_multipart_get_part(multipart, index);
}

GType g_mime_multipart_get_type(void) {
    return table().g_mime_multipart_get_type();
}

GMimeContentType* g_mime_object_get_content_type(GMimeObject* object) {
    return table().g_mime_object_get_content_type(object);
}

const char* g_mime_object_get_content_type_parameter(GMimeObject* object, const char* name) {
    return table().g_mime_object_get_content_type_parameter(object, name);
}

GMimeHeaderList* g_mime_object_get_header_list(GMimeObject* object) {
    return table().g_mime_object_get_header_list(object);
}

GType g_mime_object_get_type(void) {
    return table().g_mime_object_get_type();
}

ssize_t g_mime_object_write_to_stream(GMimeObject* object, GMimeFormatOptions* options, GMimeStream* stream) {
    return table().g_mime_object_write_to_stream(object, options, stream);
}

GMimeMessage* g_mime_parser_construct_message(GMimeParser* parser, GMimeParserOptions* options) {
    return table().g_mime_parser_construct_message(parser, options);
}

GMimeParser* g_mime_parser_new_with_stream(GMimeStream* stream) {
    return table().g_mime_parser_new_with_stream(stream);
}

GMimeParserOptions* g_mime_parser_options_new(void) {
    return table().g_mime_parser_options_new();
}

void g_mime_parser_options_set_address_compliance_mode(GMimeParserOptions* options, GMimeRfcComplianceMode mode) {
    table().g_mime_parser_options_set_address_compliance_mode(options, mode);
}

// `charsets` is an array that ends with a null pointer; no length is passed.
void g_mime_parser_options_set_fallback_charsets(GMimeParserOptions* options, const char** charsets) {
    table().g_mime_parser_options_set_fallback_charsets(options, charsets);
}

void g_mime_parser_options_set_parameter_compliance_mode(GMimeParserOptions* options, GMimeRfcComplianceMode mode) {
    table().g_mime_parser_options_set_parameter_compliance_mode(options, mode);
}

void g_mime_parser_options_set_rfc2047_compliance_mode(GMimeParserOptions* options, GMimeRfcComplianceMode mode) {
    table().g_mime_parser_options_set_rfc2047_compliance_mode(options, mode);
}

GMimeDataWrapper* g_mime_part_get_content(GMimePart* mime_part) {
    return table().g_mime_part_get_content(mime_part);
}

GType g_mime_part_get_type(void) {
    return table().g_mime_part_get_type();
}

// The array still belongs to the stream, so its bytes must be used or copied before the stream is
// released.
GByteArray* g_mime_stream_mem_get_byte_array(GMimeStreamMem* mem) {
    return table().g_mime_stream_mem_get_byte_array(mem);
}

GType g_mime_stream_mem_get_type(void) {
    return table().g_mime_stream_mem_get_type();
}

GMimeStream* g_mime_stream_mem_new(void) {
    return table().g_mime_stream_mem_new();
}

// `len` counts bytes, so the buffer may contain NUL and needs no terminator.
GMimeStream* g_mime_stream_mem_new_with_buffer(const char* buffer, size_t len) {
    return table().g_mime_stream_mem_new_with_buffer(buffer, len);
}

GType g_mime_stream_null_get_type(void) {
    return table().g_mime_stream_null_get_type();
}

GMimeStream* g_mime_stream_null_new(void) {
    return table().g_mime_stream_null_new();
}

// The result is a new string the caller frees with `g_free`, unlike the `const char*` results
// above, which belong to the object asked.
char* g_mime_utils_header_decode_text(GMimeParserOptions* options, const char* text) {
    return table().g_mime_utils_header_decode_text(options, text);
}

char* g_mime_utils_header_unfold(const char* value) {
    return table().g_mime_utils_header_unfold(value);
}

const char* internet_address_get_name(InternetAddress* ia) {
    return table().internet_address_get_name(ia);
}

InternetAddressList* internet_address_group_get_members(InternetAddressGroup* group) {
    return table().internet_address_group_get_members(group);
}

GType internet_address_group_get_type(void) {
    return table().internet_address_group_get_type();
}

// `index` runs from 0 to one less than `internet_address_list_length`.
InternetAddress* internet_address_list_get_address(InternetAddressList* list, int index) {
    return table().internet_address_list_get_address(list, index);
}

int internet_address_list_length(InternetAddressList* list) {
    return table().internet_address_list_length(list);
}

InternetAddressList* internet_address_list_parse(GMimeParserOptions* options, const char* str) {
    return table().internet_address_list_parse(options, str);
}

const char* internet_address_mailbox_get_addr(InternetAddressMailbox* mailbox) {
    return table().internet_address_mailbox_get_addr(mailbox);
}

// Tells a plain mailbox from a group, which the check macros must do before
// `internet_address_mailbox_get_addr` or `internet_address_group_get_members` is used on a list
// entry.
GType internet_address_mailbox_get_type(void) {
    return table().internet_address_mailbox_get_type();
}

}  // extern "C"
