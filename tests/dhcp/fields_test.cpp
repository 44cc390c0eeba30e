/*
 * Checks the text validators for settings fields. validateAddressField covers single addresses
 * (kind 0), subnet masks (kind 1, dotted or as a /prefix), and router and name-server lists.
 * validateStaticLease and validateMacFilter cover the MAC-based list entries. Each validator fills
 * an output value and returns a Verdict: accepted input is checked through the value, and refused
 * input through the exact message text the user would see. Addresses come back in network order,
 * so the tests apply ntohl before comparing with host-order constants.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "dhcp/config/address_fields.h"
#include "dhcp/config/mac_filters.h"
#include "dhcp/config/static_leases.h"

namespace quilo {
namespace {

// One table row gives the field kind passed to validateAddressField, the text as typed, and either
// the expected host-order result or the exact refusal message; an empty message marks a row that
// must be accepted.
struct AddressCase {
    int kind;
    std::string text;
    uint32_t hostOrder;   // kinds 0 and 1, when accepted
    std::string message;  // when refused
};

TEST(AddressFields, SingleAddressesAndMasks) {
    // Messages are compared whole, prefix included, so a change to any wording, line break or
    // leading tag fails the matching rows.
    const std::string kShape = "Format Error\nRequired a valid IP address like:\n192.168.20.20";
    const std::string kInvalid = "Format Error\nInvalid IP address\nSee example:\n192.168.20.20";
    const std::string kDotted = "1-Format Error\nSubnet Mask option is invalid\nSee example:\n255.255.255.0";
    const std::string kBits = "1-Format Error\nSubnet Mask option is invalid\nIncorrect bit pattern";
    const std::string kPrefix = "1-Format Error\nSubnet Mask option is invalid\nSee example:\n/24";
    const std::string kRequired = "1-Format Error\nDHCP requires a valid Subnet Mask like:\n255.255.255.0 or /24";
    const AddressCase cases[] = {
        {0, "192.168.20.20", 0xC0A81414, ""},
        {0, "192.168.20", 0, kShape},
        {0, "", 0, kShape},
        {0, " 192.168.20.20", 0, kShape},
        {0, "0.0.0.0", 0, kInvalid},
        {0, "255.255.255.255", 0, kInvalid},
        {0, "300.1.1.1", 0, kInvalid},
        {1, "255.255.255.0", 0xFFFFFF00, ""},
        {1, "255.255.255.254", 0xFFFFFFFE, ""},
        {1, "128.0.0.0", 0x80000000, ""},
        {1, "255.0.255.0", 0, kBits},
        {1, "127.0.0.0", 0, kBits},
        {1, "255.255.255.255", 0, kDotted},
        {1, "0.0.0.0", 0, kDotted},
        {1, "255.255.256.0", 0, kDotted},
        {1, "/24", 0xFFFFFF00, ""},
        {1, "/1", 0x80000000, ""},
        {1, "/31", 0xFFFFFFFE, ""},
        {1, "/0", 0, kPrefix},
        {1, "/32", 0, kPrefix},
        {1, "/", 0, kRequired},
        {1, "/240", 0, kRequired},
        {1, "", 0, kRequired},
    };
    for (const auto& c : cases) {
        // The trace names the failing row, which the assertion line inside the loop cannot do.
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.text);
        AddressFieldValue value;
        Verdict verdict = validateAddressField(c.kind, c.text, value);
        if (c.message.empty()) {
            // ASSERT ends the whole test on a wrongly refused row, so no unset value is read.
            ASSERT_TRUE(verdict.ok) << verdict.message;
            EXPECT_EQ(ntohl(value.address), c.hostOrder);
        } else {
            // For refused rows only the message is checked, not ok or the output value.
            EXPECT_EQ(verdict.message, c.message);
        }
    }
}

TEST(AddressFields, RoutersAndNameServers) {
    AddressFieldValue value;
    // A comma-separated list is accepted and turned into an option whose Wire() bytes must equal
    // the expected encoding exactly.
    ASSERT_TRUE(validateAddressField(kAddressRouters, "192.168.20.1,192.168.20.3", value).ok);
    const uint8_t routers[] = {3, 8, 192, 168, 20, 1, 192, 168, 20, 3};
    EXPECT_EQ(std::vector<uint8_t>(value.option.Wire().begin(), value.option.Wire().end()),
              std::vector<uint8_t>(std::begin(routers), std::end(routers)));

    // The same value object that still holds the router option is reused here, so Empty() also
    // shows that the validator resets the option.
    ASSERT_TRUE(validateAddressField(kAddressDns, "", value).ok) << "an empty field sends nothing";
    EXPECT_TRUE(value.option.Empty());

    EXPECT_EQ(validateAddressField(kAddressRouters, "192.168.20.1;", value).message,
              "3-Format Error\nRouter option should look like:\n192.168.20.1  or  192.168.20.1,192.168.20.3, ...");
    EXPECT_EQ(validateAddressField(kAddressRouters, "0.0.0.0", value).message,
              "3-Format Error\nRouter option invalid IP address/es\nSee example:\n192.168.20.1  or  "
              "192.168.20.1,192.168.20.3, ...");
    // The name-server messages use different example addresses in their shape and invalid-address
    // texts, so each is compared in full.
    EXPECT_EQ(validateAddressField(kAddressDns, "1.2.3", value).message,
              "6-Format Error\nDomain Name Server option should look like:\n192.168.20.1  or  "
              "192.168.20.1,192.168.20.3, ...");
    EXPECT_EQ(validateAddressField(kAddressDns, "1.2.3.999", value).message,
              "6-Format Error\nDomain Name Server option invalid IP address/es\nSee example:\n192.168.20.30  or  "
              "192.168.20.30,192.168.20.33, ...");
}

TEST(ListEntries, StaticLeases) {
    const std::string kShape =
        "Format Error\nMAC Static Lease entries should look like:\n01:02:03:ab:bc:de|192.168.20.5 ";
    const std::string kAddress = "Format Error\nMAC Static Lease entry has an invalid IP";
    StaticLease lease;
    // Hex digits are read regardless of case: "BC" and "bc" give the same byte. The address is
    // stored in network order.
    ASSERT_TRUE(validateStaticLease("01:02:03:ab:BC:de|10.9.8.7", lease).ok);
    EXPECT_EQ(lease.mac, (std::array<uint8_t, 6>{1, 2, 3, 0xAB, 0xBC, 0xDE}));
    EXPECT_EQ(ntohl(lease.address), 0x0A090807u);
    // Matches compares all six bytes, so a difference in the last byte alone is enough to fail.
    EXPECT_TRUE(lease.Matches(std::array<uint8_t, 6>{1, 2, 3, 0xAB, 0xBC, 0xDE}));
    EXPECT_FALSE(lease.Matches(std::array<uint8_t, 6>{1, 2, 3, 0xAB, 0xBC, 0xDF}));

    // Five octets, dash separators, a missing "|address", a trailing space, empty text and a lone
    // bar all get the same shape message, and the fresh lease stays inactive.
    for (const char* text : {"01:02:03:ab:bc|10.0.0.1", "01-02-03-ab-bc-de|10.0.0.1", "01:02:03:ab:bc:de",
                             "01:02:03:ab:bc:de|10.0.0.1 ", "", "|"}) {
        StaticLease other;
        EXPECT_EQ(validateStaticLease(text, other).message, kShape) << text;
        EXPECT_FALSE(other.active);
    }
    for (const char* text : {"01:02:03:ab:bc:de|0.0.0.0", "01:02:03:ab:bc:de|255.255.255.255",
                             "01:02:03:ab:bc:de|10.0.0.256"})
        EXPECT_EQ(validateStaticLease(text, lease).message, kAddress) << text;
    // A default-constructed lease matches nothing, not even the all-zero MAC.
    EXPECT_FALSE(StaticLease{}.Matches(std::array<uint8_t, 6>{}));
}

TEST(ListEntries, MacFilters) {
    MacFilter filter;
    // With MAC|MASK, only the bytes the mask keeps are compared: the last byte 0x99 is ignored
    // under mask 00, but 0x45 against 0x44 in the fifth byte fails.
    ASSERT_TRUE(validateMacFilter("00:11:22:33:44:00|FF:FF:FF:FF:FF:00", filter).ok);
    EXPECT_TRUE(filter.Matches(std::array<uint8_t, 6>{0, 0x11, 0x22, 0x33, 0x44, 0x99}));
    EXPECT_FALSE(filter.Matches(std::array<uint8_t, 6>{0, 0x11, 0x22, 0x33, 0x45, 0x00}));

    MacFilter exact;
    // With no mask given, the mask becomes all FF bytes, which makes the filter an exact match.
    ASSERT_TRUE(validateMacFilter("00:11:22:33:44:55", exact).ok);
    EXPECT_EQ(exact.mask, (std::array<uint8_t, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_FALSE(exact.Matches(std::array<uint8_t, 6>{0, 0x11, 0x22, 0x33, 0x44, 0x56}));

    MacFilter refused;
    // An all-zero mask is refused with a message of its own rather than the shape message.
    EXPECT_EQ(validateMacFilter("00:11:22:33:44:55|00:00:00:00:00:00", refused).message,
              "Format Error\nMASK=00:00:00:00:00:00\nmatches all possible MACs");
    // An empty or short mask, a single-digit octet, empty text and non-hex digits all get the
    // shape message.
    for (const char* text : {"00:11:22:33:44:55|", "00:11:22:33:44:55|FF", "0:11:22:33:44:55", "", "zz:11:22:33:44:55"})
        EXPECT_EQ(validateMacFilter(text, refused).message,
                  "Format Error\nMAC Filter entries should look like:\nMAC[|MASK]\n01:02:03:AB:BC:DE[|FF:FF:FF:FF:FF:00] ")
            << text;
    // After all these refusals the reused filter is still inactive and matches nothing.
    EXPECT_FALSE(refused.active);
    EXPECT_FALSE(refused.Matches(std::array<uint8_t, 6>{}));
}

}  // namespace
}  // namespace quilo
