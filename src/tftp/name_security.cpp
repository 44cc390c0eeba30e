/*
 * Turns a client's requested name into a platform name, resolves it below the root and decides
 * whether the read or write may go ahead. The translated name feeds both ResolveRequestPath and
 * CheckSecurity, and the resolved path feeds the level 2 size test.
 */
#include "tftp/name_security.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "core/settings.h"
#include "platform/path_resolver.h"

namespace quilo::tftp {

std::string TranslateRequestName(std::string name, const SettingsImage& settings) {
    if (settings.TFTP_TranslateUnixFileNames)
        for (char& c : name)
            if (c == '/') c = '\\';
    // A ':' as the second character marks a drive letter, so "c:boot" becomes "C:boot".
    if (name.size() >= 2 && name[1] == ':')
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    if (settings.TFTP_BackSlashAsVirtualRoot && !name.empty() && name[0] == '\\') name.erase(0, 1);
    return name;
}

bool IsPlainName(const std::string& name) {
    return name.find("..") == std::string::npos && name.find("\\\\") == std::string::npos;
}

SecurityVerdict CheckSecurity(int level, bool isWrite, const std::string& translatedName,
                              const std::optional<std::string>& resolvedPath) {
    if (level == 0) return {};
    // Any level outside 0 to 3 refuses every request.
    if (level < 0 || level > 3) return {false, EACCES};
    if (!IsPlainName(translatedName) || !resolvedPath) return {false, ENOTDIR};
    if (!isWrite || level == 1) return {};
    if (level == 3) return {false, EPERM};
    // Level 2: a write may only fill a file that exists and is empty.
    struct stat st;
    // A missing file at level 2 is refused with error 0, so no system error explains it.
    if (::stat(resolvedPath->c_str(), &st) != 0) return {false, 0};
    if (st.st_size != 0) return {false, EEXIST};
    return {};
}

std::optional<std::string> ResolveRequestPath(const std::string& root, const std::string& translatedName, int level) {
    const auto confinement = level == 0 ? RootConfinement::Unconfined : RootConfinement::Confined;
    return ResolveBelowRoot(root, translatedName, confinement);
}

}  // namespace quilo::tftp
