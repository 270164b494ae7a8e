# The optional-part rule of cmake/optional_part.cmake on a tiny tree (tests/optional_part), one
# configure a case: AUTO builds what is there and says why not otherwise (to the output and to
# the reason variable), ON fails saying what is missing, OFF builds nothing, a value in another
# case reads as that value, and a value that is none of the three fails.
#   cmake -DSOURCE=tests/optional_part -DCMAKE_DIR=cmake -DWORK=DIR -DGENERATOR=Ninja -P check_optional_part.cmake
cmake_minimum_required(VERSION 3.25)
set(cases
  "AUTO|1|0|the part is built with PALLEMO_PART=AUTO"
  "AUTO|0|0|-- The part is not built: what it needs is missing"
  "ON|1|0|the part is built with PALLEMO_PART=ON"
  "ON|0|1|PALLEMO_PART is ON but what it needs is missing"
  "OFF|0|0|"
  "on|0|1|PALLEMO_PART is ON but what it needs is missing"
  "Auto|twice|0|-- not built, said its own way"
  "yes|1|1|PALLEMO_PART is yes: it takes AUTO, ON or OFF")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 value)
  list(GET case 1 have)
  list(GET case 2 fails)
  list(GET case 3 says)
  file(REMOVE_RECURSE ${WORK})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR} -DPALLEMO_CMAKE_DIR=${CMAKE_DIR}
                          -DPALLEMO_PART=${value} -DHAVE_IT=${have}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  set(failed 0)
  if(NOT rc EQUAL 0)
    set(failed 1)
  endif()
  if(NOT failed EQUAL fails)
    message(FATAL_ERROR "PALLEMO_PART=${value}, HAVE_IT=${have}: the configure ended with ${rc}:\n${out}")
  endif()
  if(says AND NOT flat MATCHES "${says}")
    message(FATAL_ERROR "PALLEMO_PART=${value}, HAVE_IT=${have}: it did not say \"${says}\":\n${out}")
  endif()
  if(NOT says AND flat MATCHES "the part is built")
    message(FATAL_ERROR "PALLEMO_PART=${value}: the part was built:\n${out}")
  endif()
  if(NOT fails)
    file(READ ${WORK}/reason.txt reason)
    set(want "")
    if(have STREQUAL "0" AND NOT value STREQUAL "OFF")
      set(want "what it needs is missing")
    endif()
    if(NOT reason STREQUAL want)
      message(FATAL_ERROR "PALLEMO_PART=${value}, HAVE_IT=${have}: the reason given to the tests is \"${reason}\", not \"${want}\"")
    endif()
  endif()
endforeach()
message(STATUS "optional part: every case as the rule says")
