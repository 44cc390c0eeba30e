/*
 * Finds the program directory and the settings file, and reads and writes the working directory
 * stored in the shared settings image. IniPath, defined here, is the path RootFromSetting resolves
 * relative roots against.
 */
#include "core/paths.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>

#include "core/settings.h"
#include "platform/system_info.h"

namespace quilo {

std::string IniPath;

static bool EndsWithNoCase(const std::string& text, const char* suffix) {
    size_t n = std::strlen(suffix);
    return text.size() >= n && ::strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// Example: "/opt/quilo/Release/quilo" gives "/opt/quilo/". The suffix includes the slash, so
// "/opt/prerelease" keeps its name. A path with no slash comes back unchanged and without a
// trailing slash, and "/quilo" gives "/".
std::string ComputeProgramDirectory(const std::string& programPath) {
    auto slash = programPath.rfind('/');
    if (slash == std::string::npos) return programPath;
    std::string dir = programPath.substr(0, slash);
    for (const char* build : {"/DEBUG", "/RELEASE"}) {
        if (EndsWithNoCase(dir, build)) {
            dir.resize(dir.size() - std::strlen(build));
            break;
        }
    }
    return dir + "/";
}

const std::string& ProgramDirectory() {
    // Computed once, on first use; a static local is initialized only once even when several
    // threads reach it.
    static const std::string directory = ComputeProgramDirectory(ProgramFilePath());
    return directory;
}

std::string ComputeIniPath() {
    const char* name = std::getenv("QUILO_INI");
    if (name && *name == '/') return name;
    return ProgramDirectory() + (name ? name : "Quilo.ini");
}

std::string RootFromSetting(const std::string& text) {
    if (text.empty() || text[0] == '/' || IniPath.empty()) return text;
    auto slash = IniPath.rfind('/');
    if (slash == std::string::npos) return text;
    // Example: an IniPath of "/etc/quilo/Quilo.ini" with the text "tftp" gives "/etc/quilo/tftp".
    return IniPath.substr(0, slash + 1) + text;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SetWorkingDirectory(const std::string& path) {
    if (!IsDirectory(path)) return false;
    char full[PATH_MAX];
    // realpath resolves ".." and links, so the stored text is absolute. The length check leaves
    // room for the terminator in the fixed field.
    if (!::realpath(path.c_str(), full)) return false;
    if (std::strlen(full) >= sizeof SettingsImage::WorkingDirectory) return false;
    UpdateSettings([&](SettingsImage& s) { CopySettingText(s.WorkingDirectory, full); });
    return true;
}

std::string WorkingDirectory() {
    const auto settings = CurrentSettings();
    char copy[sizeof settings->WorkingDirectory];
    std::memcpy(copy, settings->WorkingDirectory, sizeof copy);
    copy[sizeof copy - 1] = '\0';
    return copy;
}

}  // namespace quilo
