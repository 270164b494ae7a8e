# The host kit's wasm file keeps nothing of its own in the memory it shares with the module: no
# data segment (nor zeroed data), and its stack is the region a host hands `composite`. Its one
# global, the stack pointer, starts at 0, so that a frame taken before `composite` sets it would
# lie outside the memory; `composite` sets it from its region before it calls anything and puts
# it back after; the other exports touch no global and call nothing.
# Usage: cmake -DFILE=pallemo-kit.wasm -DOBJDUMP=llvm-objdump -P check_wasm_kit.cmake
execute_process(COMMAND ${OBJDUMP} -h ${FILE} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -h ${FILE} failed")
endif()
if(sections MATCHES "[ \t]DATA[ \t]" OR sections MATCHES "[ \t]DATACOUNT[ \t]")
  message(FATAL_ERROR "${FILE} has a data section:\n${sections}")
endif()
# The global section as bytes: id 6, 6 bytes long, one mutable i32 whose start is i32.const 0.
file(READ ${FILE} bytes HEX)
if(NOT bytes MATCHES "0606017f0141000b")
  message(FATAL_ERROR "${FILE}: its globals are not one stack pointer starting at 0")
endif()
execute_process(COMMAND ${OBJDUMP} -d ${FILE} OUTPUT_VARIABLE code RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -d ${FILE} failed")
endif()

# The disassembly of the function named `name`, up to the blank line after it.
function(function_code name out)
  string(FIND "${code}" "<${name}>:\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "${FILE} has no function ${name}")
  endif()
  string(SUBSTRING "${code}" ${at} -1 rest)
  string(FIND "${rest}" "\n\n" end)
  string(SUBSTRING "${rest}" 0 ${end} body)
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

foreach(name opacity_byte place composite_region_bytes)
  function_code(${name} body)
  string(REGEX MATCHALL "[^\n]*(global\\.[gs]et|call)[^\n]*" uses "${body}")
  if(uses)
    message(FATAL_ERROR "${FILE}: ${name} reads or writes a global or calls another function:\n${uses}")
  endif()
endforeach()

function_code(composite body)
string(REGEX MATCHALL "[^\n]*global\\.set[^\n]*" sets "${body}")
list(LENGTH sets set_count)
string(FIND "${body}" "global.set" first_set)
string(FIND "${body}" "call" first_call)
if(NOT set_count EQUAL 2 OR first_set LESS 0 OR first_call LESS first_set)
  message(FATAL_ERROR "${FILE}: composite does not set the stack pointer before its first call and put it back:\n${body}")
endif()
# The value set first: the region given (its first argument, local 0) past the stack's bytes.
string(SUBSTRING "${body}" 0 ${first_set} before)
if(NOT before MATCHES "local\\.get\t0\n[^\n]*i32\\.const\t[0-9]+\n[^\n]*i32\\.add[^\n]*\n[^\n]*local\\.set\t([0-9]+)\n(.*\n)?[^\n]*local\\.get\t([0-9]+)\n[^\n]*$"
   OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_3)
  message(FATAL_ERROR "${FILE}: composite sets the stack pointer from something other than its region:\n${before}")
endif()
message(STATUS "${FILE}: no data; the stack is the host's region")
