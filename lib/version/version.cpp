/*
 * Joins the title with the release, commit and build date into one printable block.
 */
#include "lib/version/version.h"

#include "lib/base/format.h"

namespace zelvo::version {

std::string VersionText(std::string_view title) {
  return Format("%s\nVersion %s (%s)\nBuild date %s\n", title, Version(), GitVersion(), BuildDate());
}

}  // namespace zelvo::version
