# cmake -DBUILD=DIR -DPREFIX=P -DKRITA_PLUGINS=DIR -P install_test.cmake
# Installs the build's Krita component with --prefix P (not the prefix it was configured with)
# and checks that the extension and its module are in P's copy of Krita's own plug-in folder
# (KRITA_PLUGINS relative to Krita's prefix), that nothing made a lib/kritaplugins/ that Krita
# would take for its own plug-in folder, and that the Python plug-in, its manual and its module
# (and the host kit's C surface) are in P/share/krita/pykrita.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} --component krita
  RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "cmake --install failed")
endif()
get_filename_component(krita_prefix ${KRITA_PLUGINS} DIRECTORY)  # /usr/lib/x86_64-linux-gnu
get_filename_component(krita_prefix ${krita_prefix} DIRECTORY)   # /usr/lib
get_filename_component(krita_prefix ${krita_prefix} DIRECTORY)   # /usr
file(RELATIVE_PATH plugins ${krita_prefix} ${KRITA_PLUGINS})
set(expected
  ${plugins}/kritapallemo.so ${plugins}/pallemo.so
  share/krita/pykrita/pallemo.desktop share/krita/pykrita/pallemo/__init__.py
  share/krita/pykrita/pallemo/extension.py share/krita/pykrita/pallemo/manual.html
  share/krita/pykrita/pallemo/messages.tsv share/krita/pykrita/pallemo/messages.py
  share/krita/pykrita/pallemo/pallemo.so share/krita/pykrita/pallemo/pallemo_kit.so)
foreach(f ${expected})
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${PREFIX}/${f}")
  endif()
endforeach()
if(NOT plugins STREQUAL "lib/kritaplugins" AND EXISTS ${PREFIX}/lib/kritaplugins)
  message(FATAL_ERROR "${PREFIX}/lib/kritaplugins exists: Krita would load its plug-ins from there alone")
endif()
# A prefix not Krita's own: Krita's plug-ins linked beside ours (KRITA_PLUGIN_PATH replaces their
# folder) and a launcher of Krita's name that sets KRITA_PLUGIN_PATH.
file(GLOB own RELATIVE ${KRITA_PLUGINS} ${KRITA_PLUGINS}/*)
foreach(f ${own})
  if(NOT IS_SYMLINK ${PREFIX}/${plugins}/${f})
    message(FATAL_ERROR "Krita's plug-in ${f} is not linked into ${PREFIX}/${plugins}")
  endif()
endforeach()
file(STRINGS ${PREFIX}/share/applications/org.kde.krita.desktop exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=env \"KRITA_PLUGIN_PATH=${PREFIX}/${plugins}\" krita %F")
  message(FATAL_ERROR "the launcher starts ${exec}")
endif()
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
message(STATUS "installed under ${PREFIX}: ${installed}")
