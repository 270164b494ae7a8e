# The host kit's wasm file keeps nothing of its own in the memory it shares with the module: no
# data segment, and no use of a stack (no global read or written: the stack pointer is its only
# global). Usage: cmake -DFILE=pallemo-kit.wasm -DOBJDUMP=llvm-objdump -P check_wasm_kit.cmake
execute_process(COMMAND ${OBJDUMP} -h ${FILE} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -h ${FILE} failed")
endif()
if(sections MATCHES "[ \t]DATA[ \t]")
  message(FATAL_ERROR "${FILE} has a data section:\n${sections}")
endif()
execute_process(COMMAND ${OBJDUMP} -d ${FILE} OUTPUT_VARIABLE code RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT code MATCHES "compose_rgba_rows")
  message(FATAL_ERROR "${OBJDUMP} -d ${FILE} failed")
endif()
string(REGEX MATCHALL "[^\n]*global\\.[gs]et[^\n]*" uses "${code}")
if(uses)
  message(FATAL_ERROR "${FILE} reads or writes a global (its stack):\n${uses}")
endif()
message(STATUS "${FILE}: no data, no stack")
