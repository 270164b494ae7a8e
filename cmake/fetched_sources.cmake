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
# scripts/libpng-source put them.
set(PALLEMO_ZLIB_SOURCE ${PROJECT_SOURCE_DIR}/build/zlib-source CACHE PATH
    "Debian's zlib sources for png.wasm (scripts/zlib-source puts them there)")
set(PALLEMO_LIBPNG_SOURCE ${PROJECT_SOURCE_DIR}/build/libpng-source CACHE PATH
    "Debian's libpng sources for png.wasm (scripts/libpng-source puts them there)")

# Whether both are there for png.wasm: <found> TRUE or FALSE, and <why> what is missing.
function(pallemo_png_wasm_sources found why)
  pallemo_fetched_sources(zlib ${PALLEMO_ZLIB_SOURCE} version)
  pallemo_fetched_sources(libpng ${PALLEMO_LIBPNG_SOURCE} version)
  set(missing)
  if(NOT zlib)
    list(APPEND missing "no zlib sources in ${PALLEMO_ZLIB_SOURCE} (scripts/zlib-source fetches them)")
  endif()
  if(NOT libpng)
    list(APPEND missing "no libpng sources in ${PALLEMO_LIBPNG_SOURCE} (scripts/libpng-source fetches them)")
  endif()
  list(JOIN missing ", " text)
  set(${why} "${text}" PARENT_SCOPE)
  if(missing)
    set(${found} FALSE PARENT_SCOPE)
  else()
    set(${found} TRUE PARENT_SCOPE)
  endif()
endfunction()
