/*
 * Reads and writes the two-byte mode word kept in an extended attribute of an open file or folder.
 * Both setters read the current word first and merge into it, so bits 12..15 survive a mode
 * change. ShownMode turns the read result into the mode that a reply reports.
 */
#include "platform/mode_store.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace quilo {

std::optional<uint16_t> ReadModeWord(int fd) {
    uint8_t bytes[4] = {};
    // The 4-byte buffer lets a 3- or 4-byte value be read and then rejected by the length test
    // instead of passing as a word; longer values make the call fail.
    const ssize_t length = ::fgetxattr(fd, kModeAttributeName, bytes, sizeof bytes);
    if (length != 2) return std::nullopt;
    // Little-endian: the bytes {0xED, 0x81} give 0x81ED, which is mode 0755 with the link bit set.
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::optional<StoredMode> ReadStoredMode(int fd) {
    auto word = ReadModeWord(fd);
    if (!word) return std::nullopt;
    return StoredMode{static_cast<uint16_t>(*word & kStoredModeBits), (*word & kStoredLinkBit) != 0};
}

namespace {

bool WriteModeWord(int fd, uint16_t word) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
    return ::fsetxattr(fd, kModeAttributeName, bytes, sizeof bytes, 0) == 0;
}

uint16_t MergedWord(int fd, uint32_t mode) {
    const uint16_t old = ReadModeWord(fd).value_or(0);
    // Example: a stored 0x81A4 with mode 0755 gives (0x81A4 & 0xF000) | 0x01ED = 0x81ED.
    return static_cast<uint16_t>((old & ~kStoredModeBits) | (mode & kStoredModeBits));
}

}  // namespace

bool SetStoredMode(int fd, uint32_t mode) {
    if (mode >= 65535) return true;
    return WriteModeWord(fd, MergedWord(fd, mode));
}

bool SetStoredModeAndLink(int fd, uint32_t mode, bool link) {
    if (mode >= 65535) return true;
    uint16_t word = MergedWord(fd, mode);
    word = static_cast<uint16_t>(link ? (word | kStoredLinkBit) : (word & ~kStoredLinkBit));
    return WriteModeWord(fd, word);
}

bool RootSupportsModeStore(const std::string& root) {
    std::string path = root;
    // One trailing separator is dropped, but "/" on its own is kept whole.
    if (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return false;
    if (ReadModeWord(fd.get())) return true;
    // A probe attribute that is removed again, so that the root's own word
    // (none) stays as it was.
    static constexpr const char* kProbe = "user.quilo.probe";
    const uint8_t zero[2] = {};
    if (::fsetxattr(fd.get(), kProbe, zero, sizeof zero, 0) != 0) return false;
    ::fremovexattr(fd.get(), kProbe);
    return true;
}

uint16_t ShownMode(const std::optional<StoredMode>& stored, mode_t hostMode) {
    // A stored word of zero counts as unset, so host mode 04755 is shown as 0755.
    if (stored && stored->mode != 0) return stored->mode;
    return static_cast<uint16_t>(hostMode & 0777);
}

}  // namespace quilo
