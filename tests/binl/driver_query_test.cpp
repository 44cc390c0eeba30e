// The driver-query messages: what an NCQ is read as, the NCR bytes, the
// console record and the dispatch of what arrives on port 4011.
#include "binl/driver_query.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ncr_bytes.h"

#include "binl/ris_assets.h"

namespace quilo::binl {
namespace {

// Builds an NCQ: a 54-byte head with the signature at 0, vendor and device little-endian at 36 and
// 38, and the compare count little-endian at 52, followed by the path bytes.
std::vector<uint8_t> Query(uint16_t vendor, uint16_t device, uint16_t count, const std::string& path) {
    std::vector<uint8_t> bytes(54, 0);
    const uint8_t head[] = {0x81, 'N', 'C', 'Q'};
    std::memcpy(bytes.data(), head, 4);
    bytes[36] = static_cast<uint8_t>(vendor);
    bytes[37] = static_cast<uint8_t>(vendor >> 8);
    bytes[38] = static_cast<uint8_t>(device);
    bytes[39] = static_cast<uint8_t>(device >> 8);
    bytes[52] = static_cast<uint8_t>(count);
    bytes[53] = static_cast<uint8_t>(count >> 8);
    bytes.insert(bytes.end(), path.begin(), path.end());
    return bytes;
}

TEST(NetCardQuery, ReadsOnlyTheBytesReceived) {
    const auto full = Query(0x8086, 0x1229, 30, std::string("\\\\S\\WIA_RIS_SHARE\\WIA_RIS\\XP\0junk", 33));
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint16_t vendor, device, count;
        std::string path;
    } cases[] = {
        {"whole", full, 0x8086, 0x1229, 30, "\\\\S\\WIA_RIS_SHARE\\WIA_RIS\\XP"},
        {"empty", {}, 0, 0, 0, ""},
        {"4 bytes", {0x81, 'N', 'C', 'Q'}, 0, 0, 0, ""},
        {"cut in the device id", std::vector<uint8_t>(full.begin(), full.begin() + 39), 0x8086, 0x29, 0, ""},
        {"path without terminator", Query(1, 2, 65535, "abc"), 1, 2, 65535, "abc"},
        {"all 0xFF", std::vector<uint8_t>(1700, 0xFF), 0xFFFF, 0xFFFF, 0xFFFF, std::string(1500 - 54, '\xFF')},
    };
    // The whole query's path stops at its NUL. The 28-character path plus NUL and junk is 33
    // bytes, and the count of 30 does not extend it. Cut at 39 bytes, only the device's low byte
    // at 38 is read, giving 0x29. Bytes past 1500 are ignored, so 1700 bytes of 0xFF give a
    // 1446-byte path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NetCardQuery query = DecodeNetCardQuery(c.bytes);
        EXPECT_EQ(query.vendor, c.vendor);
        EXPECT_EQ(query.device, c.device);
        EXPECT_EQ(query.compareCount, c.count);
        EXPECT_EQ(query.sourcePath, c.path);
    }
}

TEST(NetCardResponse, PositiveAndNegativeLayouts) {
    const auto answer = BuildPositiveNcr(0x10ec, 0x8139, "rtl8139.sys", "rtl8139");
    ASSERT_GE(answer.size(), 36u);
    EXPECT_EQ(std::memcmp(answer.data(), "\x82NCR", 4), 0);
    EXPECT_EQ(test::NcrU32(answer, 4), answer.size());
    EXPECT_EQ(test::NcrU32(answer, 8), 0u);
    EXPECT_EQ(test::NcrU32(answer, 12), 2u);
    EXPECT_EQ(test::NcrU32(answer, 16), 36u);
    EXPECT_EQ(test::NcrUtf16At(answer, 36), "PCI\\VEN_10EC&DEV_8139");
    // The hardware id is 21 characters plus NUL in UTF-16, 44 bytes, so the driver name starts at
    // 80. rtl8139.sys then takes 24 bytes and rtl8139 takes 16, which sets the next two offsets.
    EXPECT_EQ(test::NcrU32(answer, 20), 36u + 2 * 22);
    EXPECT_EQ(test::NcrUtf16At(answer, test::NcrU32(answer, 20)), "rtl8139.sys");
    EXPECT_EQ(test::NcrU32(answer, 24), test::NcrU32(answer, 20) + 2 * 12);
    EXPECT_EQ(test::NcrUtf16At(answer, test::NcrU32(answer, 24)), "rtl8139");
    EXPECT_EQ(test::NcrU32(answer, 28), 62u);
    const size_t parameters = test::NcrU32(answer, 32);
    EXPECT_EQ(parameters, test::NcrU32(answer, 24) + 2 * 8);
    const std::string block(reinterpret_cast<const char*>(answer.data() + parameters), 62);
    // The parameter block is NUL-separated strings closed by an extra NUL, 62 bytes in all.
    EXPECT_EQ(block, std::string("Description\0" "2\0Ris NIC Card\0Characteristics\0" "1\0" "132\0BusType\0" "1\0" "5\0\0",
                                 62));
    EXPECT_EQ(answer.size(), parameters + 62 + 2);

    const auto negative = BuildNegativeNcr();
    EXPECT_EQ(negative, (std::vector<uint8_t>{0x82, 'N', 'C', 'R', 4, 0, 0, 0, 0x0D, 0, 0, 0xC0}));
}

TEST(NetCardResponse, ConsoleRecordAndShownText) {
    const auto record = BuildBinlConsoleRecord("192.168.1.2", "NCR OK", "VEN=8086 DEV=1229\r\nforged" +
                                                                            std::string(600, 'x'));
    // The record puts the address at 0, the status at 16 and the text at 56. The text is cut to
    // 499 characters plus NUL, so 56 + 500 = 556.
    EXPECT_EQ(record.size(), 556u);
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data()), "192.168.1.2");
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 16), "NCR OK");
    const std::string text(reinterpret_cast<const char*>(record.data() + 56));
    EXPECT_EQ(text.size(), 499u);
    // CR and LF are shown as dots; in ShownText, LF and 0x7F become dots as well.
    EXPECT_EQ(text.substr(0, 25), "VEN=8086 DEV=1229..forged");
    EXPECT_EQ(ShownText("a\nb\x7f", 10), "a.b.");
}

TEST(BinlDispatch, TakesOnlyBinlMessages) {
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    const auto query = Query(1, 2, 0, "x");
    const uint8_t echo[] = {0x82, 'N', 'C', 'R', 4, 0, 0, 0, 0x0D, 0, 0, 0xC0};
    const uint8_t dhcp[300] = {1, 1, 6};
    // With the gate closed, queries are still claimed by the dispatcher but no worker starts.
    SetDriverQueryGate(false);
    EXPECT_TRUE(DispatchBinlDatagram(echo, sizeof echo, sender)) << "an NCR echo is swallowed";
    EXPECT_TRUE(DispatchBinlDatagram(query.data(), query.size(), sender)) << "a query is ours even unanswered";
    EXPECT_EQ(RunningQueryWorkers(), 0) << "the gate is closed: no worker";
    // A DHCP-shaped packet, and an echo cut to 3 bytes, are not claimed.
    EXPECT_FALSE(DispatchBinlDatagram(dhcp, sizeof dhcp, sender));
    EXPECT_FALSE(DispatchBinlDatagram(echo, 3, sender));
}

}  // namespace
}  // namespace quilo::binl
