/*
 * Checks that ParseRequest splits a datagram into opcode, name, mode and option pairs, even when
 * it is cut short, and reads only its first 516 bytes. It also checks OptionNumber's digit
 * parsing. The Negotiation fixture resets settings before each test, then feeds options to
 * NegotiateOptions with limits taken from the current settings. Each test can then switch settings
 * and look at what is accepted, bounded and echoed in the OACK.
 */
#include <gtest/gtest.h>

#include "core/settings.h"
#include "testkit/test_environment.h"
#include "tftp/request_parser.h"

namespace quilo::tftp {
namespace {

// Keeps embedded NUL bytes, since the datagrams are std::string values built with the s suffix.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(RequestParser, SplitsStringsAndStopsAtTheEnd) {
    using namespace std::string_literals;
    struct Case {
        const char* label;
        std::string datagram;
        uint16_t opcode;
        std::string name, mode;
        std::vector<std::pair<std::string, std::string>> options;
    };
    // Literals are split so a hex or octal escape cannot swallow the next characters: "\x01abc"
    // would read the a, b and c as hex digits, and "\0" followed by "1024" as an octal escape. A
    // string without its NUL is still taken, empty strings between options are skipped, and an
    // unfinished pair is dropped.
    const Case cases[] = {
        {"empty", "", 0, "", "", {}},
        {"one byte", "\x01"s, 0, "", "", {}},
        {"opcode only", "\x00\x01"s, 1, "", "", {}},
        {"name not terminated", "\x00\x01" "abc"s, 1, "abc", "", {}},
        {"mode not terminated", "\x00\x02" "f\0oct"s, 2, "f", "oct", {}},
        {"full", "\x00\x01" "f\0octet\0blksize\0" "1024\0"s, 1, "f", "octet", {{"blksize", "1024"}}},
        {"empty strings skipped", "\x00\x01" "f\0octet\0\0\0tsize\0" "0\0\0"s, 1, "f", "octet", {{"tsize", "0"}}},
        {"value runs off the end", "\x00\x01" "f\0octet\0a\0" "1\0b\0" "2"s, 1, "f", "octet", {{"a", "1"}}},
        {"name runs off the end", "\x00\x01" "f\0octet\0a\0" "1\0bb"s, 1, "f", "octet", {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ParsedRequest parsed = ParseRequest(Bytes(c.datagram));
        EXPECT_EQ(parsed.opcode, c.opcode);
        EXPECT_EQ(parsed.name, c.name);
        EXPECT_EQ(parsed.mode, c.mode);
        ASSERT_EQ(parsed.options.size(), c.options.size());
        for (size_t i = 0; i < c.options.size(); ++i) {
            EXPECT_EQ(parsed.options[i].name, c.options[i].first);
            EXPECT_EQ(parsed.options[i].value, c.options[i].second);
        }
    }
}

TEST(RequestParser, LooksAtMost516Bytes) {
    // 2 + 514 bytes fill the 516-byte window, so the name's NUL and the mode beyond it are never
    // seen.
    std::string datagram("\x00\x01", 2);
    datagram += std::string(514, 'n');
    datagram += std::string("\0octet\0", 7);
    ParsedRequest parsed = ParseRequest(Bytes(datagram));
    EXPECT_EQ(parsed.name.size(), 514u);
    EXPECT_EQ(parsed.mode, "");
}

TEST(RequestParser, NumbersAreLeadingDigits) {
    EXPECT_EQ(OptionNumber("1468"), 1468);
    EXPECT_EQ(OptionNumber("12abc"), 12);
    EXPECT_EQ(OptionNumber("abc"), 0);
    EXPECT_EQ(OptionNumber(""), 0);
    // Values past the int32 range are clamped to INT32_MAX.
    EXPECT_EQ(OptionNumber("99999999999999999999"), INT32_MAX);
}

class Negotiation : public ::testing::Test {
protected:
    void SetUp() override { test::ResetProcessSettings(); }
    // Transfer port 40000 is what a udpport OACK reports; the size defaults to 1000 bytes for a
    // read.
    NegotiationResult Run(std::vector<RequestOption> options, bool isRead = true, uint64_t size = 1000) {
        NegotiationInput input;
        input.isRead = isRead;
        input.fileSize = size;
        input.transferPort = 40000;
        input.defaultTimeout = 3;
        // The limits are read at call time, so UpdateSettings must come before Run.
        input.limits = NegotiationLimitsOf(*CurrentSettings());
        return NegotiateOptions(options, input);
    }
};

TEST_F(Negotiation, SettingsDecideWhichOptionsCount) {
    UpdateSettings([&](SettingsImage& s) { s.TFTP_LimitNegotiatedWindowsize = 0; });
    auto result = Run({{"windowsize", "8"}});
    EXPECT_EQ(result.accepted, 0) << "limit 0: windowsize is not recognised";
    EXPECT_TRUE(result.oack.empty());

    UpdateSettings([&](SettingsImage& s) {
        s.TFTP_LimitNegotiatedWindowsize = 16;
        s.TsizeOnlyNegotiation = 1;
    });
    result = Run({{"blksize", "1024"}, {"windowsize", "8"}, {"timeout", "5"}, {"tsize", "0"}});
    // With TsizeOnlyNegotiation set, only tsize counts: blksize stays 512 and windowing stays off.
    EXPECT_EQ(result.accepted, 1);
    EXPECT_EQ(result.blockSize, 512u);
    EXPECT_FALSE(result.windowed);

    UpdateSettings([&](SettingsImage& s) {
        s.TsizeOnlyNegotiation = 0;
        s.OptionNegotiation = 0;
    });
    // With option negotiation off, even tsize is refused.
    EXPECT_EQ(Run({{"tsize", "0"}}).accepted, 0);

    UpdateSettings([&](SettingsImage& s) { s.OptionNegotiation = 1; });
    EXPECT_EQ(Run({{"udpport", "0"}}).accepted, 0) << "port option off by default";
    UpdateSettings([&](SettingsImage& s) {
        s.TFTP_SupportForPortOption = 1;
        s.TFTP_Port = 6969;
    });
    result = Run({{"udpport", "0"}});
    // portOption carries TFTP_Port, while the OACK tells the client the transfer port 40000.
    EXPECT_EQ(result.portOption, 6969);
    EXPECT_EQ(result.oack, (std::vector<uint8_t>{0, 6, 'u', 'd', 'p', 'p', 'o', 'r', 't', 0, '4', '0', '0', '0', '0', 0}));
}

TEST_F(Negotiation, ValuesAreBoundedAndEchoed) {
    // Under default settings a requested window of 64 is cut to 16 (windowMinusOne 15), while
    // blksize 8 and timeout 255 are accepted as asked.
    auto result = Run({{"windowsize", "64"}, {"blksize", "8"}, {"timeout", "255"}});
    EXPECT_TRUE(result.windowed);
    EXPECT_EQ(result.windowMinusOne, 15u);
    EXPECT_EQ(result.blockSize, 8u);
    EXPECT_EQ(result.timeoutSeconds, 255);
    // On a write, the client's tsize becomes the expected file size.
    result = Run({{"tsize", "123456"}}, false, 0);
    EXPECT_EQ(result.fileSize, 123456u);
    // 5000000000 does not fit 32 bits and is still written out in full decimal.
    result = Run({{"tsize", "0"}}, true, 5000000000ull);
    EXPECT_EQ(result.oack, (std::vector<uint8_t>{0, 6, 't', 's', 'i', 'z', 'e', 0, '5', '0', '0', '0', '0', '0', '0',
                                                  '0', '0', '0', 0}))
        << "sizes beyond 4 GiB are told whole";
}

}  // namespace
}  // namespace quilo::tftp
