# The host kit's build id, as pallemo_kit_version() returns it and the GIMP 3 plug-in's script
# expects it: the project's version and a digest of the kit's sources, of the compiler that builds
# it and of the build folder, so that a kit and a script of different builds refuse each other.
#   cmake -DVERSION=... -DSALT=... -DOUT_HEADER=... -DOUT_TEXT=... -DSOURCES=a;b;... -P kit_build_id.cmake
# The files are written only where their text changes, so that nothing rebuilds needlessly.
set(text "${SALT}")
foreach(source IN LISTS SOURCES)
  file(SHA256 "${source}" digest)
  string(APPEND text "\n${source} ${digest}")
endforeach()
string(SHA256 digest "${text}")
string(SUBSTRING "${digest}" 0 16 digest)
set(id "pallemo-kit ${VERSION}+${digest}")
foreach(pair "${OUT_HEADER}|#define PALLEMO_KIT_BUILD \"${id}\"\n" "${OUT_TEXT}|${id}\n")
  string(FIND "${pair}" "|" at)
  string(SUBSTRING "${pair}" 0 ${at} file)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${pair}" ${at} -1 content)
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE "${file}" "${content}")
  endif()
endforeach()
