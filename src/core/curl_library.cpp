#include "core/curl_library.hpp"

#include <cstdarg>
#include <expected>

// The system headers libcurl's include first, so that only libcurl's own
// names fall under the pragma below.
#include <limits.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>

// The definitions below take the names the headers declare; the pragma keeps
// them inside the program, so a module loaded later, or libcurl itself,
// never binds to them in place of the library's own.
#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include "core/logging.hpp"
#include "core/shared_library.hpp"

namespace tidepost::core::curl_library {
namespace {

// One pointer per function the program calls, found by name.
struct Table {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_send) easy_send = nullptr;
    decltype(&::curl_easy_reset) easy_reset = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_free) free = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) url_set = nullptr;
    decltype(&::curl_url_get) url_get = nullptr;
    decltype(&::curl_url_cleanup) url_cleanup = nullptr;
    decltype(&::curl_url_strerror) url_strerror = nullptr;
};

std::expected<Table, std::string> open_table() {
    auto lib = shared_library::Library::open(kSoname);
    if (!lib) return std::unexpected(std::move(lib.error()));
    Table t;
    lib->find(t.global_init, "curl_global_init");
    lib->find(t.easy_init, "curl_easy_init");
    lib->find(t.easy_setopt, "curl_easy_setopt");
    lib->find(t.easy_perform, "curl_easy_perform");
    lib->find(t.easy_getinfo, "curl_easy_getinfo");
    lib->find(t.easy_send, "curl_easy_send");
    lib->find(t.easy_reset, "curl_easy_reset");
    lib->find(t.easy_cleanup, "curl_easy_cleanup");
    lib->find(t.easy_strerror, "curl_easy_strerror");
    lib->find(t.free, "curl_free");
    lib->find(t.slist_append, "curl_slist_append");
    lib->find(t.slist_free_all, "curl_slist_free_all");
    lib->find(t.url, "curl_url");
    lib->find(t.url_set, "curl_url_set");
    lib->find(t.url_get, "curl_url_get");
    lib->find(t.url_cleanup, "curl_url_cleanup");
    lib->find(t.url_strerror, "curl_url_strerror");
    if (!lib->missing().empty()) return std::unexpected(lib->missing_text());
    return t;
}

struct Loaded {
    Table table;
    std::string problem;  // empty once open
};

// Opened once, on the first call from any thread; never closed.
const Loaded& loaded() {
    static const Loaded* l = [] {
        auto* out = new Loaded;
        if (auto t = open_table()) {
            out->table = *t;
            // before any handle exists, as the library asks
            if (CURLcode rc = out->table.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
                out->problem = std::string("HTTP 库初始化失败：") + out->table.easy_strerror(rc);
        } else {
            out->problem = std::move(t.error());
        }
        if (!out->problem.empty()) logging::write("[NET] {}", out->problem);
        return out;
    }();
    return *l;
}

// The table, or null when the library is not usable.
const Table* table() {
    const Loaded& l = loaded();
    return l.problem.empty() ? &l.table : nullptr;
}

const char* problem_text() { return loaded().problem.c_str(); }

}  // namespace

std::optional<std::string> problem() {
    const Loaded& l = loaded();
    if (l.problem.empty()) return std::nullopt;
    return l.problem;
}

}  // namespace tidepost::core::curl_library

using tidepost::core::curl_library::problem_text;
using tidepost::core::curl_library::table;

extern "C" {

CURL* curl_easy_init(void) {
    auto* t = table();
    return t ? t->easy_init() : nullptr;
}

// The third argument's type follows from the option's number, as in the
// library: a long, an object pointer, a function pointer, a curl_off_t, or a
// blob pointer.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    auto* t = table();
    if (!t) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = t->easy_setopt(curl, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = t->easy_setopt(curl, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = t->easy_setopt(curl, option, va_arg(ap, void (*)(void)));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = t->easy_setopt(curl, option, va_arg(ap, curl_off_t));
    } else {
        rc = t->easy_setopt(curl, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    auto* t = table();
    if (!t) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return t->easy_getinfo(curl, info, out);
}

CURLcode curl_easy_perform(CURL* curl) {
    auto* t = table();
    return t ? t->easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_send(CURL* curl, const void* buffer, size_t length, size_t* sent) {
    auto* t = table();
    return t ? t->easy_send(curl, buffer, length, sent) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* curl) {
    if (auto* t = table()) t->easy_reset(curl);
}

void curl_easy_cleanup(CURL* curl) {
    if (auto* t = table()) t->easy_cleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
    auto* t = table();
    return t ? t->easy_strerror(code) : problem_text();
}

void curl_free(void* p) {
    if (auto* t = table()) t->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    auto* t = table();
    return t ? t->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (auto* t = table()) t->slist_free_all(list);
}

CURLU* curl_url(void) {
    auto* t = table();
    return t ? t->url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
    auto* t = table();
    return t ? t->url_set(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
    auto* t = table();
    return t ? t->url_get(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
    if (auto* t = table()) t->url_cleanup(url);
}

const char* curl_url_strerror(CURLUcode code) {
    auto* t = table();
    return t ? t->url_strerror(code) : problem_text();
}

}  // extern "C"
