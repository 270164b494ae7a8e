# A build configured before its fetched sources came sees them on its next build, inner build
# included, and keeps building once configured again by hand (as scripts/bench does): the tree
# of tests/fetched_sources configured without the sources, the sources moved in as
# scripts/zlib-source does (made beside, then renamed), built, configured, built; then taken away
# and built once more.
#   cmake -DSOURCE=tests/fetched_sources -DCMAKE_DIR=cmake -DWORK=DIR -DGENERATOR=Ninja -P check_fetched_sources.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/fetched)
set(build ${WORK}/build)
set(sources ${WORK}/fetched/sources)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
endfunction()

run("the first configure" ${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -G ${GENERATOR}
    -DPALLEMO_CMAKE_DIR=${CMAKE_DIR} -DSOURCES=${sources})
run("the build without the sources" ${CMAKE_COMMAND} --build ${build})
if(EXISTS ${build}/inner/made)
  message(FATAL_ERROR "the inner build made its sources' target without the sources")
endif()

file(WRITE ${sources}.new/marker "fetched\n")
file(RENAME ${sources}.new ${sources})
run("the build once the sources came" ${CMAKE_COMMAND} --build ${build})
if(NOT EXISTS ${build}/inner/made)
  message(FATAL_ERROR "the build did not see the sources that came after it was configured")
endif()
run("the configure by hand" ${CMAKE_COMMAND} ${build})
run("the build after the configure by hand" ${CMAKE_COMMAND} --build ${build})

file(REMOVE_RECURSE ${sources})
file(REMOVE ${build}/inner/made)
run("the build once the sources went" ${CMAKE_COMMAND} --build ${build})
if(EXISTS ${build}/inner/made)
  message(FATAL_ERROR "the inner build still took the sources after they went")
endif()
message(STATUS "fetched sources: seen as they came and went")
