# Checks the built ELF module as a host's loader sees it: the dynamic symbol table defines exactly
# the five exports, all of them functions, and the module names no shared library at all (no
# NEEDED entry), so that nothing has to be found or shipped beside it. Every problem is said.
# Usage: cmake -DMODULE=pallemo.so -DNM=nm -DREADELF=readelf -P check_elf_module.cmake
cmake_minimum_required(VERSION 3.20)
set(expected blend get_blend_func_count get_blend_func_key get_blend_func_name merge)
set(problems)

execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(found)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.+)$")
    message(FATAL_ERROR "unexpected nm line: ${line}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL "T")
    list(APPEND problems "exported symbol is not a function: ${line}")
  endif()
  list(APPEND found "${CMAKE_MATCH_2}")
endforeach()
list(SORT found)
if(NOT found STREQUAL expected)
  string(REPLACE ";" ", " shown "${found}")
  list(APPEND problems "dynamic symbols are [${shown}], expected the five exports")
endif()

execute_process(COMMAND ${READELF} -d ${MODULE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "Dynamic section")
  message(FATAL_ERROR "${READELF} -d found no dynamic section in ${MODULE}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
foreach(entry IN LISTS needed)
  list(APPEND problems "the module names a shared library: ${entry}")
endforeach()

if(problems)
  string(REPLACE ";" "\n" problems "${problems}")
  message(FATAL_ERROR "${MODULE}:\n${problems}")
endif()
message(STATUS "exports: ${found}; no NEEDED entry")
