# Writes the source file that fixes the version strings of a build:
#   cmake -DSOURCE_DIR=<repo> -DOUTPUT=<file.cpp> -DRELEASE=<release> -P version-stamp.cmake
# The file is rewritten only when the release or the commit changed, so an
# unchanged tree relinks nothing; the build date is the time of that rewrite.

execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE commit
  RESULT_VARIABLE rc
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
string(LENGTH "${commit}" commit_length)
if(NOT rc EQUAL 0 OR NOT commit_length EQUAL 40 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()

set(marker "// stamp: ${RELEASE} ${commit}")
if(EXISTS "${OUTPUT}")
  file(STRINGS "${OUTPUT}" first_line LIMIT_COUNT 1)
  if(first_line STREQUAL marker)
    return()
  endif()
endif()

string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%S+0000" UTC)
file(WRITE "${OUTPUT}.tmp" "${marker}
// Generated at build time; do not edit.
#include \"lib/version/version.h\"

namespace zelvo::version {

std::string_view Version() { return \"${RELEASE}\"; }
std::string_view GitVersion() { return \"${commit}\"; }
std::string_view BuildDate() { return \"${build_date}\"; }

}  // namespace zelvo::version
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
