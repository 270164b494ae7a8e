# Cross build for 64-bit Windows; tests run under 64-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(PALLEMO_MINGW_TRIPLE x86_64-w64-mingw32)
set(PALLEMO_WINE_LOADER /usr/lib/wine/wine64)
set(PALLEMO_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
