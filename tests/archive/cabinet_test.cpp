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

}  // namespace
}  // namespace quilo
