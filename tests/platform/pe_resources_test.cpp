/*
 * Tests the PE resource reader against images built by the test fixture: the file version, and
 * resources looked up by numeric or name ids, with names compared without case. It then feeds it
 * images that are cut short or damaged. For damaged input the only demand is that parsing either
 * fails or yields an image whose look-ups stay inside the buffer and find nothing where the
 * headers point nowhere.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/pe_resources.h"
#include "testkit/pe_fixture.h"

namespace quilo {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies four bytes at a byte offset into a value in host order, avoiding an unaligned read.
uint32_t ReadU32(const std::string& s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
void WriteU32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

TEST(PeResources, ReadsVersionAndNamedResources) {
    const std::string program = test::BuildPeFixture({0x0006000300020001ull, true, true});
    auto image = PeImage::Parse(Bytes(program));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->FileVersion(), 0x0006000300020001ull);
    EXPECT_TRUE(image->HasResource(std::u16string(u"MUI"), uint16_t{1}));
    EXPECT_TRUE(image->HasResource(std::u16string(u"mui"), uint16_t{1})) << "names compare without case";
    EXPECT_TRUE(image->HasResource(uint16_t{23}, std::u16string(u"BOOTMGR.XSL")));
    auto payload = image->FindResource(uint16_t{23}, std::u16string(u"bootmgr.xsl"));
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload->data()), payload->size()), "fixture resource\n");
    // A wrong id under a known type finds nothing, and so does a type that is absent.
    EXPECT_FALSE(image->HasResource(std::u16string(u"MUI"), uint16_t{2}));
    EXPECT_FALSE(image->HasResource(uint16_t{3}, uint16_t{1}));

    const std::string plainProgram = test::BuildPeFixture({0, false, true});
    auto plain = PeImage::Parse(Bytes(plainProgram));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->FileVersion(), 0u);
    EXPECT_FALSE(plain->HasResource(std::u16string(u"MUI"), uint16_t{1}));
}

TEST(PeResources, HostileImages) {
    const std::string program = test::BuildPeFixture({0x0001000000000000ull, true, true});
    ASSERT_FALSE(program.empty());
    // Offset 0x3C of the DOS header holds the file offset of the PE signature.
    const size_t pe = ReadU32(program, 0x3C);
    // Every prefix of a real program: parsing and look-ups stay in bounds.
    for (size_t length = 0; length <= program.size(); ++length) {
        const std::string cut = program.substr(0, length);
        if (auto image = PeImage::Parse(Bytes(cut))) {
            (void)image->FileVersion();
            (void)image->HasResource(std::u16string(u"MUI"), uint16_t{1});
        }
    }
    // Find the resource table's file offset through the parser's own view:
    // the first directory begins where its data-directory entry points.
    const size_t optional = pe + 24;
    // The optional header follows the four-byte signature and the 20-byte file header. In its
    // 64-bit layout the data directories begin 112 bytes in, and entry 2, of 8 bytes each, holds
    // the resource table's address followed by its size.
    const size_t resourceEntry = optional + 112 + 2 * 8;
    const uint32_t resourceRva = ReadU32(program, resourceEntry);
    ASSERT_NE(resourceRva, 0u);

    struct Case {
        const char* name;
        std::string bytes;
    };
    std::vector<Case> cases;
    {
        std::string s = program;
        WriteU32(s, 0x3C, 0xFFFFFFF0u);
        cases.push_back({"PE header offset past the end", s});
    }
    {
        std::string s = program;
        WriteU32(s, resourceEntry, 0x7FFFFFF0u);
        cases.push_back({"resource table outside every section", s});
    }
    {
        std::string s = program;
        WriteU32(s, resourceEntry + 4, 0xFFFFFFF0u);
        cases.push_back({"resource table larger than its section", s});
    }
    {
        std::string s = program;
        // Bytes 6 and 7 after the signature are the section count.
        s[pe + 6] = '\xFF';
        s[pe + 7] = '\xFF';
        cases.push_back({"section count far too high", s});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A rejected image is acceptable; an accepted one must find nothing and report version 0.
        if (auto image = PeImage::Parse(Bytes(c.bytes))) {
            EXPECT_FALSE(image->HasResource(std::u16string(u"MUI"), uint16_t{1}));
            EXPECT_EQ(image->FileVersion(), 0u);
        }
    }
    // Each byte of the resource table set to 0xFF in turn: counts, offsets and
    // name strings go wild; nothing reads outside the buffer.
    const size_t sectionTable = optional + static_cast<uint8_t>(program[pe + 20]) +
                                (static_cast<uint8_t>(program[pe + 21]) << 8);
    // Section headers start after the optional header, whose size is the 16-bit field at signature
    // + 20, and are 40 bytes each. Only the low byte of the section count is read here.
    for (size_t s = 0; s < static_cast<uint8_t>(program[pe + 6]); ++s) {
        const size_t header = sectionTable + s * 40;
        // Offset 12 is a section's address. Only the section starting at the resource table is
        // damaged, over its file data, which begins at the offset stored at 20 and runs for the
        // raw size stored at 16.
        if (ReadU32(program, header + 12) != resourceRva) continue;
        const size_t start = ReadU32(program, header + 20);
        const size_t size = ReadU32(program, header + 16);
        // Capped at the file size, so a raw size reaching past the end cannot index outside the
        // copy.
        for (size_t at = start; at < start + size && at < program.size(); ++at) {
            std::string damaged = program;
            damaged[at] = '\xFF';
            if (auto image = PeImage::Parse(Bytes(damaged))) {
                (void)image->FileVersion();
                (void)image->FindResource(uint16_t{23}, std::u16string(u"BOOTMGR.XSL"));
                (void)image->HasResource(std::u16string(u"MUI"), uint16_t{1});
            }
        }
    }
}

}  // namespace
}  // namespace quilo
