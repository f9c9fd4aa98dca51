# Writes OUTPUT with the version text "<rev>.<YYYYMMDD>.<HHMMSS>" and the
# platform text. Run at every build; the file is rewritten only when it changes.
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
string(TIMESTAMP stamp "%Y%m%d.%H%M%S")
set(content "// Generated at build time; do not edit.
#include \"app/build_info.h\"

namespace larkpost::app {
const char* const kVersionText = \"${revision}.${stamp}\";
const char* const kPlatformText = \"${PLATFORM}\";
}  // namespace larkpost::app
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
