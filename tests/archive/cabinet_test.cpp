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

}  // namespace
}  // namespace quilo
