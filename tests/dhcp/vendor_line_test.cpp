/*
 * Checks parseVendorLine one line at a time. A table of accepted lines gives the kind, bit count,
 * prefix bytes and name that each line must produce. A list of lines must give no entry, and very
 * long or binary input must be handled. Each call stands alone, so no case depends on another.
 */
#include "dhcp/vendor/vendor_line.h"

#include <string>

#include <gtest/gtest.h>

namespace quilo {
namespace {

// One accepted line and the entry it must produce. prefix is compared as a whole six-byte array,
// so any bytes a case leaves out are zero and must also be zero in the parsed entry.
struct UsableLine {
    const char* line;
    VendorPrefixKind kind;
    int bits;
    std::array<uint8_t, 6> prefix;
    const char* name;
};

// Separators may be ':', '-' or '.', with one or two hex digits of either case per byte, so
// "0.0.c" gives 00 00 0C. Only the first word after the prefix is the name, and '#' starts a
// comment even when glued to the prefix. For "70:B3:D5:F2:FF:FF/36", 36 bits keep four whole bytes
// and the high half of the fifth, so FF becomes F0 and the sixth byte is zero.
TEST(VendorLine, UsableForms) {
    const UsableLine cases[] = {
        {"00:00:0C\tCisco", VendorPrefixKind::Oui24, 24, {0x00, 0x00, 0x0C}, "Cisco"},
        {"00-00-0C MyCorp", VendorPrefixKind::Oui24, 24, {0x00, 0x00, 0x0C}, "MyCorp"},
        {"0.0.c  \t lower", VendorPrefixKind::Oui24, 24, {0x00, 0x00, 0x0C}, "lower"},
        {"  00:00:0C Lead  rest of the line # and a comment", VendorPrefixKind::Oui24, 24, {0, 0, 0x0C}, "Lead"},
        {"00:00:0C", VendorPrefixKind::Oui24, 24, {0x00, 0x00, 0x0C}, ""},
        {"00:00:0C   # no name", VendorPrefixKind::Oui24, 24, {0x00, 0x00, 0x0C}, ""},
        {"00:00:0C#x", VendorPrefixKind::Oui24, 24, {0x00, 0x00, 0x0C}, ""},
        {"00:1B:C5:00:00:00/36\tConvergi", VendorPrefixKind::Masked, 36, {0x00, 0x1B, 0xC5, 0, 0, 0}, "Convergi"},
        // Bits after n are cleared, missing bytes count as zero.
        {"70:B3:D5:F2:FF:FF/36 X", VendorPrefixKind::Masked, 36, {0x70, 0xB3, 0xD5, 0xF2, 0xF0, 0}, "X"},
        {"70-B3-D5-F2-F/36 X", VendorPrefixKind::Masked, 36, {0x70, 0xB3, 0xD5, 0xF2, 0x00, 0}, "X"},
        {"FF/1 Top", VendorPrefixKind::Masked, 1, {0x80, 0, 0, 0, 0, 0}, "Top"},
        {"00:00:0C/24 Slash", VendorPrefixKind::Masked, 24, {0x00, 0x00, 0x0C}, "Slash"},
        {"01:02:03:04:05:06/47 Y", VendorPrefixKind::Masked, 47, {1, 2, 3, 4, 5, 6}, "Y"},
        {"01:02:03:04:05:07 Host", VendorPrefixKind::Address48, 48, {1, 2, 3, 4, 5, 7}, "Host"},
    };
    for (const UsableLine& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<VendorEntry> entry = parseVendorLine(c.line);
        // ASSERT ends the test on failure, because entry must not be dereferenced when it is
        // empty.
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->kind, c.kind);
        EXPECT_EQ(entry->bits, c.bits);
        EXPECT_EQ(entry->prefix, c.prefix);
        EXPECT_EQ(entry->name, c.name);
    }
}

// All of these are rejected: unmasked lines of other than three or six bytes, and masks of 0 or
// 48, empty, not all digits, or beyond int range. So are empty or mixed separators, and a byte
// above FF even when written with leading zeros. Non-hex digits, text glued to the prefix and a
// name placed before the prefix are rejected too.
TEST(VendorLine, UnusableAndEmptyLinesAreSkipped) {
    const char* cases[] = {
        "",
        "   \t ",
        "# 00:00:0C Cisco",
        "00:00:0C:1 FourBytes",
        "00:00 TwoBytes",
        "00:00:0C:00:00 FiveBytes",
        "00:00:0C:00:00:00:00 SevenBytes",
        "00:00:0C:00:00:00/48 FortyEight",
        "00:00:0C/0 Zero",
        "00:00:0C/ Empty",
        "00:00:0C/99999999999999999999 Huge",
        "00:00:0C/36x Trailing",
        "00:00:0C/3.6 Dot",
        "00::0C MissingDigit",
        ":00:00:0C Leading",
        "00:00:0C: Trailing",
        "00:00-0C Mixed",
        "00-00:0C Mixed",
        "100:00:0C Above255",
        "000000000000000000000000000000000000001:00:0C LongRun",
        "0G:00:0C NotHex",
        "00:00:0CX Glued",
        "Cisco 00:00:0C",
        "/24 NoBytes",
    };
    for (const char* line : cases) EXPECT_FALSE(parseVendorLine(line).has_value()) << '"' << line << '"';
}

TEST(VendorLine, LongLinesAndBinaryJunk) {
    std::string longName = "00:00:0C " + std::string(100000, 'N');
    auto entry = parseVendorLine(longName);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name.size(), 100000u);

    // A 100000-digit run and 30000 bytes ending in a colon give no entry, while the
    // 100000-character name above is kept in full.
    std::string longPrefix(100000, '0');
    EXPECT_FALSE(parseVendorLine(longPrefix).has_value());
    std::string manyBytes;
    for (int i = 0; i < 30000; ++i) manyBytes += "00:";
    EXPECT_FALSE(parseVendorLine(manyBytes).has_value());

    // A NUL ends the name as it would end the text of a C string.
    std::string withNul("00:00:0C Ab\0cd", 14);
    entry = parseVendorLine(withNul);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->name, "Ab");
    std::string junk("\x00\xff\x80\x01:\x02", 6);
    EXPECT_FALSE(parseVendorLine(junk).has_value());
}

}  // namespace
}  // namespace quilo
