# pallemo.wasm and pallemo-scalar.wasm, with the host kit's pallemo-kit.wasm and
# pallemo-kit-scalar.wasm, beside a native build, for the web page, its tests and an
# installation: the same sources configured for wasm32 (the wasm32 preset's toolchain) in a folder
# of this build's own, the two files copied into bin/. Built where Debian's clang, lld and
# wasi-libc are found (PALLEMO_WASM=AUTO), always (ON: their absence fails the configure) or never.
include(${CMAKE_CURRENT_LIST_DIR}/optional_part.cmake)
pallemo_optional_part(PALLEMO_WASM "Build the WebAssembly modules beside the native build" "the WebAssembly modules")
if(PALLEMO_WASM STREQUAL "OFF" OR WIN32 OR CMAKE_CROSSCOMPILING OR PALLEMO_SANITIZE OR PALLEMO_FUZZ)
  return()
endif()
find_program(PALLEMO_CLANGXX clang++)
find_program(PALLEMO_WASM_LD wasm-ld)
find_path(PALLEMO_WASI_INCLUDE stdint.h PATHS /usr/include/wasm32-wasi NO_DEFAULT_PATH)
if(NOT PALLEMO_CLANGXX OR NOT PALLEMO_WASM_LD OR NOT PALLEMO_WASI_INCLUDE)
  pallemo_part_not_built(PALLEMO_WASM "clang, wasm-ld or wasi-libc is missing: install clang, lld-14 and wasi-libc"
    STATUS "clang, wasm-ld or wasi-libc not found: the WebAssembly modules are not built")
endif()

include(ExternalProject)
set(wasm_targets pallemo pallemo_scalar pallemo_kit pallemo_kit_scalar)
set(wasm_names pallemo.wasm pallemo-scalar.wasm pallemo-kit.wasm pallemo-kit-scalar.wasm)
# The web page's png.wasm, where Debian's zlib and libpng sources are there to build it from (the
# inner build asks the same and configures again when they come, as this one does).
include(${CMAKE_CURRENT_LIST_DIR}/fetched_sources.cmake)
pallemo_png_wasm_sources(png_sources_found missing)
if(png_sources_found)
  list(APPEND wasm_targets pallemo_png)
  list(APPEND wasm_names png.wasm)
else()
  message(STATUS "png.wasm: ${missing}: not built, and the web page cannot read or write PNG files")
endif()
list(TRANSFORM wasm_names PREPEND <BINARY_DIR>/bin/ OUTPUT_VARIABLE wasm_built)
list(TRANSFORM wasm_names PREPEND ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/ OUTPUT_VARIABLE wasm_files)
ExternalProject_Add(pallemo_wasm
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${PROJECT_BINARY_DIR}/wasm32
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/wasm32-wasi.cmake
             -DCMAKE_BUILD_TYPE=Release -DPALLEMO_BUILD_TESTS=OFF -DPALLEMO_BUILD_BENCH=OFF
             -DPALLEMO_WERROR=${PALLEMO_WERROR} -DPALLEMO_ZLIB_SOURCE=${PALLEMO_ZLIB_SOURCE}
             -DPALLEMO_LIBPNG_SOURCE=${PALLEMO_LIBPNG_SOURCE}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${wasm_targets}
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy ${wasm_built} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  BUILD_ALWAYS ON  # the sources are the project's own: let the inner build decide what is new
  BUILD_BYPRODUCTS ${wasm_files}
  USES_TERMINAL_BUILD ON)
include(GNUInstallDirs)
install(FILES ${wasm_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/pallemo/web)
