/*
 * Small host queries: the program's path, the host name and its short network form, the scratch
 * and run-time directories, and errno text. Each function stands alone and reports failure as an
 * empty string, except RuntimeDirectory, which always returns a path.
 */
#include "platform/system_info.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quilo {

std::string ProgramFilePath() {
    char path[PATH_MAX];
    // readlink does not terminate its output, so the returned length bounds the string.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<size_t>(n));
}

std::string ComputerName() {
    // The zeroed buffer and the size passed one short keep a terminator even when the name is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string NetBiosNameOf(std::string name) {
    // The name is cut at the first dot before the length cut, so "build-host.example.org" becomes
    // "BUILD-HOST"; only ASCII a to z are upper-cased.
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    if (name.size() > 15) name.resize(15);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

std::string NetBiosComputerName() { return NetBiosNameOf(ComputerName()); }

std::string TemporaryDirectoryFromEnvironment() {
    // The value was read into 300 bytes where this came from; a longer one
    // would be cut and name another directory, so it counts as unset.
    constexpr size_t kMaxValue = 299;
    for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string directory(value);
        // A value that is too long ends the search, and the next variable is not tried.
        if (directory.size() > kMaxValue) return {};
        if (directory.back() != '/') directory += '/';
        return directory;
    }
    return {};
}

std::string ErrorText(int errnoValue) {
    char buffer[512];
    // The GNU variant returns a pointer that may or may not be the buffer.
    const char* text = ::strerror_r(errnoValue, buffer, sizeof buffer);
    std::string result(text ? text : "");
    if (auto cut = result.find_first_of("\r\n"); cut != std::string::npos) result.resize(cut);
    if (result.size() > 511) result.resize(511);
    return result;
}

static bool UsableDirectory(const std::string& dir) {
    // An existing directory is accepted too, but only if it is writable and searchable.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

std::string RuntimeDirectory() {
    if (const char* env = std::getenv("QUILO_RUNTIME_DIR"); env && *env) {
        // The variable's path is returned whether or not it could be created or written.
        UsableDirectory(env);
        return env;
    }
    if (UsableDirectory("/run/quilo")) return "/run/quilo";
    std::string fallback = "/tmp/quilo-" + std::to_string(::getuid());
    UsableDirectory(fallback);
    return fallback;
}

}  // namespace quilo
