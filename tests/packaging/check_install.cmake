# Installs the build into a temporary prefix, moves the whole prefix elsewhere (the packages
# must not depend on where they were installed), and builds hosts against it: one with
# find_package(pallemo), one with pkg-config. Each loads the installed module and calls it.
# Usage: cmake -DBUILD=dir -DSOURCE=dir -DWORK=dir -DLIBDIR=lib -DCC=cc -DPKG_CONFIG=pkg-config
#              [-DGIMP_PLUGIN_DIR=dir] [-DGIMP3_PLUGIN_DIR=dir -DKIT_BUILD_ID_FILE=file] -P check_install.cmake
cmake_minimum_required(VERSION 3.20)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed: ${command}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/installed)
file(RENAME ${WORK}/installed ${WORK}/moved)
set(prefix ${WORK}/moved)

foreach(f include/pallemo.h ${LIBDIR}/pallemo/pallemo.so bin/pallemo-host
          share/pallemo/pallemo.def share/pallemo/pallemo.map
          share/pallemo/web/index.html share/pallemo/web/pallemo.mjs share/pallemo/web/png.wasm
          share/pallemo/web/engine.mjs share/pallemo/web/demo/canvas.png
          share/doc/pallemo/README.md share/doc/pallemo/LICENSE share/doc/pallemo/CHANGELOG.md
          share/doc/pallemo/docs/cli.md share/doc/pallemo/docs/demo.png
          ${LIBDIR}/cmake/pallemo/pallemoConfig.cmake ${LIBDIR}/cmake/pallemo/pallemoConfigVersion.cmake
          ${LIBDIR}/pkgconfig/pallemo.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The GIMP plug-in, where GIMP finds plug-ins under the prefix, with the module beside it.
if(GIMP_PLUGIN_DIR)
  foreach(f pallemo-gimp pallemo.so)
    if(NOT EXISTS ${prefix}/${GIMP_PLUGIN_DIR}/${f})
      message(FATAL_ERROR "not installed: ${GIMP_PLUGIN_DIR}/${f}")
    endif()
  endforeach()
endif()

# The GIMP 3 plug-in's folder: the script, executable, carrying the build id of the kit beside it.
if(GIMP3_PLUGIN_DIR)
  foreach(f pallemo-gimp3.py pallemo_kit.so pallemo.so)
    if(NOT EXISTS ${prefix}/${GIMP3_PLUGIN_DIR}/${f})
      message(FATAL_ERROR "not installed: ${GIMP3_PLUGIN_DIR}/${f}")
    endif()
  endforeach()
  file(READ ${KIT_BUILD_ID_FILE} id)
  string(STRIP "${id}" id)
  file(READ ${prefix}/${GIMP3_PLUGIN_DIR}/pallemo-gimp3.py script)
  string(FIND "${script}" "KIT_BUILD = \"${id}\"" at)
  if(at LESS 0)
    message(FATAL_ERROR "the installed GIMP 3 script does not carry the kit's build id ${id}")
  endif()
  execute_process(COMMAND test -x ${prefix}/${GIMP3_PLUGIN_DIR}/pallemo-gimp3.py RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installed GIMP 3 script is not executable")
  endif()
endif()

# The installed pallemo-host finds the installed module by itself.
run(${prefix}/bin/pallemo-host list)
if(NOT out MATCHES "0  niti")
  message(FATAL_ERROR "installed pallemo-host list printed: ${out}")
endif()

# find_package: the header target and the module path.
run(${CMAKE_COMMAND} -S ${SOURCE}/tests/packaging/consumer -B ${WORK}/cmake-host
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-host)
run(${WORK}/cmake-host/consumer)
message(STATUS "${out}")
if(NOT out MATCHES "${prefix}")
  message(FATAL_ERROR "the CMake package points outside the moved prefix")
endif()

# A version the package is not compatible with is refused.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/packaging/consumer -B ${WORK}/too-new
                -DCMAKE_PREFIX_PATH=${prefix} -DPALLEMO_WANT=2.0 -DCMAKE_C_COMPILER=${CC}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "find_package(pallemo 2.0) accepted version 1")
endif()

# pkg-config: the include flags and the module's path.
set(env ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig)
run(${env} ${PKG_CONFIG} --cflags pallemo)
separate_arguments(cflags UNIX_COMMAND "${out}")
run(${env} ${PKG_CONFIG} --variable=module pallemo)
string(STRIP "${out}" module)
run(${CC} ${cflags} "-DPALLEMO_MODULE_PATH=\"${module}\"" ${SOURCE}/tests/packaging/consumer/consumer.c
    -o ${WORK}/pkg-config-host -ldl)
run(${WORK}/pkg-config-host)
message(STATUS "${out}")
file(REMOVE_RECURSE ${WORK})
