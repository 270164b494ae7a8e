# Copies the page's FILES from SOURCE and the wasm modules from BIN into DEST, each only when
# it differs from the copy there. A wasm module not built yet is left out, saying so.
# Usage: cmake -DSOURCE=dir -DBIN=dir -DDEST=dir -DFILES=a;b -P stage.cmake
cmake_minimum_required(VERSION 3.20)
foreach(f ${FILES})
  get_filename_component(dir ${DEST}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  file(COPY_FILE ${SOURCE}/${f} ${DEST}/${f} ONLY_IF_DIFFERENT)
endforeach()
foreach(f pallemo.wasm pallemo-scalar.wasm pallemo-kit.wasm pallemo-kit-scalar.wasm png.wasm)
  if(EXISTS ${BIN}/${f})
    file(COPY_FILE ${BIN}/${f} ${DEST}/${f} ONLY_IF_DIFFERENT)
  else()
    message(STATUS "web: ${BIN}/${f} is not built yet; the page needs it")
  endif()
endforeach()
