/*
 * Tests the parser for the boot-component manifest, whose lines hold an eight-digit hex CRC, a
 * decimal size and a path separated by single spaces. It also checks that the embedded manifest
 * describes the embedded 7z archive member by member: path, size and CRC-32.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "archive/embedded_file.h"
#include "archive/seven_zip.h"
#include "binl/boot_components.h"
#include "binl/crc32.h"
#include "regex/regex.h"

namespace quilo::binl {
namespace {

TEST(ComponentManifest, ReadsLinesAndRefusesDamagedOnes) {
    auto entries = ParseComponentManifest("0a1b2c3d 42 BM/PXEQUILO/BIOS/pxequilo.0\n\nffffffff 0 Quilo1.tmp\n");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].crc, 0x0a1b2c3du);
    EXPECT_EQ((*entries)[0].size, 42u);
    EXPECT_EQ((*entries)[0].path, "BM/PXEQUILO/BIOS/pxequilo.0");
    EXPECT_EQ((*entries)[1].path, "Quilo1.tmp");
    // Each bad line breaks one rule: seven or nine hex digits, a non-numeric size, a missing or
    // empty path, a non-hex CRC, a doubled space, or a size too large to hold.
    for (const char* bad : {"0a1b2c3 42 x", "0a1b2c3dd 42 x", "0a1b2c3d x", "0a1b2c3d 42", "0a1b2c3d 42 ",
                            "zzzzzzzz 1 x", "0a1b2c3d  42 x", "0a1b2c3d 99999999999999999999999 x"})
        EXPECT_FALSE(ParseComponentManifest(bad)) << bad;
    // Empty input parses successfully and is not treated as a failure.
    EXPECT_TRUE(ParseComponentManifest(""));
}

TEST(ComponentManifest, DescribesTheCarriedArchive) {
    const std::span<const uint8_t> manifest = embedded::BootComponentsManifest();
    auto entries =
        ParseComponentManifest(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
    ASSERT_TRUE(entries);
    std::map<std::string, std::string> members;
    // The callback collects every member and returns true to keep reading. A positive result means
    // at least one member was read.
    ASSERT_GT(Read7zMembers(embedded::BootComponentsArchive(), Regex(".*"),
                            [&](const std::string& path, std::string_view content) {
                                members[path] = std::string(content);
                                return true;
                            }),
              0);
    // Equal counts, together with every entry being found below, tie the manifest to the archive's
    // contents.
    ASSERT_EQ(entries->size(), members.size());
    for (const ComponentEntry& entry : *entries) {
        SCOPED_TRACE(entry.path);
        ASSERT_TRUE(members.count(entry.path));
        EXPECT_EQ(entry.size, members[entry.path].size());
        EXPECT_EQ(entry.crc, Crc32Of(members[entry.path].data(), members[entry.path].size()));
    }
}

}  // namespace
}  // namespace quilo::binl
