#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quilo::binl {

// CRC-32 of IEEE 802.3: reflected, initial value and final complement all
// ones. BINL uses it to notice changes (fingerprints, menus, databases).
uint32_t Crc32(std::span<const uint8_t> bytes);
uint32_t Crc32(std::string_view text);

// What a directory listing tells of an entry, in the form fingerprints are
// made of. The record is 36 bytes, little-endian:
//   | offset | size | field                                             |
//   |      0 |    4 | attributes: 0x10 directory, else 0x80; +0x01 when  |
//   |        |      | the owner may not write (read-only)                |
//   |      4 |    8 | creation time (birth time; 0 where there is none)  |
//   |     12 |    8 | last access: always 0, Linux updates it on reads   |
//   |        |      | and every start would look changed                 |
//   |     20 |    8 | last write time                                    |
//   |     28 |    4 | size, high 32 bits                                 |
//   |     32 |    4 | size, low 32 bits                                  |
// Times are FILETIMEs: 100 ns units since 1601-01-01 UTC.
struct EntryRecord {
    uint32_t attributes = 0;
    uint64_t creationTime = 0;
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint64_t size = 0;
};

inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeNormal = 0x80;

// The record of the entry `name` of the directory `directoryFd` (links are not
// followed); none when it cannot be read.
std::optional<EntryRecord> ReadEntryRecord(int directoryFd, const char* name);

// FILETIME of a POSIX time.
uint64_t FileTimeOf(int64_t seconds, uint32_t nanoseconds);

// Folds an entry into a fingerprint: XOR of the CRC-32 of its 36-byte record,
// then XOR of the CRC-32 of its name (without terminator).
uint32_t FoldEntry(uint32_t fingerprint, const EntryRecord& record, std::string_view name);

}  // namespace quilo::binl
