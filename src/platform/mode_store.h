#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quilo {

// The per-file POSIX mode that the FTP and NFS services keep for files and
// folders of a served root. Linux has no alternate data streams, so the word
// lives in the extended attribute "user.quilo.pfa" of the file or folder: it
// stays with the inode through renames and goes with it on delete, and shows
// in no listing. Copies keep it only when asked to (cp -a, rsync -X,
// tar --xattrs).
//
//   bits 0..8    rwx for owner, group, other
//   bits 9..11   sticky, set-group-id, set-user-id
//   bits 12..14  not ours: kept as they are
//   bit 15       the file is a symbolic link whose target is its content
//   stored as 2 bytes, little-endian
//
// Every call takes a descriptor opened through the confined open (a regular
// file or a directory, read-only is enough); the host's own permission bits
// are never touched.

inline constexpr const char* kModeAttributeName = "user.quilo.pfa";
inline constexpr uint16_t kStoredModeBits = 0x0FFF;
inline constexpr uint16_t kStoredLinkBit = 0x8000;

struct StoredMode {
    uint16_t mode = 0;  // word & 0xFFF
    bool link = false;  // word & 0x8000
};

// The raw word when the attribute holds exactly 2 bytes.
std::optional<uint16_t> ReadModeWord(int fd);
// Mode and link mark, when a word is stored.
std::optional<StoredMode> ReadStoredMode(int fd);
// Replaces bits 0..11 and keeps 12..15 of the stored word (a word that cannot
// be read counts as 0). A mode of 65535 or more changes nothing and succeeds.
// False when the file system refuses user attributes (errno tells why).
bool SetStoredMode(int fd, uint32_t mode);
// The same, then sets or clears the link mark.
bool SetStoredModeAndLink(int fd, uint32_t mode, bool link);
// True when the file system of the root directory keeps user attributes:
// the root already carries a word, or one can be written and removed again.
bool RootSupportsModeStore(const std::string& root);

// The mode a listing or an attribute reply shows: the stored word when there
// is a non-zero one, else the host's own permission bits without set-id and
// sticky bits (Linux has real bits, and a tree booted over NFS needs the
// execute bits of its programs).
uint16_t ShownMode(const std::optional<StoredMode>& stored, mode_t hostMode);

}  // namespace quilo
