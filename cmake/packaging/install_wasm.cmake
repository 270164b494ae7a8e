# What `cmake --install` lays out for WebAssembly: both modules and the host kit's two files,
# where the web page loads them.
include(GNUInstallDirs)
install(TARGETS pallemo pallemo_scalar pallemo_kit pallemo_kit_scalar RUNTIME DESTINATION ${CMAKE_INSTALL_DATADIR}/pallemo/web)
