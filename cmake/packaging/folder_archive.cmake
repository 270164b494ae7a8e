# Packs one folder, under its own name, into an archive that a user unpacks where the host looks
# for it: the GIMP 3 plug-in's folder, the Krita extension's per-user tree. A fixed time stamp
# and order, so the same inputs make the same archive; file modes are kept (a tarball's script
# stays executable).
# Usage: cmake -DFOLDER=dir -DARCHIVE=file.tar.gz|file.zip -P folder_archive.cmake
cmake_minimum_required(VERSION 3.20)
get_filename_component(FOLDER "${FOLDER}" ABSOLUTE)
get_filename_component(ARCHIVE "${ARCHIVE}" ABSOLUTE)
if(NOT IS_DIRECTORY "${FOLDER}")
  message(FATAL_ERROR "no folder ${FOLDER} to pack")
endif()
get_filename_component(parent "${FOLDER}" DIRECTORY)
get_filename_component(name "${FOLDER}" NAME)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${parent}" "${FOLDER}/*")
list(FILTER files EXCLUDE REGEX "(^|/)__pycache__/")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "${FOLDER} holds no file to pack")
endif()
if(ARCHIVE MATCHES "\\.zip$")
  set(format zip)
else()
  set(format gnutar)
  set(compress z)
endif()
file(REMOVE "${ARCHIVE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar c${compress}f "${ARCHIVE}" --format=${format}
                        "--mtime=2026-12-22 00:00:00" ${files}
                WORKING_DIRECTORY "${parent}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot write ${ARCHIVE}")
endif()
message(STATUS "${ARCHIVE}")
