#pragma once
#include <optional>
#include <string>

#include "core/settings.h"

namespace quilo::tftp {

// Applies TFTP_TranslateUnixFileNames ("/" becomes "\"), the upper-case drive
// letter and TFTP_BackSlashAsVirtualRoot (a leading "\" is dropped).
std::string TranslateRequestName(std::string name, const SettingsImage& settings);

// A plain name holds neither ".." nor "\\".
bool IsPlainName(const std::string& name);

// Outcome of the security check: allowed, or refused with the system error
// that explains why (0 when the level names none).
struct SecurityVerdict {
    bool allowed = true;
    int error = 0;
};

// TFTP_SecurityLevel applied to a translated name. The existence and size test
// of level 2 looks at the path the request resolves to below the root.
SecurityVerdict CheckSecurity(int level, bool isWrite, const std::string& translatedName,
                              const std::optional<std::string>& resolvedPath);

// Resolves a translated name below the working directory; at levels 1 to 3
// the name may not leave the root, through "..", an absolute path or a link.
std::optional<std::string> ResolveRequestPath(const std::string& root, const std::string& translatedName, int level);

}  // namespace quilo::tftp
