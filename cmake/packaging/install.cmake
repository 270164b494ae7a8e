# What `cmake --install` lays out, and the CMake and pkg-config packages that find it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
  set(PALLEMO_MODULE_INSTALL_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(PALLEMO_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pallemo)
endif()
set(PALLEMO_MODULE_FILE pallemo${CMAKE_SHARED_MODULE_SUFFIX})
set(PALLEMO_MODULE_INSTALL_PATH ${PALLEMO_MODULE_INSTALL_DIR}/${PALLEMO_MODULE_FILE})
set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/pallemo)

# The header as a target of its own: hosts include it and load the module themselves.
add_library(pallemo_headers INTERFACE)
add_library(pallemo::headers ALIAS pallemo_headers)
set_target_properties(pallemo_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(pallemo_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(FILES ${PROJECT_SOURCE_DIR}/include/pallemo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS pallemo LIBRARY DESTINATION ${PALLEMO_MODULE_INSTALL_DIR})
install(TARGETS pallemo_headers EXPORT pallemoTargets)
if(TARGET pallemo-host)
  install(TARGETS pallemo-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # pallemo-host looks for the module beside itself first.
  set_property(TARGET pallemo-host APPEND PROPERTY COMPILE_DEFINITIONS
    PALLEMO_INSTALLED_MODULE_DIR="../${PALLEMO_MODULE_INSTALL_DIR}/")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/exports/pallemo.def ${PROJECT_SOURCE_DIR}/exports/pallemo.map
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pallemo)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The guides the README links to, with their pictures, in the same relative place.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

install(EXPORT pallemoTargets NAMESPACE pallemo:: DESTINATION ${config_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pallemoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pallemoConfig.cmake
  INSTALL_DESTINATION ${config_dir}
  PATH_VARS PALLEMO_MODULE_INSTALL_PATH)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pallemoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pallemoConfig.cmake ${PROJECT_BINARY_DIR}/pallemoConfigVersion.cmake
        DESTINATION ${config_dir})

# pallemo.pc finds the prefix from its own folder, so an unpacked archive works where it lies.
file(RELATIVE_PATH PALLEMO_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pallemo.pc.in ${PROJECT_BINARY_DIR}/pallemo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pallemo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Linux tarball: the install tree, by cpack.
set(CPACK_PACKAGE_NAME pallemo)
set(CPACK_PACKAGE_VENDOR "The pallemo developers")
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR "")
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" system)
set(CPACK_PACKAGE_FILE_NAME pallemo-${PROJECT_VERSION}-${system})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
