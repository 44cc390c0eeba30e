/*
 * Maps a client's request name onto a path below a root directory. The name is split into
 * components. Each component is taken as written when it exists, or else matched without regard to
 * case within its directory. In confined mode the finished path is also checked against the root
 * after realpath has followed symbolic links.
 */
#include "platform/path_resolver.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

namespace quilo {
namespace {

std::vector<std::string> SplitComponents(std::string_view name) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : name) {
        if (c == '/' || c == '\\') {
            // Empty and "." parts are dropped here while ".." is kept for the caller, so
            // "\Boot\\./BCD" gives {"Boot", "BCD"}.
            if (!current.empty() && current != ".") parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty() && current != ".") parts.push_back(current);
    return parts;
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat is used so that a link whose target is missing still counts as existing; realpath then
    // fails on it.
    return ::lstat(path.c_str(), &st) == 0;
}

// The first entry of the directory equal to the name without regard to case.
std::optional<std::string> FindNoCase(const std::string& directory, const std::string& name) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    // When a directory holds several case variants of the name, readdir order decides which one
    // wins.
    while (dirent* entry = ::readdir(dir.get())) {
        if (::strcasecmp(entry->d_name, name.c_str()) == 0) return std::string(entry->d_name);
    }
    return std::nullopt;
}

std::optional<std::string> RealPath(const std::string& path) {
    char full[PATH_MAX];
    if (!::realpath(path.c_str(), full)) return std::nullopt;
    return std::string(full);
}

bool IsWithin(const std::string& root, const std::string& path) {
    if (path == root) return true;
    if (root == "/") return true;
    // The slash test keeps root "/srv/tftp" from counting "/srv/tftpx" as inside it.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::string Join(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace

bool PathStaysBelowRoot(const std::string& root, const std::string& path) {
    auto realRoot = RealPath(root);
    if (!realRoot) return false;
    // A name still to be created is judged by its deepest existing ancestor;
    // anything that exists must resolve, so a dangling link fails.
    std::string existing = path;
    // Example: "/srv/tftp/new/file" with "new" missing is judged by "/srv/tftp". A relative name
    // with no slash that does not exist fails.
    while (!Exists(existing)) {
        auto slash = existing.rfind('/');
        if (slash == std::string::npos) return false;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    auto real = RealPath(existing);
    return real && IsWithin(*realRoot, *real);
}

std::optional<std::string> ResolveBelowRoot(const std::string& root, std::string_view name,
                                            RootConfinement confinement) {
    const bool confined = confinement == RootConfinement::Confined;
    std::vector<std::string> parts = SplitComponents(name);
    std::string path = root.empty() ? "." : root;
    for (const std::string& part : parts) {
        if (part == "..") {
            // A ".." is refused before the file system is touched, and the realpath check that
            // follows still catches links.
            if (confined) return std::nullopt;
            path = Join(path, part);
            continue;
        }
        std::string candidate = Join(path, part);
        if (!Exists(candidate)) {
            // The exact spelling is tried first, and the case-insensitive scan of the directory
            // runs only when that spelling is missing.
            if (auto match = FindNoCase(path, part)) candidate = Join(path, *match);
        }
        // A missing directory is kept as written: the open that follows
        // reports it as a missing file.
        path = std::move(candidate);
    }
    if (confined && !PathStaysBelowRoot(root.empty() ? "." : root, path)) return std::nullopt;
    return path;
}

}  // namespace quilo
