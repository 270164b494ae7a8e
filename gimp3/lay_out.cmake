# The GIMP 3 plug-in's script as GIMP takes it: the source with the host kit's build id and the
# plug-ins' translations (MESSAGES) put in,
# executable, written only where its text changes.
#   cmake -DSOURCE=pallemo-gimp3.py -DID_FILE=kit_build_id.txt -DMESSAGES=messages.tsv -DOUT=.../pallemo-gimp3/pallemo-gimp3.py -P lay_out.cmake
file(READ "${ID_FILE}" id)
string(STRIP "${id}" id)
file(READ "${SOURCE}" text)
string(REPLACE "@PALLEMO_KIT_BUILD@" "${id}" text "${text}")
file(READ "${MESSAGES}" messages)
string(REPLACE "@PALLEMO_MESSAGES@" "${messages}" text "${text}")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
file(CHMOD "${OUT}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
