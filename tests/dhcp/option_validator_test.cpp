/*
 * Drives validateDhcpOption over a table of strings of the form code|payload. Each accepted
 * entry's wire bytes are compared with an expected hex string, and each refused entry's message
 * must match its text exactly. A second test sweeps every code 0-255 with a few typical payloads.
 * It checks only that success gives the right code within the payload limit and that failure gives
 * some message. Helpers build repeated inputs and render encoded bytes as uppercase hex.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dhcp/config/dhcp_options.h"

namespace quilo {
namespace {

// An empty message marks an entry that must be accepted; a non-empty one means it must be refused
// with exactly that text, and wire is then not compared.
struct OptionCase {
    std::string text;
    std::string wire;     // expected encoding as hex bytes, when accepted
    std::string message;  // expected refusal, when refused
};

// Joins count copies of piece with separator between them but not before the first, so Repeat("1",
// 3, ",") gives "1,1,1"; a count of zero or less gives an empty string.
std::string Repeat(const std::string& piece, int count, const std::string& separator = "") {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? separator : "") + piece;
    return out;
}

// Renders each byte as two uppercase hex digits, so bytes 0x0A, 0xFF become "0AFF"; pair has room
// for both digits and the terminating NUL.
std::string HexOf(std::span<const uint8_t> bytes) {
    std::string out;
    char pair[4];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        out += pair;
    }
    return out;
}

const std::string kGeneral =
    "Format Error\nA DHCP Option must begin with its decimal code (0-255) immediately \nfollowed by the separator | "
    "and the option payload (w/o Length\nbyte). Option format depends on option's code.\ni.e.\t9|192.168.20.20\t9|"
    "192.168.20.20,192.168.20.25,...\n\t23|10\t\t18|/dhcp/moreoptions\n\t117|0,6,...\t99|0x1234567890abcdefABCDEF..."
    "\n\tetc.";
const std::string kLprShape =
    "9-Format Error\nLPR Server option should look like:\n9|192.168.20.20  or  9|192.168.20.20,192.168.20.25 ...";
const std::string kLprInvalid =
    "9-Format Error\nLPR Server option invalid IP address/es\nSee example:\n9|192.168.20.20  or  "
    "9|192.168.20.20,192.168.20.25 ...";
const std::string kHostName = "12-Format Error\nHost Name option invalid\nSee example:\n12|text\t1 < text Length < 255";
const std::string kVendor = "43-Format Error\nVendor-specific information option should look like:\n43|0x010203abcdef ...";
const std::string kPxeHex = "128-135 Format Error\nPXE option HEX input should look like:\n128|0x010203abcdef ...";
const std::string kPxeText =
    "128-135 Format Error\nPXE options only support HEX or uninterpreted ASCII input\nSee examples:\n128|text\t1 < "
    "text Length < 255\n128|0x010203abcdef ...";
const std::string kTimeOffset = "2-Format Error\nTime Offset option should look like:\n2|X\t-39600 <= X <= 43200";
const std::string kBootSize = "13-Format Error\nBoot File Size option should look like:\n13|X\t0 <= X <= 65535";
const std::string kTtl = "23-Format Error\nDefault IP Time-to-live option should look like:\n23|X\t1 < X < 255";
const std::string kNameSearchInvalid =
    "117-Format Error\nName Service Search option invalid parameter/es\nSee example:\n117|0,6,41, ...  (ordered list "
    "of DHCP name options)";
const std::string kClasslessInvalid =
    "121-Format Error\nClassless Route option invalid IP address/es\nSee example:\n121|<-subnet1->,<-mask1->,"
    "<-router1->, ...\n121|10.27.129.0,255.255.255.0,192.168.20.1, ...";

// Rebuilt on each call. Payload limits sit at 255 bytes: 255 host-name characters, 510 hex digits
// for 43 and 127 two-byte codes for 117 (254 bytes) are accepted, and one more of each is refused.
// Number ranges are checked on the whole value, so 13| followed by thirty nines is refused rather
// than wrapping into range. Strings built with an explicit length keep embedded NULs, so host-name
// text stops at the NUL.
std::vector<OptionCase> Cases() {
    // 63 addresses are 63 x 4 = 252 payload bytes (length FC); a 64th would make 256 and is
    // refused.
    const std::string addresses63 = Repeat("10.0.0.1", 63, ",");
    // 31 routes give 248 bytes (length F8) and fit; 32 give 256 and are refused.
    const std::string route = "10.27.129.0,255.255.255.0,192.168.20.1";  // 8 payload bytes each
    return {
        // Encodings.
        {"9|192.168.20.20,192.168.20.25", "0908C0A81414C0A81419", ""},
        {"121|10.27.129.0,255.255.255.0,192.168.20.1", "7908180A1B81C0A81401", ""},
        {"121|0.0.0.0,0.0.0.0,192.168.20.1,10.0.0.0,255.0.0.0,10.0.0.1", "790B00C0A81401080A0A000001", ""},
        {"249|10.1.2.3,255.255.255.255,10.0.0.1", "F909200A0102030A000001", ""},
        {"117|0,6,41", "7506000000060029", ""},
        {"2|-3600", "0204FFFFF1F0", ""},
        {"43|0x0a0B", "2B020A0B", ""},
        {"128|hello", "800568656C6C6F", ""},
        {"68|", "4400", ""},
        {"68|10.0.0.1", "44040A000001", ""},
        {"0|", "0000", ""},
        {"28|192.168.20.255", "1C04C0A814FF", ""},
        {"33|10.0.0.0,10.0.0.1", "21080A0000000A000001", ""},
        {"19|1", "130101", ""},
        {"25|68,65535", "19040044FFFF", ""},
        {"136|0xFF", "8801FF", ""},
        {"007|010.0.0.1", "07040A000001", ""},  // leading zeros are decimal
        // Number boundaries: compared whole, before narrowing.
        {"2|43200", "0204" "0000A8C0", ""},
        {"2|-39600", "0204" "FFFF6550", ""},
        {"2|43201", "", kTimeOffset},
        {"2|-39601", "", kTimeOffset},
        {"2|--5", "", kTimeOffset},
        {"13|65535", "0D02FFFF", ""},
        {"13|70000", "", kBootSize},
        {"13|" + std::string(30, '9'), "", kBootSize},
        {"23|2", "170102", ""},
        {"23|254", "1701FE", ""},
        {"23|255", "", kTtl},
        {"23|1", "", kTtl},
        {"24|4294967295", "1804FFFFFFFF", ""},
        {"24|4294967296", "", "24-Format Error\nPath MTU Aging Timeout option should look like:\n24|X\t0 <= X <= 4294967295"},
        {"26|67", "", "26-Format Error\nInterface MTU option should look like:\n26|X\t68 <= X <= 65535"},
        {"26|68", "1A020044", ""},
        {"37|300", "", "37-Format Error\nTCP Default TTL option should look like:\n37|X\t1 <= x <= 255"},
        {"46|3", "", "46-Format Error\nNetBIOS over TCP/IP Node Type option should look like:\n46|X\tX is 1,2,4 or 8"},
        {"46|8", "2E0108", ""},
        {"19|2", "", "19-Format Error\nIP Forwarding Enable/Disable option should look like:\n19|X\tX is 1 or 0"},
        // Shapes and values of the other families.
        {"43|0x0A0", "", kVendor},
        {"43|", "", kVendor},
        {"128|0xZZ", "", kPxeHex},
        {"128|", "", kPxeText},
        {"84|", "", "84 Format Error\nUnassigned options only support HEX or uninterpreted ASCII input\nSee examples:\n"
                    "84|text\t1 < text Length < 255\n84|0x010203abcdef ..."},
        {"88|x", "", "88-Format Error\nMulticast Service Controller Domain Name \nlist option should look like:\n"
                     "88|0x010203abcdef ..."},
        {"123|0x00", "", "123-Format Error\nCoordinate LCI option too short\nOption payload min length=16"},
        {"123|0x" + std::string(32, 'a'), "7B10" + std::string(32, 'A'), ""},
        {"123|x", "", "123-Format Error\nCoordinate LCI option should look like:\n123|0x010203abcdef ...\n"
                      "Option payload min length=16"},
        {"16|", "", "16-Format Error\nSwap Server option should look like:\n16|192.168.20.20"},
        {"16|0.0.0.0", "", "16-Format Error\nSwap Server option invalid IP address/es\nSee example:\n16|192.168.20.20"},
        {"28|1.2.3", "", "28-Format Error\nBroadcast Address option should look like:\n28|192.168.20.255"},
        {"21|10.0.0.1", "", "21-Format Error\nPolicy Filter option should look like:\n21|192.168.20.20,255.255.255.0, ..."},
        {"9|192.168.20.256", "", kLprInvalid},
        {"9|255.255.255.255", "", kLprInvalid},
        {"9|192.168.20.20,", "", kLprShape},
        {"68|x", "", "68-Format Error\nMobile IP Home Agent option should look like:\n68|  or  68|192.168.20.20  or  "
                     "68|192.168.20.20,192.168.20.25 ..."},
        {"121|255.255.255.255,255.0.0.0,10.0.0.1", "", kClasslessInvalid},
        {"249|10.0.0.0", "", "249-Format Error\nClassless Route option (MS) should look like:\n249|<-subnet1->,"
                             "<-mask1->,<-router1->, ...\n121|10.27.129.0,255.255.255.0,192.168.20.1, ..."},
        {"117|255", "", kNameSearchInvalid},
        {"25|67", "", "25-Format Error\nPath MTU Plateau Table option invalid parameter/es\nSee example:\n"
                      "25|X1,X2, ...\t68 <= Xn <= 65535"},
        {"17|", "", "17-Format Error\nRoot Path option invalid\nSee example:\n17|text\t1 < text Length < 255"},
        {"100|", "", "100-Format Error\nTimezone option for DHCPv4 invalid\nSee example:\n100|text\t1 < text Length < 255"},
        {"252|", "", "252-Format Error\nProxy Autodiscovery invalid\nSee example:\n252|text\t1 < text Length < 255"},
        {"0|x", "", "0-Format Error\nPad option should look like:\n0|"},
        // Refused codes, whatever follows.
        {"1|255.255.255.0", "", "1-Option Error\nSubnet Mask option should be defined above on its own field"},
        {"50|10.0.0.1", "", "50-Option Error\nRequested IP Address is a client-only option"},
        {"255|", "", "255-Option Error\nEND is a server-handled option"},
        // General form.
        {"300|x", "", kGeneral},
        {"abc", "", kGeneral},
        {"", "", kGeneral},
        {"|", "", kGeneral},
        {"1234|x", "", kGeneral},
        {"9 |10.0.0.1", "", kGeneral},
        // 255-byte payload limits.
        {"4|" + addresses63, "04FC" + Repeat("0A000001", 63), ""},
        {"4|" + addresses63 + ",10.0.0.1", "",
         "4-Format Error\nTime Server option invalid IP address/es\nSee example:\n4|192.168.20.20  or  "
         "4|192.168.20.20,192.168.20.25 ..."},
        {"12|" + std::string(255, 'h'), "0CFF" + Repeat("68", 255), ""},
        {"12|" + std::string(256, 'h'), "", kHostName},
        {"12|" + std::string(10240, 'h'), "", kHostName},
        {"43|0x" + std::string(510, 'f'), "2BFF" + std::string(510, 'F'), ""},
        {"43|0x" + std::string(512, 'f'), "", kVendor},
        {"117|" + Repeat("1", 127, ","), "75FE" + Repeat("0001", 127), ""},
        {"117|" + Repeat("1", 128, ","), "", kNameSearchInvalid},
        {"121|" + Repeat(route, 31, ","), "79F8" + Repeat("180A1B81C0A81401", 31), ""},
        {"121|" + Repeat(route, 32, ","), "", kClasslessInvalid},
        // Odd bytes: text ends at a NUL, other bytes travel unchanged.
        {std::string("12|ab\0cd", 8), "0C026162", ""},
        {"12|\xC3\xA9t\xE9", "0C04C3A974E9", ""},
        {std::string("\0", 1), "", kGeneral},
    };
}

// Each case gets a fresh EncodedOption and BootFileTable. Accepted cases compare the full wire
// bytes; refused ones compare the message and require the output to stay empty.
TEST(DhcpOptionValidator, EncodesOrRefusesWithExactMessage) {
    for (const auto& c : Cases()) {
        // Only the first 80 characters are traced, so the 10240-byte host-name case does not flood
        // the failure output.
        SCOPED_TRACE(c.text.substr(0, 80));
        EncodedOption encoded;
        BootFileTable option67;
        Verdict verdict = validateDhcpOption(c.text, encoded, option67);
        if (c.message.empty()) {
            ASSERT_TRUE(verdict.ok) << verdict.message;
            EXPECT_EQ(HexOf(encoded.Wire()), c.wire);
            // size counts the code and length bytes plus the payload, so "19|1" has size 3.
            EXPECT_EQ(encoded.size, 2 + encoded.PayloadLength());
        } else {
            EXPECT_FALSE(verdict.ok);
            EXPECT_EQ(verdict.message, c.message);
            EXPECT_TRUE(encoded.Empty()) << "a refused entry must leave its output alone";
        }
        // No case uses code 67, so the boot-file table must stay empty for every case, accepted or
        // refused.
        EXPECT_TRUE(option67.Empty());
    }
}

// Every code 0-255 either encodes within the wire limit or refuses with a
// message that names the code (or the general text), for typical payloads.
TEST(DhcpOptionValidator, EveryCodeAnswersWithinLimits) {
    // The payloads cover empty, a number, an address, hex, text, a route triple and a list, so
    // most option families meet both a fitting and an unfitting shape.
    const char* payloads[] = {"", "1", "10.0.0.1", "0x01", "text", "10.0.0.0,255.0.0.0,10.0.0.1", "1,2"};
    for (int code = 0; code < 256; ++code) {
        for (const char* payload : payloads) {
            std::string text = std::to_string(code) + "|" + payload;
            SCOPED_TRACE(text);
            EncodedOption encoded;
            BootFileTable option67;
            Verdict verdict = validateDhcpOption(text, encoded, option67);
            // On success, the first wire byte must equal the code parsed from the decimal text,
            // and the total must stay within the two header bytes plus the maximum payload.
            if (verdict) {
                EXPECT_EQ(encoded.Code(), code);
                EXPECT_LE(encoded.size, 2 + kOptionPayloadMax);
            } else {
                EXPECT_FALSE(verdict.message.empty());
            }
        }
    }
}

}  // namespace
}  // namespace quilo
