/*
 * Checks the SHA-256 digest and HMAC-SHA-256 against known answers. It also checks that feeding a
 * message in pieces gives the same digest as hashing it whole. Small helpers turn hex text into
 * bytes and a digest back into lower-case hex for comparison.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quilo {
namespace {

// Two hex digits make each byte, and a trailing odd digit is ignored.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string Hex(const Sha256Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The high nibble comes first, so byte 0xb0 becomes "b0".
    for (uint8_t b : digest) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The million-byte case spans many 64-byte blocks, while the empty one hashes padding alone.
    for (const auto& c : cases) EXPECT_EQ(Hex(Sha256Of(Bytes(c.message))), c.digest) << c.message.size();
    // Pieces of any size give the same digest as the whole.
    Sha256 pieces;
    const std::string text(200, 'x');
    // Piece sizes run 1, 3, 7, 15, 31, 2, 5, 11, 23, 47, 34, 8, and the last is cut from 17 to the
    // 13 bytes left. Pieces therefore start and end at many places within the 64-byte blocks.
    for (size_t at = 0, step = 1; at < text.size(); at += step, step = step * 2 % 61 + 1)
        pieces.Update(std::span(reinterpret_cast<const uint8_t*>(text.data()) + at, std::min(step, text.size() - at)));
    EXPECT_EQ(pieces.Finish(), Sha256Of(Bytes(text)));
}

// RFC 4231 test cases 1 to 7 (case 5 compares the first 128 bits only).
TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<uint8_t>(20, 0x0c), Bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {std::vector<uint8_t>(131, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::vector<uint8_t>(131, 0xaa),
         Bytes("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // Only a prefix the length of the expected text is compared, which lets case 5's 32 hex digits
    // check a shortened MAC. The two 131-byte keys are longer than the 64-byte block, so they are
    // hashed first.
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string mac = Hex(HmacSha256(cases[i].key, cases[i].data));
        EXPECT_EQ(mac.substr(0, std::strlen(cases[i].mac)), cases[i].mac) << "case " << i + 1;
    }
}

}  // namespace
}  // namespace quilo
