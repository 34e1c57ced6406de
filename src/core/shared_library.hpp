// Opening a shared library while the program runs, and finding its
// functions by name. Libraries the program needs only for some of its work
// (the HTTP client, the keychain, the MIME parser) are opened at their first
// use instead of at every start; each is opened once and stays open for the
// life of the process.
#pragma once

#include <expected>
#include <string>

namespace tidepost::core::shared_library {

class Library {
public:
    // Opens `soname` with every symbol bound at once; the error names the
    // file and says why, in the program's words.
    static std::expected<Library, std::string> open(const char* soname);

    // Points `slot` at the function `name`, or at nothing (and notes the
    // name) when the library has none.
    template <typename F>
    void find(F& slot, const char* name) {
        slot = reinterpret_cast<F>(symbol(name));
    }

    // Every name looked for and not found, "、"-separated; empty when all
    // were there.
    const std::string& missing() const { return missing_; }

    // "<soname> 缺少函数：…" for what `missing()` lists.
    std::string missing_text() const;

private:
    Library(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
    void* symbol(const char* name);

    void* handle_;
    std::string soname_;
    std::string missing_;
};

}  // namespace tidepost::core::shared_library
