# png.wasm, the web page's PNG code: pallemo-host's own, built for wasm32 with the same clang and
# lld as the module. Debian's libpng (the reading half) and zlib, of the versions pallemo-host
# links, host/png_encoder.cpp as pallemo-host compiles it, and web/png/png_web.cpp, which drives
# libpng as pallemo-host's reader does and hands the page the encoder. The sources come from
# scripts/zlib-source and scripts/libpng-source (scripts/setup runs both) in build/; without them
# png.wasm is not built, and the page and its tests say so.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/fetched_sources.cmake)
pallemo_png_wasm_sources(sources_found missing)
if(NOT sources_found)
  message(STATUS "png.wasm: ${missing}: not built")
  return()
endif()
file(READ ${PALLEMO_ZLIB_SOURCE}/version zlib_version)
file(READ ${PALLEMO_LIBPNG_SOURCE}/source-version libpng_version)
string(STRIP "${zlib_version}" zlib_version)
string(STRIP "${libpng_version}" libpng_version)
message(STATUS "png.wasm: Debian's libpng ${libpng_version} and zlib ${zlib_version}")

# libpng's own configuration as Debian builds it (its prebuilt pnglibconf.h), less what a module
# without a C library's files, console or setjmp has no use for: stdio, the console, setjmp (an
# error ends the call in a trap; png.mjs starts the module afresh), the simplified API, writing
# (pallemo-host's encoder writes), the push reader, and the text, colour-profile and physical
# scale chunks (the page reads nothing of them, and sCAL's reading would bring in a standard
# error; libpng skips them as it does any ancillary chunk it does not know).
file(READ ${PALLEMO_LIBPNG_SOURCE}/pnglibconf.h.prebuilt libconf)
string(REGEX REPLACE
  "#define (PNG_(SETJMP|STDIO|CONSOLE_IO|SIMPLIFIED_[A-Z_]+|WRITE|WRITE_[A-Za-z0-9_]+|PROGRESSIVE_READ|sCAL|READ_(TEXT|COMPRESSED_TEXT|tEXt|zTXt|iTXt|iCCP|sCAL))_SUPPORTED)"
  "/*#undef \\1*/" libconf "${libconf}")
set(headers ${CMAKE_CURRENT_BINARY_DIR}/png_wasm)
file(CONFIGURE OUTPUT ${headers}/pnglibconf.h CONTENT "${libconf}" @ONLY)
# The libraries' headers in a folder of their own: the sources' folders also hold a file
# `version`, which C++'s <version> would find.
configure_file(${PALLEMO_ZLIB_SOURCE}/zlib.h ${headers}/zlib.h COPYONLY)
configure_file(${PALLEMO_ZLIB_SOURCE}/zconf.h ${headers}/zconf.h COPYONLY)

set(zlib_sources adler32 compress crc32 deflate inflate inftrees inffast trees zutil)
list(TRANSFORM zlib_sources PREPEND ${PALLEMO_ZLIB_SOURCE}/)
set(libpng_sources png pngerror pngget pngmem pngread pngrio pngrtran pngrutil pngset pngtrans)
list(TRANSFORM libpng_sources PREPEND ${PALLEMO_LIBPNG_SOURCE}/)
set(library_sources ${zlib_sources} ${libpng_sources})
list(TRANSFORM library_sources APPEND .c)
add_executable(pallemo_png ${library_sources} ${PROJECT_SOURCE_DIR}/host/png_encoder.cpp
               ${PROJECT_SOURCE_DIR}/web/png/png_web.cpp)
# The libraries' code as Debian builds it, without the project's warnings (-w silences them); ours
# with them.
set_source_files_properties(${library_sources} PROPERTIES COMPILE_OPTIONS -w)
target_link_libraries(pallemo_png PRIVATE pallemo_warnings)
target_include_directories(pallemo_png PRIVATE ${headers} ${PROJECT_SOURCE_DIR}/host)
target_compile_options(pallemo_png PRIVATE -O2 -iquote ${PALLEMO_LIBPNG_SOURCE})
# wasi-libc and libc++ for memory, strings and a FILE in memory only: no start files, no entry,
# no imports.
target_link_options(pallemo_png PRIVATE -nostartfiles -Wl,--no-entry -Wl,--gc-sections)
set_target_properties(pallemo_png PROPERTIES OUTPUT_NAME png)
install(TARGETS pallemo_png RUNTIME DESTINATION ${CMAKE_INSTALL_DATADIR}/pallemo/web)
