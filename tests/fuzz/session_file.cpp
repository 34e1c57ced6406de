// The session's stored sign-in (the file beside the program's data, or the
// text in the keychain): any content means signed in with four well-typed
// tokens or signed out, and a sign-in read back from what was written is
// the same sign-in.
#include "check.hpp"

#include "server/session.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using tidepost::fuzz::require;
namespace session = tidepost::server::session;

namespace {

const std::filesystem::path& file() {
    static const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("tidepost-fuzz-session-" + std::to_string(::getpid()) + ".json");
    return p;
}

session::Clock fixed_clock() {
    return {[] { return std::int64_t{1'700'000'000}; }, [] { return std::chrono::steady_clock::time_point{}; }};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = tidepost::fuzz::text(data, size);
    if (auto tokens = session::Tokens::from_text(text)) {
        auto again = session::Tokens::from_text(tokens->to_text());
        require(again && *again == *tokens, "tokens written out read back the same");
    }
    {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    session::Session s("https://gw.example", session::Persistence::in_file(file()), fixed_clock());
    if (s.is_logged_in()) {
        require(s.current_email().has_value() && s.refresh_token().has_value(), "a sign-in has its email and token");
    }
    return 0;
}
