// Cutting a byte stream into console frames, however it is split.
#include <gtest/gtest.h>

#include "core/console_frame.h"

namespace quilo {
namespace {

using Status = ConsoleFrameReader::Status;

// Four frames, the largest with 17704 payload bytes (17708 with its 4-byte type, the most a frame
// may have), form a 21062-byte stream; every split must yield the same frames.
TEST(ConsoleFrameReader, FramesSurviveAnySplitOfTheStream) {
    std::vector<uint8_t> stream;
    for (auto [type, size] : {std::pair{214u, 0u}, {209u, 3326u}, {208u, 17704u}, {1u, 7u}}) {
        std::vector<uint8_t> payload(size);
        // Each byte depends on its index and the frame type, so a shifted or mixed-up payload
        // fails the checks.
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 31 + type);
        auto bytes = EncodeFrame(type, payload);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    for (size_t piece : {1u, 2u, 5u, 4096u, 100000u}) {
        SCOPED_TRACE(piece);
        ConsoleFrameReader reader;
        std::vector<ConsoleFrame> frames;
        for (size_t at = 0; at < stream.size(); at += piece) {
            // std::min trims the last piece; with a piece size of 100000, the whole stream goes in
            // at once.
            reader.Append({stream.data() + at, std::min(piece, stream.size() - at)});
            ConsoleFrame frame;
            while (reader.Next(frame) == Status::Frame) frames.push_back(frame);
        }
        ASSERT_EQ(frames.size(), 4u);
        EXPECT_EQ(frames[0].type, 214u);
        EXPECT_EQ(frames[0].payload, std::vector<uint8_t>{0});  // no payload: one zero byte
        EXPECT_EQ(frames[1].payload.size(), 3326u);
        EXPECT_EQ(frames[2].type, 208u);
        EXPECT_EQ(frames[2].payload.size(), 17704u);
        EXPECT_EQ(frames[2].payload[17703], static_cast<uint8_t>(17703 * 31 + 208));
        // No bytes remain once the last frame has been taken.
        EXPECT_EQ(reader.Pending(), 0u);
    }
}

TEST(ConsoleFrameReader, ImpossibleLengthsPoisonTheStream) {
    struct Case {
        std::vector<uint8_t> bytes;
        Status expected;
    };
    // The big-endian length counts the 4 type bytes plus the payload: 0 and 3 are too short;
    // 0x8000 and 17709 are too long.
    const Case cases[] = {
        {{0x00, 0x00}, Status::TooShort},
        {{0x00, 0x03, 1, 2, 3}, Status::TooShort},
        {{0x45, 0x2D}, Status::TooLong},  // 17709: one byte over the receive buffer
        {{0x80, 0x00}, Status::TooLong},
        {{0x45, 0x2C}, Status::NeedMore},  // 17708 fits; waits for its bytes
    };
    for (const auto& c : cases) {
        ConsoleFrameReader reader;
        reader.Append(c.bytes);
        ConsoleFrame frame;
        EXPECT_EQ(reader.Next(frame), c.expected);
        // Nothing after a bad length is ever taken as a frame.
        reader.Append(EncodeFrame(214, {}));
        // In the NeedMore case, the appended frame only becomes part of the 17708 bytes still
        // awaited, so it is not checked.
        if (c.expected != Status::NeedMore) {
            EXPECT_EQ(reader.Next(frame), c.expected);
        }
    }
}

}  // namespace
}  // namespace quilo
