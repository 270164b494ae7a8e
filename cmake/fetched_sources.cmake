# Sources that a script fetches into a folder after the build may have been configured (Debian's
# zlib and libpng for png.wasm: scripts/zlib-source and scripts/libpng-source, run by
# scripts/setup), and whether they are there.
#   pallemo_fetched_sources(<out-var> <folder> <marker>)
# sets <out-var> to TRUE where <folder>/<marker> exists, else FALSE, and makes the build configure
# again when that changes: where the marker is there, a change to it (new sources, or none)
# reconfigures; where it is not, a change to the nearest folder on its path that exists (the
# sources' folder made, or moved in) does. Without this a tree configured before the sources
# came would never see them, and a tree that saw them would ask a build configured without them
# for their targets.
function(pallemo_fetched_sources out folder marker)
  if(EXISTS ${folder}/${marker})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${folder}/${marker})
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  set(watched ${folder})
  while(NOT IS_DIRECTORY ${watched})
    get_filename_component(parent ${watched} DIRECTORY)
    if(parent STREQUAL watched)
      break()
    endif()
    set(watched ${parent})
  endwhile()
  if(IS_DIRECTORY ${watched})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${watched})
  endif()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Debian's zlib and libpng sources for png.wasm, where scripts/zlib-source and
# scripts/libpng-source put them, and what a build without them says.
set(PALLEMO_ZLIB_SOURCE ${PROJECT_SOURCE_DIR}/build/zlib-source CACHE PATH
    "Debian's zlib sources for png.wasm (scripts/zlib-source puts them there)")
set(PALLEMO_LIBPNG_SOURCE ${PROJECT_SOURCE_DIR}/build/libpng-source CACHE PATH
    "Debian's libpng sources for png.wasm (scripts/libpng-source puts them there)")
string(CONCAT PALLEMO_PNG_WASM_MISSING "no zlib sources in ${PALLEMO_ZLIB_SOURCE} or no libpng sources in "
       "${PALLEMO_LIBPNG_SOURCE} (scripts/zlib-source and scripts/libpng-source fetch them)")
