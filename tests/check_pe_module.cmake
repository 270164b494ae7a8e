# Checks the built DLL as objdump reads it from the file: exactly the five exports, by plain name,
# at ordinals 1 to 5 in their fixed order, no import beyond KERNEL32.dll and msvcrt.dll, and no
# link timestamp.
# Usage: cmake -DMODULE=pallemo.dll -DOBJDUMP=objdump -P check_pe_module.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${MODULE}")
endif()

if(NOT dump MATCHES "Ordinal Base ([0-9]+)")
  message(FATAL_ERROR "no export table in ${MODULE}")
endif()
set(base ${CMAKE_MATCH_1})
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(found)
foreach(row IN LISTS rows)
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${row}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND found "${ordinal}:${CMAKE_MATCH_2}")
endforeach()
list(SORT found)
set(expected 1:get_blend_func_count 2:get_blend_func_key 3:get_blend_func_name 4:blend 5:merge)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports are [${found}], expected [${expected}]")
endif()
if(NOT dump MATCHES "Export Address Table[ \t]+0*5\n")
  message(FATAL_ERROR "the export address table does not hold exactly five entries")
endif()

# No link timestamp: the same sources give the same bytes.
if(NOT dump MATCHES "Time/Date[ \t]+Thu Jan  1 00:00:00 1970")
  message(FATAL_ERROR "the DLL carries a link timestamp")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(entry IN LISTS imports)
  string(TOLOWER "${entry}" entry)
  if(NOT entry MATCHES "dll name: (kernel32|msvcrt)\\.dll")
    message(FATAL_ERROR "module imports what a host would have to ship: ${entry}")
  endif()
endforeach()
message(STATUS "exports: ${found}; imports: ${imports}")
