# Cross build for 64-bit Windows with Debian's MinGW-w64 GCC (posix thread model, which
# GoogleTest's std::mutex needs). Programs built here run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(PALLEMO_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PALLEMO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PALLEMO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PALLEMO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PALLEMO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Wine loader that runs this architecture's programs.
set(PALLEMO_WINE_LOADER /usr/lib/wine/wine64)
set(PALLEMO_WINE_ARCH win64)
