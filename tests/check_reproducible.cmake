# Builds the module alone once more, in a folder of its own, and checks that the bytes are those
# of the module under test.
# Usage: cmake -DSOURCE=dir -DWORK=dir -DTOOLCHAIN=file -DMODULE=built-module -P check_reproducible.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DPALLEMO_BUILD_TESTS=OFF -DPALLEMO_BUILD_BENCH=OFF
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(rc EQUAL 0)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} --target pallemo OUTPUT_QUIET
                  RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the second build failed")
endif()
get_filename_component(name ${MODULE} NAME)
file(SHA256 ${MODULE} first)
file(SHA256 ${WORK}/bin/${name} second)
file(REMOVE_RECURSE ${WORK})
if(NOT first STREQUAL second)
  message(FATAL_ERROR "two builds of ${name} differ: ${first} and ${second}")
endif()
message(STATUS "${name}: ${first} from both builds")
