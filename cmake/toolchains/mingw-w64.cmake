# Shared part of the MinGW-w64 toolchain files: Debian's cross GCC of the posix thread model
# (GoogleTest's std::mutex needs it) for PALLEMO_MINGW_TRIPLE. Programs built here run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${PALLEMO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PALLEMO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PALLEMO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PALLEMO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
