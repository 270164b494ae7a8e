# Run by `cmake --install --component krita` (install(SCRIPT)), with PREFIX, PLUGINS (the plug-in
# folder under it), KRITA_PREFIX and KRITA_PLUGINS (the installed Krita's own) set. Where the
# prefix is not Krita's own (~/.local for one user), Krita finds the extension only when
# KRITA_PLUGIN_PATH names its folder, and that variable replaces Krita's own plug-in folder. So
# the install links Krita's own plug-ins beside the extension, and writes a launcher of the same
# name as Krita's (org.kde.krita.desktop) under PREFIX/share/applications, which takes the place
# of Krita's in the desktop's menu and for opening files (for ~/.local: the user's own
# applications folder) and starts Krita with KRITA_PLUGIN_PATH set.
# A package's staging (DESTDIR, or CPack's own folder) is not where a user starts Krita from: the
# links and the launcher are made only by an install for one user.
if(NOT "$ENV{DESTDIR}" STREQUAL "" OR PREFIX MATCHES "/_CPack_Packages/")
  message(STATUS "Not installed: Krita's plug-ins' links and the launcher (a package's staging, not a user's prefix)")
  return()
endif()
get_filename_component(prefix "${PREFIX}" REALPATH)
get_filename_component(krita_prefix "${KRITA_PREFIX}" REALPATH)
if(prefix STREQUAL krita_prefix)
  return()  # Krita's own plug-in folder: found without any of this
endif()
file(GLOB own RELATIVE "${KRITA_PLUGINS}" "${KRITA_PLUGINS}/*")
set(linked 0)
foreach(f ${own})
  if(NOT EXISTS "${PLUGINS}/${f}" AND NOT IS_SYMLINK "${PLUGINS}/${f}")
    file(CREATE_LINK "${KRITA_PLUGINS}/${f}" "${PLUGINS}/${f}" SYMBOLIC)
    math(EXPR linked "${linked} + 1")
  endif()
endforeach()
message(STATUS "Linked: ${linked} of Krita's own plug-ins from ${KRITA_PLUGINS} into ${PLUGINS}")
set(krita_launcher "${KRITA_PREFIX}/share/applications/org.kde.krita.desktop")
set(launcher "${PREFIX}/share/applications/org.kde.krita.desktop")
if(NOT EXISTS "${krita_launcher}")
  message(STATUS "Not installed: a launcher (Krita has none in ${krita_launcher}); start Krita with KRITA_PLUGIN_PATH=${PLUGINS}")
  return()
endif()
file(READ "${krita_launcher}" text)
# The folder as one quoted argument of an Exec line: \ " ` $ escaped inside the quotes, then
# every backslash doubled (the entry's string escapes), and % written %%.
string(REPLACE "\\" "\\\\" quoted "${PLUGINS}")
string(REGEX REPLACE "([\"`$])" "\\\\\\1" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
string(REPLACE "\nExec=" "\nExec=env \"KRITA_PLUGIN_PATH=${quoted}\" " text "${text}")
file(WRITE "${launcher}" "${text}")
message(STATUS "Installing: ${launcher} (Krita with pallemo's blending modes, from the menu and for opening files)")
