#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quilo {

// Clients written for a case-insensitive file system with two separators ask
// for "\Boot\BCD" and "boot/bcd" alike. This finds the file they mean below a
// root on a case-sensitive disk.
enum class RootConfinement {
    // The name must stay below the root: ".." components, and symbolic links
    // whose target lies outside the root, make the lookup fail.
    Confined,
    // ".." components are kept as the file system reads them (the least
    // secure level of a service).
    Unconfined,
};

// Resolves a request name below the root directory. "\" and "/" both separate
// components; empty and "." components are skipped, so a leading separator or
// a doubled one stays below the root. Each component is taken as written when
// it exists, else as the first directory entry equal to it without regard to
// case (ASCII). A last component that exists in neither form is kept as
// written, so that a new file can be created under that name (a missing
// directory is kept as written too; opening the path then fails). Returns the
// path with "/" separators, or nothing when a confined name would leave the
// root.
std::optional<std::string> ResolveBelowRoot(const std::string& root, std::string_view name,
                                            RootConfinement confinement);

// True if the path lies within the root once both are resolved by the file
// system (symbolic links followed). A path that does not exist is judged by
// its existing parent directory.
bool PathStaysBelowRoot(const std::string& root, const std::string& path);

}  // namespace quilo
