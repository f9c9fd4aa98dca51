# Writes OUTPUT with the version text "<rev>.<YYYYMMDD>.<HHMMSS>" and the
# platform text, and VERSION_OUTPUT (when given) with the version text alone,
# for packaging. Run at every build; a file is rewritten only when it changes.
# The time is UTC, so that a later build always carries a later stamp, and it
# is SOURCE_DATE_EPOCH where that is set (reproducible builds).
set(revision "0000000")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE rev RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${rev}" 0 7 revision)
  endif()
endif()
string(TIMESTAMP stamp "%Y%m%d.%H%M%S" UTC)
set(content "// Generated at build time; do not edit.
#include \"app/build_info.h\"

namespace larkpost::app {
const char* const kVersionText = \"${revision}.${stamp}\";
const char* const kPlatformText = \"${PLATFORM}\";
}  // namespace larkpost::app
")

function(write_if_changed path text)
  set(old "")
  if(EXISTS ${path})
    file(READ ${path} old)
  endif()
  if(NOT "${old}" STREQUAL "${text}")
    file(WRITE ${path} "${text}")
  endif()
endfunction()

write_if_changed(${OUTPUT} "${content}")
if(VERSION_OUTPUT)
  write_if_changed(${VERSION_OUTPUT} "${revision}.${stamp}\n")
endif()
