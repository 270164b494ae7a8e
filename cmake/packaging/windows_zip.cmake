# Makes pallemo-VERSION-windows.zip: both DLLs, the header, the export list and the documents.
# Usage: cmake -DSOURCE=dir -DX64=dll -DX86=dll -DVERSION=1.0.0 -DOUT=dir -P windows_zip.cmake
cmake_minimum_required(VERSION 3.20)
set(stage ${OUT}/pallemo-${VERSION}-windows)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage}/x64 ${stage}/x86 ${stage}/include ${stage}/docs)
file(COPY ${X64} DESTINATION ${stage}/x64)
file(COPY ${X86} DESTINATION ${stage}/x86)
file(COPY ${SOURCE}/include/pallemo.h DESTINATION ${stage}/include)
file(COPY ${SOURCE}/exports/pallemo.def ${SOURCE}/README.md ${SOURCE}/LICENSE ${SOURCE}/CHANGELOG.md
     DESTINATION ${stage})
# The guide for hosts in C and C++, which the README links to.
file(COPY ${SOURCE}/docs/c-api.md DESTINATION ${stage}/docs)
set(files CHANGELOG.md LICENSE README.md docs/c-api.md include/pallemo.h pallemo.def x64/pallemo.dll x86/pallemo.dll)
set(zip ${OUT}/pallemo-${VERSION}-windows.zip)
file(REMOVE ${zip})
# A fixed time stamp and order, so the same inputs make the same archive.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip "--mtime=2026-12-22 00:00:00"
                        ${files}
                WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${stage})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot write ${zip}")
endif()
message(STATUS "${zip}")
