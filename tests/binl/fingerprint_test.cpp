/*
 * Checks the pieces of a directory fingerprint. The first is a CRC-32 over bytes or text. The
 * second is a fold that XORs a running value with the CRC of a 36-byte entry record and the CRC of
 * the entry's name. The third reads that record for a name under an open directory descriptor,
 * with attributes, times and size taken from the file system.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "binl/fingerprint.h"
#include "platform/unique_fd.h"
#include "testkit/test_environment.h"

namespace quilo::binl {
namespace {

TEST(Crc32, KnownValues) {
    EXPECT_EQ(Crc32(std::string_view("")), 0x00000000u);
    EXPECT_EQ(Crc32(std::string_view("123456789")), 0xCBF43926u);
    EXPECT_EQ(Crc32(std::string_view("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(FoldEntry, XorsTheRecordCrcAndTheNameCrc) {
    EntryRecord record;
    record.attributes = kAttributeDirectory;
    record.creationTime = 0x0102030405060708ull;
    record.lastWriteTime = 0x1112131415161718ull;
    record.size = 0x0000000A0000000Bull;
    // The 36 bytes as they are laid out on disk by the original system.
    const uint8_t bytes[36] = {0x10, 0,    0,    0,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                               0,    0,    0,    0,    0,    0,    0,    0,    0x18, 0x17, 0x16, 0x15,
                               0x14, 0x13, 0x12, 0x11, 0x0A, 0,    0,    0,    0x0B, 0,    0,    0};
    // The expected value is computed from the hand-laid bytes, so a change to FoldEntry's field
    // order or byte order would fail here.
    const uint32_t expected = 0x5A5A5A5Au ^ Crc32(std::span<const uint8_t>(bytes, 36)) ^ Crc32(std::string_view("XP"));
    EXPECT_EQ(FoldEntry(0x5A5A5A5Au, record, "XP"), expected);
    // Folding the same entry twice cancels out: that is how a fingerprint of
    // a set of entries does not depend on their order.
    EXPECT_EQ(FoldEntry(FoldEntry(7, record, "XP"), record, "XP"), 7u);
}

TEST(FoldEntry, RecordOfAFileAndADirectory) {
    test::TempDir dir;
    dir.Write("file", std::string(1000, 'x'));
    ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.File("file").c_str(), 0444), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.File("file").c_str(), times, 0), 0);
    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));

    auto file = ReadEntryRecord(fd.get(), "file");
    ASSERT_TRUE(file);
    // Mode 0444 makes the file read-only, which shows as the ReadOnly attribute beside Normal.
    EXPECT_EQ(file->attributes, kAttributeNormal | kAttributeReadOnly);
    EXPECT_EQ(file->size, 1000u);
    EXPECT_EQ(file->lastAccessTime, 0u) << "reads change the access time; it must not take part";
    // Times are counts of 100 nanoseconds: 1700000000 seconds, shifted by 11644473600 seconds,
    // times 10000000, plus 500 ns counted as 5.
    EXPECT_EQ(file->lastWriteTime, (1700000000ull + 11644473600ull) * 10000000ull + 5);

    auto sub = ReadEntryRecord(fd.get(), "sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->attributes, kAttributeDirectory);
    // A directory reports size 0 and only the Directory attribute.
    EXPECT_EQ(sub->size, 0u);
    EXPECT_FALSE(ReadEntryRecord(fd.get(), "missing"));

    // Reading the file does not change its fold.
    const uint32_t before = FoldEntry(0, *file, "file");
    (void)dir.Read("file");
    EXPECT_EQ(FoldEntry(0, *ReadEntryRecord(fd.get(), "file"), "file"), before);
}

}  // namespace
}  // namespace quilo::binl
