#pragma once
#include <optional>
#include <string>

namespace quilo::binl {

// Distributions name their files in any case ("I386", "i386", "Prodspec.ini")
// and BINL finds them on a case-sensitive disk. The entry below the root
// whose path equals `relative` without regard to case, each component taken
// as written first; its relative path ("/" separators), or none when there
// is no such entry or the path would leave the root.
std::optional<std::string> FindWindowsName(const std::string& root, const std::string& relative);

}  // namespace quilo::binl
