# What `cmake --install` lays out for WebAssembly: both modules, where the web page loads them.
include(GNUInstallDirs)
install(TARGETS pallemo pallemo_scalar RUNTIME DESTINATION ${CMAKE_INSTALL_DATADIR}/pallemo/web)
