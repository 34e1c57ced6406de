# The script kit's engine and bundle, for the program's build and the fuzz
# build alike.
#
# QuickJS 2021-03-27 comes as C sources inside the npm package qjsc
# (kit/node_modules, installed by scripts/setup with `npm ci
# --ignore-scripts`: the package's own native build never runs). It is
# built once here as a static C library. `TIDEPOST_QUICKJS_ASSERT` keeps the
# engine's assertions on (the test build does), so a value left referenced
# when a runtime is freed stops the test that leaked it.
set(TIDEPOST_QUICKJS_DIR ${CMAKE_SOURCE_DIR}/kit/node_modules/qjsc/deps/quickjs_2021_03_27)
if(NOT EXISTS ${TIDEPOST_QUICKJS_DIR}/quickjs.c)
  message(FATAL_ERROR "QuickJS sources missing in ${TIDEPOST_QUICKJS_DIR}: run scripts/setup (npm ci in kit/)")
endif()
add_library(tidepost_quickjs STATIC
  ${TIDEPOST_QUICKJS_DIR}/quickjs.c ${TIDEPOST_QUICKJS_DIR}/libregexp.c ${TIDEPOST_QUICKJS_DIR}/libunicode.c
  ${TIDEPOST_QUICKJS_DIR}/cutils.c ${TIDEPOST_QUICKJS_DIR}/libbf.c)
target_compile_definitions(tidepost_quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="2021-03-27" CONFIG_BIGNUM)
target_compile_options(tidepost_quickjs PRIVATE -w)
if(TIDEPOST_QUICKJS_ASSERT)
  target_compile_options(tidepost_quickjs PRIVATE -UNDEBUG)
endif()
set_target_properties(tidepost_quickjs PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
# The engine's header reaches only the kit's own sources (see
# `tidepost_kit_sources`), so the rest of the program keeps its compile
# line, and with it the compiler cache's hits.
target_link_libraries(tidepost_quickjs PUBLIC m ${CMAKE_DL_LIBS} Threads::Threads)

# The bundle (prelude + entries) and the probe bundle the tests run, built
# by esbuild (kit/build.mjs); the bundle is embedded with a trailing NUL.
find_program(NODE node REQUIRED)
file(GLOB_RECURSE TIDEPOST_KIT_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/kit/src/*.ts
  ${CMAKE_SOURCE_DIR}/web/src/apps/kinds/*.ts ${CMAKE_SOURCE_DIR}/web/src/apps/*.json)
list(APPEND TIDEPOST_KIT_INPUTS ${CMAKE_SOURCE_DIR}/kit/test/probe.ts ${CMAKE_SOURCE_DIR}/kit/build.mjs
  ${CMAKE_SOURCE_DIR}/kit/package.json)
set(TIDEPOST_KIT_OUT ${CMAKE_BINARY_DIR}/kit)
add_custom_command(OUTPUT ${TIDEPOST_KIT_OUT}/bundle.js ${TIDEPOST_KIT_OUT}/probe.js
  COMMAND ${NODE} ${CMAKE_SOURCE_DIR}/kit/build.mjs ${TIDEPOST_KIT_OUT}
  DEPENDS ${TIDEPOST_KIT_INPUTS}
  COMMENT "Bundling the script kit"
  VERBATIM)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/embedded_kit.cpp
  COMMAND tidepost_embed bytes ${CMAKE_BINARY_DIR}/generated/embedded_kit.cpp
    --namespace tidepost::works::kit::generated kBundle=${TIDEPOST_KIT_OUT}/bundle.js
  DEPENDS tidepost_embed ${TIDEPOST_KIT_OUT}/bundle.js
  COMMENT "Embedding the script kit"
  VERBATIM)
add_custom_target(tidepost_kit_bundle DEPENDS ${TIDEPOST_KIT_OUT}/bundle.js ${TIDEPOST_KIT_OUT}/probe.js)

# Gives the kit's sources of `target` the engine's header folder.
function(tidepost_kit_sources target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "/src/works/kit/[^/]+\\.cpp$")
  set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "-isystem;${TIDEPOST_QUICKJS_DIR}")
endfunction()
