/*
 * Resolves a path confined below the root and returns it relative to the root, but only if it
 * exists.
 */
#include "binl/windows_names.h"

#include "binl/root_files.h"
#include "platform/path_resolver.h"

namespace quilo::binl {

std::optional<std::string> FindWindowsName(const std::string& root, const std::string& relative) {
    auto resolved = ResolveBelowRoot(root, relative, RootConfinement::Confined);
    if (!resolved) return std::nullopt;
    // Root "/srv/tftp" gives the prefix "/srv/tftp/", so a resolved "/srv/tftp/i386/ntldr" yields
    // "i386/ntldr"; a result outside that prefix gives none.
    const std::string prefix = root.empty() || root.back() == '/' ? root : root + "/";
    if (resolved->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string found = resolved->substr(prefix.size());
    if (!Exists(root, found)) return std::nullopt;
    return found;
}

}  // namespace quilo::binl
