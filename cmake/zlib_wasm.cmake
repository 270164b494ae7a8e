# zlib.wasm, the web page's zlib: Debian's zlib, of the version pallemo-host links, built for
# wasm32 with the same clang and lld as the module, with web/zlib/zlib_web.c's exports for the
# page's PNG code. Its sources come from scripts/zlib-source (scripts/setup runs it) in
# build/zlib-source/; without them zlib.wasm is not built, and the page and its tests say so.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/fetched_sources.cmake)
pallemo_fetched_sources(zlib_found ${PALLEMO_ZLIB_SOURCE} version)
if(NOT zlib_found)
  message(STATUS "zlib.wasm: no zlib sources in ${PALLEMO_ZLIB_SOURCE} (scripts/zlib-source fetches them): not built")
  return()
endif()
file(READ ${PALLEMO_ZLIB_SOURCE}/version zlib_version)
string(STRIP "${zlib_version}" zlib_version)
message(STATUS "zlib.wasm: Debian's zlib ${zlib_version} from ${PALLEMO_ZLIB_SOURCE}")
set(zlib_sources adler32 crc32 deflate inflate inftrees inffast trees zutil)
list(TRANSFORM zlib_sources PREPEND ${PALLEMO_ZLIB_SOURCE}/)
list(TRANSFORM zlib_sources APPEND .c)
# zlib's own code as Debian builds it, without the project's warnings; the exports with them.
add_executable(pallemo_zlib ${zlib_sources} ${PROJECT_SOURCE_DIR}/web/zlib/zlib_web.c)
set_source_files_properties(${zlib_sources} PROPERTIES COMPILE_OPTIONS -w)
set_source_files_properties(${PROJECT_SOURCE_DIR}/web/zlib/zlib_web.c PROPERTIES
  COMPILE_OPTIONS "-Wall;-Wextra;$<$<BOOL:${PALLEMO_WERROR}>:-Werror>")
target_include_directories(pallemo_zlib PRIVATE ${PALLEMO_ZLIB_SOURCE})
target_compile_options(pallemo_zlib PRIVATE -O2)
# wasi-libc for malloc and the string functions only: no start files, no entry, no imports.
target_link_options(pallemo_zlib PRIVATE -nostartfiles -Wl,--no-entry)
set_target_properties(pallemo_zlib PROPERTIES OUTPUT_NAME zlib)
install(TARGETS pallemo_zlib RUNTIME DESTINATION ${CMAKE_INSTALL_DATADIR}/pallemo/web)
