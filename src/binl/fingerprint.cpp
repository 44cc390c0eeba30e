/*
 * Turns directory entries into fixed 36-byte little-endian records and folds them into a CRC-32
 * fingerprint. ReadEntryRecord takes an entry's statx data without following links and maps its
 * mode and times into an EntryRecord. FoldEntry then serializes that record and XORs both its
 * CRC-32 and the name's CRC-32 into the running value. Since XOR commutes, the result does not
 * depend on the order entries are folded in.
 */
#include "binl/fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>


#include "binl/crc32.h"

namespace quilo::binl {
namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpochSeconds = 11644473600;

void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
    PutU32(p, static_cast<uint32_t>(v));
    PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace

uint32_t Crc32(std::span<const uint8_t> bytes) { return Crc32Of(bytes.data(), bytes.size()); }
uint32_t Crc32(std::string_view text) { return Crc32Of(text.data(), text.size()); }

uint64_t FileTimeOf(int64_t seconds, uint32_t nanoseconds) {
    // Times before 1601-01-01 have no FILETIME and map to 0. For seconds 0, nanoseconds 0 the
    // result is 11644473600 * 10000000 = 116444736000000000; the part of nanoseconds below 100 is
    // dropped.
    if (seconds < -kFileTimeEpochSeconds) return 0;
    return static_cast<uint64_t>(seconds + kFileTimeEpochSeconds) * 10000000u + nanoseconds / 100;
}

std::optional<EntryRecord> ReadEntryRecord(int directoryFd, const char* name) {
    struct statx info {};
    if (::statx(directoryFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return std::nullopt;
    EntryRecord record;
    record.attributes = S_ISDIR(info.stx_mode) ? kAttributeDirectory : kAttributeNormal;
    // Read-only follows only the owner's write bit; group and other bits are ignored.
    if (!(info.stx_mode & S_IWUSR)) record.attributes |= kAttributeReadOnly;
    // Without a reported birth time, creationTime keeps its default 0.
    if (info.stx_mask & STATX_BTIME) record.creationTime = FileTimeOf(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
    record.lastWriteTime = FileTimeOf(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    // Windows lists a directory with size 0.
    record.size = S_ISDIR(info.stx_mode) ? 0 : info.stx_size;
    return record;
}

uint32_t FoldEntry(uint32_t fingerprint, const EntryRecord& record, std::string_view name) {
    uint8_t bytes[36];
    PutU32(bytes, record.attributes);
    PutU64(bytes + 4, record.creationTime);
    PutU64(bytes + 12, record.lastAccessTime);
    PutU64(bytes + 20, record.lastWriteTime);
    // The size goes high half first, unlike PutU64, which writes the low half first.
    PutU32(bytes + 28, static_cast<uint32_t>(record.size >> 32));
    PutU32(bytes + 32, static_cast<uint32_t>(record.size));
    fingerprint ^= Crc32(std::span<const uint8_t>(bytes, sizeof bytes));
    return fingerprint ^ Crc32(name);
}

}  // namespace quilo::binl
