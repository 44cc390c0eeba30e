#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fileserv/nfs_handles.h"
#include "platform/unique_fd.h"

namespace quilo::fileserv {

// NFS version 3 statuses (RFC 1813); version 2 shares the small ones.
enum NfsStatus : uint32_t {
    kNfsOk = 0,
    kNfsErrPerm = 1,
    kNfsErrNoEnt = 2,
    kNfsErrIo = 5,
    kNfsErrNxio = 6,
    kNfsErrAcces = 13,
    kNfsErrExist = 17,
    kNfsErrXdev = 18,
    kNfsErrNotDir = 20,
    kNfsErrIsDir = 21,
    kNfsErrInval = 22,
    kNfsErrFBig = 27,
    kNfsErrNoSpc = 28,
    kNfsErrRofs = 30,
    kNfsErrNameTooLong = 63,
    kNfsErrNotEmpty = 66,
    kNfsErrDQuot = 69,
    kNfsErrStale = 70,
    kNfsErrBadHandle = 10001,
    kNfsErrNotSupp = 10004,
    kNfsErrTooSmall = 10005,
};

// File types of fattr3 (ftype3).
enum NfsType : uint32_t { kTypeReg = 1, kTypeDir = 2, kTypeBlk = 3, kTypeChr = 4, kTypeLnk = 5, kTypeSock = 6, kTypeFifo = 7 };

// The attributes both versions report, taken from lstat and the mode store.
struct NfsAttributes {
    uint32_t type = 0;
    uint32_t mode = 0;  // permission and set-id/sticky bits only
    uint32_t nlink = 0;
    uint32_t uid = 0, gid = 0;
    uint64_t size = 0, used = 0;
    uint32_t rdevMajor = 0, rdevMinor = 0;
    uint64_t fileid = 0;
    timespec atime{}, mtime{}, ctime{};
};

inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxPathLength = 4095;
inline constexpr size_t kMaxLinkTarget = 1024;

// The exported directory: a descriptor of its root, opened once at start,
// beneath which every name is resolved (no link is followed by the server and
// nothing above the root can be named), the configured owner and the
// read-only rule.
class NfsExport {
public:
    NfsExport(const std::string& root, uint32_t uid, uint32_t gid, bool readOnly);
    bool Valid() const { return root_.valid(); }
    bool ReadOnly() const { return readOnly_; }
    bool ModeStore() const { return modeStore_; }
    int RootFd() const { return root_.get(); }

    // The directory holding `path` and the last component ("." for the root).
    UniqueFd OpenParent(const std::string& path, std::string& leaf) const;
    // Opens `path` itself without following a link at its end.
    UniqueFd Open(const std::string& path, int flags, mode_t mode = 0) const;
    bool Lstat(const std::string& path, struct stat& info) const;
    std::optional<NfsAttributes> Attributes(const std::string& path) const;
    std::optional<NfsAttributes> AttributesOf(const std::string& path, const struct stat& info) const;
    // True for a regular file that the mode store marks as a link.
    bool IsMarkedLink(const std::string& path) const;
    // 0 when the path names an existing entry, else NOENT.
    uint32_t CheckPath(const std::string& path) const;

private:
    UniqueFd root_;
    uint32_t uid_, gid_;
    bool readOnly_;
    bool modeStore_ = false;
};

// "dir/name" ("name" in the root).
std::string JoinPath(const std::string& directory, const std::string& name);
// The folder part of a path ("" for an entry of the root and for the root).
std::string ParentPath(const std::string& path);
// A name a client may give for a new or existing entry: "", ".", "..", a "/"
// or a NUL are refused (ACCES, or EXIST when creating "." or ".."), and names
// over 255 bytes are NAMETOOLONG. 0 when fine.
uint32_t NameStatus(std::string_view name, bool creating);
// The status for a failed system call.
uint32_t ErrnoStatus(int error);

}  // namespace quilo::fileserv
