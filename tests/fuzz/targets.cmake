# The fuzz targets: one libFuzzer program per reader of outside input
# (tests/fuzz/<name>.cpp -> fuzz_<name>), built with clang-16 and libc++
# (GCC has no libFuzzer; Debian's libstdc++ is too old for clang's
# std::expected). scripts/fuzz configures this build directory.
#
# The program's code is compiled here once more with the sanitisers, into an
# archive, so each target takes only the objects its reader needs. Only C
# libraries and header-only C++ ones may join: a C++ library built against
# libstdc++ cannot link with libc++ code. So fmt is used header-only, and
# what no reader needs and clang-16's libc++ cannot build stays out: the
# time-zone library's users, GCC's libbacktrace, floating-point from_chars
# and std::jthread (the screening). The script kit's host reaches those
# through functions it is handed, which its targets fill with doubles; the
# JavaScript engine joins with AddressSanitizer only (its code is not ours
# to fix) and the probe bundle is embedded for the engine's target.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "TIDEPOST_FUZZ needs clang (scripts/fuzz sets clang++-16 with libc++)")
endif()

set(TIDEPOST_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# the placeholder page stands in for the front end: no npm run here
set(TIDEPOST_WEB_DIR ${CMAKE_SOURCE_DIR}/src/desktop/platform/placeholder)
file(GLOB_RECURSE TIDEPOST_WEB_DEPENDS CONFIGURE_DEPENDS ${TIDEPOST_WEB_DIR}/*)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded_web.cpp
  COMMAND tidepost_embed web ${TIDEPOST_WEB_DIR} ${CMAKE_BINARY_DIR}/generated/embedded_web.cpp
  DEPENDS tidepost_embed ${TIDEPOST_WEB_DEPENDS}
  VERBATIM)

file(GLOB_RECURSE TIDEPOST_FUZZ_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp)
# Only the folders the fuzzed readers live in and call into: compiling the
# rest with the sanitisers would cost the build for objects no target links.
# A reader that comes to need another folder's code adds it here.
list(FILTER TIDEPOST_FUZZ_CORE_SOURCES INCLUDE REGEX
  "^${CMAKE_SOURCE_DIR}/src/((core|api|config|diagnostics|server|mail/wire|attachments/read)/.*|account/shell|attachments/answers|desktop/(deep_link|main_window)|outgoing/(image_proxy|image_queue|own_listeners|address_input)|works/kit/(engine|call|host|bundle)|scenes/definition/[a-z_]+|guidance/content/[a-z_]+|labels/ai_map_keys|feedback/(context_data|proposal|turn|team_data|team_proposal|team_request))\\.cpp$")
# The PDF reader (poppler-cpp, a C++ library of GNU's runtime) stays out,
# with the reader mode that calls it; a stand-in answers in its place. The
# PDF target reaches the real one as the program does, through a reader
# process of the ordinary build (TIDEPOST_FUZZ_READER, set by scripts/fuzz).
list(FILTER TIDEPOST_FUZZ_CORE_SOURCES EXCLUDE REGEX
  "^${CMAKE_SOURCE_DIR}/src/(core/time_zone|core/page_number|diagnostics/crash|attachments/read/(pdf|reader_process))\\.cpp$")
list(APPEND TIDEPOST_FUZZ_CORE_SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/no_pdf/pdf_absent.cpp)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded_probe.cpp
  COMMAND tidepost_embed bytes ${CMAKE_BINARY_DIR}/generated/embedded_probe.cpp
    --namespace tidepost::fuzz::generated kProbe=${TIDEPOST_KIT_OUT}/probe.js
  DEPENDS tidepost_embed ${TIDEPOST_KIT_OUT}/probe.js
  VERBATIM)
add_library(tidepost_fuzz_core STATIC ${TIDEPOST_FUZZ_CORE_SOURCES}
  ${CMAKE_BINARY_DIR}/generated/embedded_web.cpp ${CMAKE_BINARY_DIR}/generated/embedded_icons.cpp
  ${CMAKE_BINARY_DIR}/generated/embedded_kit.cpp ${CMAKE_BINARY_DIR}/generated/embedded_probe.cpp
  ${CMAKE_BINARY_DIR}/generated/updater_key.cpp ${CMAKE_BINARY_DIR}/generated/program_version.cpp)
tidepost_kit_sources(tidepost_fuzz_core)
target_compile_options(tidepost_quickjs PRIVATE -fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer)
target_include_directories(tidepost_fuzz_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_options(tidepost_fuzz_core PUBLIC -fsanitize=fuzzer-no-link ${TIDEPOST_FUZZ_SANITIZE})
target_compile_definitions(tidepost_fuzz_core PUBLIC FMT_HEADER_ONLY TIDEPOST_ARCH="${CMAKE_SYSTEM_PROCESSOR}")
# fmt's include folder without its compiled library
target_include_directories(tidepost_fuzz_core SYSTEM PUBLIC ${FMT_INCLUDE_DIRS})
target_link_libraries(tidepost_fuzz_core PUBLIC
  nlohmann_json::nlohmann_json PkgConfig::SQLITE PkgConfig::CURL PkgConfig::OPENSSL
  PkgConfig::PCRE2 PkgConfig::ICU PkgConfig::GMIME PkgConfig::GUMBO PkgConfig::BROTLI PkgConfig::ZLIB
  PkgConfig::LIBZIP PkgConfig::LIBXML2 PkgConfig::ZSTD PkgConfig::GSF Threads::Threads tidepost_quickjs)
target_include_directories(tidepost_fuzz_core SYSTEM PUBLIC ${HTTPLIB_INCLUDE_DIRS})
target_precompile_headers(tidepost_fuzz_core PRIVATE ${TIDEPOST_PCH_COMMON})

find_library(TIDEPOST_STDCXX_RUNTIME NAMES libstdc++.so.6 REQUIRED)
file(GLOB TIDEPOST_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
set(TIDEPOST_FUZZ_NAMES "")
foreach(src ${TIDEPOST_FUZZ_TARGETS})
  get_filename_component(name ${src} NAME_WE)
  add_executable(fuzz_${name} ${src})
  target_compile_options(fuzz_${name} PRIVATE -Wall -Wextra)
  target_link_libraries(fuzz_${name} PRIVATE tidepost_fuzz_core)
  # our code needs libc++; the fuzzer's own runtime is built on libstdc++
  # (its names live apart from libc++'s, so both link in)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${TIDEPOST_FUZZ_SANITIZE})
  target_link_libraries(fuzz_${name} PRIVATE c++ c++abi ${TIDEPOST_STDCXX_RUNTIME})
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  list(APPEND TIDEPOST_FUZZ_NAMES ${name})
endforeach()
list(JOIN TIDEPOST_FUZZ_NAMES "\n" TIDEPOST_FUZZ_LIST)
file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${TIDEPOST_FUZZ_LIST}\n")
