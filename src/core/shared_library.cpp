/*
 * Loads a library and looks up its functions, gathering the names not found so that one message
 * can report them all.
 */
#include "core/shared_library.hpp"

#include <dlfcn.h>

namespace tidepost::core::shared_library {

std::expected<Library, std::string> Library::open(const char* soname) {
    // RTLD_LOCAL keeps these symbols from resolving references in libraries loaded later.
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return std::unexpected(std::string("无法载入 ") + soname + "：" + (why ? why : "未知原因"));
    }
    return Library(handle, soname);
}

void* Library::symbol(const char* name) {
    void* found = dlsym(handle_, name);
    if (!found) missing_ += missing_.empty() ? std::string(name) : std::string("、") + name;
    return found;
}

std::string Library::missing_text() const { return soname_ + " 缺少函数：" + missing_; }

}  // namespace tidepost::core::shared_library
