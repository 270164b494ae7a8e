# Makes the Krita launcher of a per-user install staged under STAGE (the future ~/.local)
# relocatable: the install wrote the staging folder into its Exec line; the archive's launcher
# finds the extension under the user's own home instead, through sh, as the desktop entry's
# quoting rules ask ("\\$" and "\\"" inside a quoted argument).
# Usage: cmake -DSTAGE=dir -DPLUGINS=lib/x86_64-linux-gnu/kritaplugins -P krita_launcher.cmake
cmake_minimum_required(VERSION 3.20)
set(launcher "${STAGE}/share/applications/org.kde.krita.desktop")
if(NOT EXISTS "${launcher}")
  message(FATAL_ERROR "no launcher at ${launcher}")
endif()
file(READ "${launcher}" text)
set(staged "Exec=env \"KRITA_PLUGIN_PATH=${STAGE}/${PLUGINS}\" ")
string(FIND "${text}" "${staged}" at)
if(at LESS 0)
  message(FATAL_ERROR "${launcher} does not start Krita with KRITA_PLUGIN_PATH=${STAGE}/${PLUGINS}")
endif()
# Exec=sh -c "KRITA_PLUGIN_PATH=\"$HOME/.local/PLUGINS\" exec krita \"$@\"" krita %F, escaped.
string(REGEX MATCH "${staged}([^ \n]+)" _ "${text}")
set(program "${CMAKE_MATCH_1}")
set(relocatable "Exec=sh -c \"KRITA_PLUGIN_PATH=\\\\\"\\\\$HOME/.local/${PLUGINS}\\\\\" exec ${program} \\\\\"\\\\$@\\\\\"\" ${program} ")
string(REPLACE "${staged}${program} " "${relocatable}" text "${text}")
file(WRITE "${launcher}" "${text}")
