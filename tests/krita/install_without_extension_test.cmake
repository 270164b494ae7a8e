# cmake -DSOURCE=DIR -DWORK=DIR -P install_without_extension_test.cmake
# A build without the Krita extension (as a clean clone before scripts/krita-headers has it):
# `cmake --install --component krita` still installs the Python plug-in, whose Merge down needs
# only the module, and says that the extension was not built and why.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -G Ninja -DPALLEMO_KRITA=OFF
                        -DPALLEMO_BUILD_BENCH=OFF -DPALLEMO_GIMP=OFF -DCMAKE_BUILD_TYPE=Release
  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "configure failed: ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build --target pallemo_pykrita
  RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(failed)
  message(FATAL_ERROR "build failed: ${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${WORK}/build --prefix ${WORK}/prefix --component krita
  RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(failed)
  message(FATAL_ERROR "cmake --install failed: ${said}")
endif()
foreach(f share/krita/pykrita/pallemo.desktop share/krita/pykrita/pallemo/__init__.py
          share/krita/pykrita/pallemo/merge_down.py share/krita/pykrita/pallemo/manual.html
          share/krita/pykrita/pallemo/messages.tsv
          share/krita/pykrita/pallemo/pallemo.so share/krita/pykrita/pallemo/pallemo_kit.so)
  if(NOT EXISTS ${WORK}/prefix/${f})
    message(FATAL_ERROR "not installed: ${f}\n${said}")
  endif()
endforeach()
file(GLOB_RECURSE extension ${WORK}/prefix/kritapallemo.so)
if(extension)
  message(FATAL_ERROR "an extension was installed from a build that has none: ${extension}")
endif()
if(NOT said MATCHES "Not installed: the Krita extension kritapallemo.so \\(the live blending modes\\), not built: PALLEMO_KRITA is OFF")
  message(FATAL_ERROR "the install does not say that the extension was not built:\n${said}")
endif()
message(STATUS "${said}")
