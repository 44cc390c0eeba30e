#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

namespace quilo {

// The one way a service opens anything below a served root. The name is
// resolved by the kernel beneath a descriptor of the root in the same call that
// opens it (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so a link
// swapped in between a check and the open cannot lead outside the root. Where
// openat2 is missing, every component is opened with O_NOFOLLOW, one at a
// time, so any symbolic link on the way fails the open.
//
// `relative` uses "/" separators; leading "/" are ignored (the root is the
// top). A component ".." that would leave the root fails with EXDEV (openat2)
// or EACCES (the walk refuses ".." altogether). The descriptor is
// close-on-exec. On failure the result is invalid and errno tells why.

// Opens the root directory itself (O_PATH is not used: the descriptor is
// also good for fdopendir after a dup).
UniqueFd OpenRoot(const std::string& root);

// Opens `relative` beneath the directory descriptor `rootFd`. `flags` are
// open(2) flags (O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_DIRECTORY, ...).
UniqueFd OpenBeneath(int rootFd, const std::string& relative, int flags, mode_t mode = 0644);

// Same, taking the root by name.
UniqueFd OpenBeneath(const std::string& root, const std::string& relative, int flags, mode_t mode = 0644);

// Opens a regular file beneath the root and checks the opened descriptor:
// anything but a regular file fails with EISDIR (a directory) or EINVAL
// (devices, fifos, sockets). `info`, when given, receives its fstat.
UniqueFd OpenRegularBeneath(const std::string& root, const std::string& relative, int flags, mode_t mode = 0644,
                            struct stat* info = nullptr);

// For operations that name an entry (mkdir, unlink, rename, stat without
// following): opens the directory that holds the last component beneath the
// root and gives back that component. The leaf is never "", "." or "..";
// such a name fails with EINVAL. Use the *at calls with AT_SYMLINK_NOFOLLOW
// or equivalent on (result, leaf).
UniqueFd OpenParentBeneath(const std::string& root, const std::string& relative, std::string& leaf);

// True when the running kernel offers openat2 (tests use it to cover both paths).
bool HaveOpenat2();
// Tests only: force the component walk even where openat2 exists.
void ForceComponentWalk(bool force);

}  // namespace quilo
