#pragma once
// The version strings every deliverable carries, fixed when it is built: the
// release, the source commit (40 lower-case hexadecimal digits; 40 zeros when
// the tree had no commit) and the build date in UTC
// ("2026-12-16T06:30:00+0000").

#include <string>
#include <string_view>

namespace zelvo::version {

std::string_view Version();
std::string_view GitVersion();
std::string_view BuildDate();

// The block the version options print: "<title>\nVersion <release> (<commit>)\nBuild date <date>\n".
std::string VersionText(std::string_view title);

}  // namespace zelvo::version
