# Checks that AVX, AVX2 and AVX-512 code appears only where it was written for, so that no such
# instruction can run on a CPU the dispatcher did not pick them for:
#   VEX- or EVEX-encoded instructions and YMM registers only inside functions whose names say
#   avx2 or avx512;
#   AVX-512 (ZMM registers, opmask registers and their instructions, XMM/YMM 16-31, masking,
#   embedded broadcasts) only inside functions whose names say avx512.
# Usage: cmake -DMODULE=file -DOBJDUMP=objdump -P check_isa.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${OBJDUMP} -d -C --no-show-raw-insn ${MODULE}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${MODULE}")
endif()
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

# VEX-encoded instructions that do not start with v: BMI1, BMI2 and AVX-512 mask instructions.
set(vex_gpr "andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|k[a-z]+[bwdq]")
# What only EVEX encodes: ZMM, opmask and the upper 16 vector registers, masks, broadcasts.
set(evex "%zmm|%k[0-7]|%[xy]mm(1[6-9]|2[0-9]|3[01])|\\{%k|\\{1to")
set(function "")
set(instructions 0)
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ <(.+)>:$")
    set(function "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ *[0-9a-f]+:\t([a-z][a-z0-9.]*)")
    math(EXPR instructions "${instructions} + 1")
    set(mnemonic "${CMAKE_MATCH_1}")
    if(function MATCHES "avx512")
      continue()
    endif()
    if(line MATCHES "${evex}" OR mnemonic MATCHES "^k[a-z]+[bwdq]$")
      list(APPEND found "${function}: ${mnemonic} (AVX-512)")
    elseif(line MATCHES "%ymm" OR (mnemonic MATCHES "^v" AND NOT mnemonic MATCHES "^ver[rw]$")
           OR mnemonic MATCHES "^(${vex_gpr})$")
      if(NOT function MATCHES "avx2")
        list(APPEND found "${function}: ${mnemonic}")
      endif()
    endif()
  endif()
endforeach()
if(instructions EQUAL 0)
  message(FATAL_ERROR "no instructions read from ${MODULE}")
endif()
if(found)
  list(REMOVE_DUPLICATES found)
  list(JOIN found "\n  " found)
  message(FATAL_ERROR "AVX instructions outside the kernels written for them:\n  ${found}")
endif()
message(STATUS "${instructions} instructions, AVX and AVX2 only in avx2 and avx512 functions, AVX-512 only in avx512 ones")
