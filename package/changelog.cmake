# Writes OUTPUT, a gzip-compressed Debian changelog of one entry for the build
# whose version text is in VERSION_FILE. Arguments: VERSION_FILE,
# PROJECT_VERSION, MAINTAINER, OUTPUT.
include(${CMAKE_CURRENT_LIST_DIR}/debian_version.cmake)
larkpost_read_version_text(text "${VERSION_FILE}")
larkpost_debian_version(version "${PROJECT_VERSION}" "${text}")
string(REGEX MATCH "^[0-9a-f]+" revision "${text}")
# The time of writing, or SOURCE_DATE_EPOCH where that is set.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
file(WRITE "${plain}" "larkpost (${version}) unstable; urgency=medium

  * Built from revision ${revision}.

 -- ${MAINTAINER}  ${date}
")
execute_process(COMMAND gzip -9nf "${plain}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${plain} failed")
endif()
