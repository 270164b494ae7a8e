# Cross build for 32-bit Windows; tests run under 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(PALLEMO_MINGW_TRIPLE i686-w64-mingw32)
set(PALLEMO_WINE_LOADER /usr/lib/wine/wine)
set(PALLEMO_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
