/*
 * Checks Md5 against fixed digests while feeding each text in pieces of 1, 3, 64 and 100 bytes.
 * Buffering across the 64-byte block boundary must not change the result. The 80-character text
 * spans more than one block.
 */
#include <gtest/gtest.h>

#include "tftp/md5.h"

namespace quilo::tftp {
namespace {

std::string Digest(const std::string& text, size_t chunk) {
    Md5 md5;
    for (size_t i = 0; i < text.size(); i += chunk) {
        // The last piece may be shorter than chunk; substr stops at the end of the text.
        std::string part = text.substr(i, chunk);
        md5.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
    }
    return Md5Hex(md5.Finish());
}

TEST(Md5, MatchesTheReferenceVectorsWhateverTheChunking) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, hex] : vectors)
        for (size_t chunk : {1, 3, 64, 100}) EXPECT_EQ(Digest(text, chunk), hex) << text << " / " << chunk;
}

}  // namespace
}  // namespace quilo::tftp
