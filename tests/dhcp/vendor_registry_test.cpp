/*
 * Tests the tools that build the vendor list from registry text. AbbreviateVendorName shortens an
 * organization name. AddRegistry24 and AddRegistry36 collect entries from the 24-bit and 36-bit
 * registry layouts into a VendorList. FormatVendorList writes both lists in the format the loader
 * parses.
 */
#include "dhcp/vendor/build/vendor_registry.h"

#include <gtest/gtest.h>

namespace quilo::vendorbuild {
namespace {

// Results hold at most eight characters. Suffixes such as Inc, Corporate or Corp are dropped,
// words are capitalised and joined, and punctuation goes. A blank name becomes Unnamed. Bytes
// outside ASCII are dropped, so "Österreich Ü" leaves "sterreich", which is capitalised and cut to
// Sterreic.
TEST(VendorRegistry, NamesAreShortAndReadable) {
    const std::pair<const char*, const char*> cases[] = {
        {"Cisco Systems, Inc", "Cisco"},
        {"Intel Corporate", "Intel"},
        {"Realtek Semiconductor Corp.", "Realtek"},
        {"Hewlett Packard", "HewlettP"},
        {"Converging Systems Inc.", "Convergi"},
        {"HP Inc.", "HP"},
        {"zte corporation", "Zte"},
        {"SAMSUNG ELECTRO-MECHANICS(THAILAND)", "SamsungE"},
        {"Giga-Byte Technology Co.,LTD.", "GigaByte"},
        {"Motorola Mobility LLC, a Lenovo Company", "Motorola"},
        {"The Linux Foundation", "LinuxFou"},
        {"Hon Hai Precision Ind. Co.,Ltd.", "HonHai"},
        {"Systems Inc", "Systems"},
        {"  ", "Unnamed"},
        {"\xC3\x96sterreich \xC3\x9C", "Sterreic"},
    };
    for (const auto& [organization, name] : cases) EXPECT_EQ(AbbreviateVendorName(organization), name) << organization;
}

// Only "(base 16)" lines with six hex digits make entries, and hex is upper-cased with ':'
// separators. The later 00000C line does not replace the first name, and the five-digit 0000C line
// is skipped. In the 36-bit layout the range start follows the OUI of the preceding "(hex)" line,
// and a line with no range is skipped. Both lists come back sorted by prefix.
TEST(VendorRegistry, ReadsBothRegistryLayouts) {
    const char* oui =
        "OUI/MA-L                                                    Organization\n"
        "company_id                                                  Organization\n"
        "\n"
        "00-00-0C   (hex)\t\tCisco Systems, Inc\n"
        "00000C     (base 16)\t\tCisco Systems, Inc\n"
        "\t\t\t\t170 WEST TASMAN DRIVE\n"
        "\n"
        "00-1b-21   (hex)\t\tIntel Corporate\r\n"
        "001b21     (base 16)\t\tIntel Corporate\r\n"
        "00000C     (base 16)\t\tSomeone Later\n"
        "0000C      (base 16)\t\tBroken\n";
    VendorList list24;
    EXPECT_EQ(AddRegistry24(oui, list24), 3);
    EXPECT_EQ(list24, (VendorList{{"00:00:0C", "Cisco"}, {"00:1B:21", "Intel"}}));

    const char* ma36 =
        "70-B3-D5   (hex)\t\tTELEPLATFORMS\n"
        "F2F000-F2FFFF     (base 16)\t\tTELEPLATFORMS\n"
        "00-50-C2                      (hex)                         DEUTA-WERKE GmbH\n"
        "7D5000-7D5FFF                 (base 16)                     DEUTA-WERKE GmbH\n"
        "7D6000                        (base 16)                     No Range\n";
    VendorList list36;
    EXPECT_EQ(AddRegistry36(ma36, list36), 2);
    EXPECT_EQ(list36, (VendorList{{"00:50:C2:7D:50:00/36", "DeutaWer"}, {"70:B3:D5:F2:F0:00/36", "Teleplat"}}));

    // Whatever precedes the first entry is cut off before the comparison. All 24-bit entries are
    // written before the 36-bit ones, each with a tab before its name.
    EXPECT_EQ(FormatVendorList(list24, list36).substr(FormatVendorList(list24, list36).find("00:00:0C")),
              "00:00:0C\tCisco\n00:1B:21\tIntel\n00:50:C2:7D:50:00/36\tDeutaWer\n70:B3:D5:F2:F0:00/36\tTeleplat\n");
}

}  // namespace
}  // namespace quilo::vendorbuild
