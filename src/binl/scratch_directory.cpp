/*
 * Gives each cycle a private scratch directory made by mkdtemp, which creates it with mode 0700.
 * Remove deletes its entries, then the directory itself, and the destructor and every new Create
 * call it first. A mutex-guarded global records the running cycle's temporary directory for other
 * BINL code.
 */
#include "binl/scratch_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/unique_fd.h"

namespace quilo::binl {
namespace {

std::mutex g_temporaryLock;
std::string g_temporary;

}  // namespace

bool ScratchDirectory::Create(const std::string& base) {
    Remove();
    std::string pattern = base + "quilo-binl.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp replaces the XXXXXX in place and fails without touching path_.
    if (!::mkdtemp(buffer.data())) return false;
    path_ = std::string(buffer.data()) + "/";
    return true;
}

void ScratchDirectory::DeleteScratchFiles() const {
    if (path_.empty()) return;
    ::unlink((path_ + "Quilo.tmp").c_str());
    // Errors are ignored; a name that was never written simply does not exist.
    for (int i = 1; i <= 8; ++i) ::unlink((path_ + "Quilo" + std::to_string(i) + ".tmp").c_str());
}

void ScratchDirectory::Remove() {
    if (path_.empty()) return;
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
        // fdopendir takes over the descriptor it is given, and closedir closes it. The duplicate
        // keeps fd open for unlinkat.
        const int listing = ::dup(fd.get());
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!dir && listing >= 0) ::close(listing);
        if (dir) {
            std::vector<std::string> names;
            while (dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            ::closedir(dir);
            // Names are collected first so the directory is not changed while it is being read.
            // unlinkat without AT_REMOVEDIR removes non-directory entries only.
            for (const std::string& name : names) ::unlinkat(fd.get(), name.c_str(), 0);
        }
    }
    ::rmdir(path_.c_str());
    // Cleared even when rmdir failed, so a later Remove does nothing.
    path_.clear();
}

std::string TemporaryDirectory() {
    std::lock_guard lock(g_temporaryLock);
    return g_temporary;
}

void SetTemporaryDirectory(const std::string& path) {
    std::lock_guard lock(g_temporaryLock);
    g_temporary = path;
}

}  // namespace quilo::binl
