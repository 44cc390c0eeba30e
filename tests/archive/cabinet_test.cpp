#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/cabinet.h"
#include "testkit/cabinet_fixture.h"

namespace quilo {
namespace {

using test::StoredCabinet;

TEST(Cabinet, ExpandsTheSingleMember) {
    const std::string content = "[Version]\r\nSignature=\"$Windows NT$\"\r\n";
    const auto cab = StoredCabinet({{"NET.INF", content}});
    std::string error;
    auto member = ExpandCabinet(cab, 1 << 20, &error);
    ASSERT_TRUE(member) << error;
    EXPECT_EQ(*member, content);
}

TEST(Cabinet, StoredNameTakesNoPart) {
    // The member's name would lead out of any directory; nothing is written
    // by it, the caller gets the bytes.
    const auto cab = StoredCabinet({{"../x", "payload"}, {"second", "ignored"}});
    auto member = ExpandCabinet(cab);
    ASSERT_TRUE(member);
    EXPECT_EQ(*member, "payload");
}

TEST(Cabinet, BadCabinetsFail) {
    const std::string content(3000, 'z');
    const auto good = StoredCabinet({{"F", content}});
    std::vector<uint8_t> notCab(good);
    notCab[0] = 'X';
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1000);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t limit;
    } cases[] = {
        {"empty", {}, 1 << 20},
        {"no signature", notCab, 1 << 20},
        {"data cut short", truncated, 1 << 20},
        {"member larger than the limit", good, 2000},
        {"declared size larger than the limit", StoredCabinet({{"F", "abc"}}, 0x7FFFFFFF), 1 << 20},
        {"no file", StoredCabinet({}), 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(ExpandCabinet(c.bytes, c.limit, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(Cabinet, ExtractsANamedMember) {
    const auto cab = StoredCabinet({{"other.sys", "other"}, {"I386\\E100B.SYS", "e100b"}, {"big.sys", std::string(5000, 'b')}});
    EXPECT_EQ(ExtractCabinetMember(cab, "e100b.sys"), "e100b") << "by its last component, without regard to case";
    EXPECT_EQ(ExtractCabinetMember(cab, "OTHER.SYS"), "other");
    std::string error;
    EXPECT_FALSE(ExtractCabinetMember(cab, "missing.sys", 1 << 20, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ExtractCabinetMember(cab, "big.sys", 4096, &error)) << "a member above the limit is refused";
    EXPECT_FALSE(ExtractCabinetMember(cab, "I386", 1 << 20));
    const auto truncated = std::vector<uint8_t>(cab.begin(), cab.begin() + static_cast<long>(cab.size() / 2));
    EXPECT_FALSE(ExtractCabinetMember(truncated, "big.sys"));
}

TEST(Cabinet, ExpandsAnSzddFile) {
    // SZDD: magic, method 'A', the last character of the name, the expanded
    // length, then LZSS groups: a control byte whose set bits say "literal".
    const std::string content = "rtl8139 driver bytes";
    std::string packed("SZDD\x88\xF0\x27\x33" "A" "s", 10);
    for (int i = 0; i < 4; ++i) packed.push_back(static_cast<char>(content.size() >> (8 * i)));
    for (size_t i = 0; i < content.size(); i += 8) {
        packed.push_back('\xFF');
        packed += content.substr(i, 8);
    }
    const std::vector<uint8_t> bytes(packed.begin(), packed.end());
    std::string error;
    EXPECT_EQ(ExpandCabinet(bytes, 1 << 20, &error), content) << error;
    EXPECT_FALSE(ExpandCabinet(bytes, 4, &error)) << "the declared length is above the limit";
}

// Debian has no LZX encoder; an LZX stream made of one "uncompressed" block
// is still LZX to the decoder. Bits are read from 16-bit little-endian words,
// most significant bit first:
//   1 bit   no E8 translation
//   3 bits  block type 3 (uncompressed)
//   24 bits block length
//   pad to the next 16-bit word; R0, R1, R2 (3 x 32 bits); the bytes;
//   one pad byte after an odd length
std::vector<uint8_t> LzxCabinet(const std::string& name, const std::string& content) {
    std::vector<uint8_t> cab = StoredCabinet({{name, content}});
    const uint32_t n = static_cast<uint32_t>(content.size());
    const uint32_t bits = (3u << 24 | n) << 4;  // 0, 011, length, 4 pad bits
    std::vector<uint8_t> stream = {static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24),
                                   static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
    for (int r = 0; r < 3; ++r) stream.insert(stream.end(), {1, 0, 0, 0});
    stream.insert(stream.end(), content.begin(), content.end());
    if (n & 1) stream.push_back(0);
    const uint32_t firstData = cab[36] | cab[37] << 8 | cab[38] << 16 | static_cast<uint32_t>(cab[39]) << 24;
    cab.resize(firstData + 8);
    cab[firstData + 4] = static_cast<uint8_t>(stream.size());
    cab[firstData + 5] = static_cast<uint8_t>(stream.size() >> 8);
    cab.insert(cab.end(), stream.begin(), stream.end());
    cab[42] = 0x03;  // LZX,
    cab[43] = 15;    // window of 2^15 bytes
    const uint32_t total = static_cast<uint32_t>(cab.size());
    for (int i = 0; i < 4; ++i) cab[8 + i] = static_cast<uint8_t>(total >> (8 * i));
    return cab;
}

TEST(Cabinet, ExpandsLzx) {
    for (const std::string& content : {std::string("lzx packed driver"), std::string(3000, 'z') + "end"}) {
        std::string error;
        EXPECT_EQ(ExpandCabinet(LzxCabinet("e100b.sys", content), 1 << 20, &error), content) << error;
        EXPECT_EQ(ExtractCabinetMember(LzxCabinet("E100B.SYS", content), "e100b.sys", 1 << 20, &error), content)
            << error;
    }
}

}  // namespace
}  // namespace quilo
