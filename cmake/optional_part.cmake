# The rule of the build's optional parts (the GIMP plug-in, the Krita extension, the Python
# package, the WebAssembly modules), written once. Each part has a cache option of three values:
#   AUTO  (the default) built where what it needs is found, else not built, saying why
#   ON    built, or the configure fails saying what is missing
#   OFF   not built
#
#   pallemo_optional_part(<OPTION> <doc> <part>)
# declares <OPTION> (its help text "<doc>: AUTO, ON or OFF") for <part> ("the Krita extension");
# a value in another case reads as that value, and any other value fails the configure, where it
# would have read as AUTO.
#
#   pallemo_part_not_built(<OPTION> <why> [STATUS <text>] [REASON <variable>])
# is the part's one way out where something it needs is missing (a macro: it returns from the
# file that calls it). With <OPTION> ON the configure fails with "<OPTION> is ON but <why>";
# otherwise it says <text> (by default "<Part> is not built: <why>"), and sets <variable> to
# <why> in the parent scope, where the tests read it to report themselves skipped with it.
include_guard(GLOBAL)

function(pallemo_optional_part option doc part)
  set(${option} AUTO CACHE STRING "${doc}: AUTO, ON or OFF")
  set_property(CACHE ${option} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${option}}" value)
  if(NOT value MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "${option} is ${${option}}: it takes AUTO, ON or OFF")
  endif()
  set(${option} ${value} PARENT_SCOPE)
  set_property(GLOBAL PROPERTY PALLEMO_PART_${option} "${part}")
endfunction()

macro(pallemo_part_not_built option why)
  cmake_parse_arguments(_pallemo_part "" "STATUS;REASON" "" ${ARGN})
  if(${option} STREQUAL "ON")
    message(FATAL_ERROR "${option} is ON but ${why}")
  endif()
  if(NOT DEFINED _pallemo_part_STATUS)
    get_property(_pallemo_part GLOBAL PROPERTY PALLEMO_PART_${option})
    string(SUBSTRING "${_pallemo_part}" 0 1 _pallemo_part_first)
    string(TOUPPER "${_pallemo_part_first}" _pallemo_part_first)
    string(SUBSTRING "${_pallemo_part}" 1 -1 _pallemo_part)
    set(_pallemo_part_STATUS "${_pallemo_part_first}${_pallemo_part} is not built: ${why}")
  endif()
  message(STATUS "${_pallemo_part_STATUS}")
  if(DEFINED _pallemo_part_REASON)
    set(${_pallemo_part_REASON} "${why}" PARENT_SCOPE)
  endif()
  return()
endmacro()
