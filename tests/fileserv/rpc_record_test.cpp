// Record reassembly and the XDR streams, without sockets.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fileserv/rpc_record.h"
#include "fileserv/rpc_xdr.h"
#include "rpc_test_client.h"

namespace quilo::fileserv {
namespace {

using namespace test;

// Feeds `stream` in chunks of the given size and collects the records.
std::vector<Bytes> Feed(RecordReader& reader, const Bytes& stream, size_t chunk, bool* tooLarge = nullptr) {
    // Each pass first takes every complete record the reader holds and only then copies more bytes
    // in, so one chunk can yield several records and a record can span many chunks.
    std::vector<Bytes> records;
    size_t at = 0;
    for (;;) {
        std::span<const uint8_t> record;
        const auto result = reader.Next(record);
        if (result == RecordReader::Result::Record) {
            records.emplace_back(record.begin(), record.end());
            // Each record is copied out and released with FinishRecord before Next is asked again,
            // which is the order the reader is driven in throughout these tests.
            reader.FinishRecord();
            continue;
        }
        // A refusal ends the feed at once with the records gathered so far;
        // RefusesRecordsBeyondTheBuffer expects that list to be empty.
        if (result == RecordReader::Result::TooLarge) {
            if (tooLarge) *tooLarge = true;
            return records;
        }
        // Returning once the stream is used up leaves any partial record in the reader, so the
        // first test checks Buffered() afterwards.
        if (at == stream.size()) return records;
        const auto room = reader.FreeSpace();
        // No free space while the current record is still incomplete counts as too large as well,
        // so the loop cannot spin without progress.
        if (room.empty()) {
            if (tooLarge) *tooLarge = true;
            return records;
        }
        // The copy is the smallest of chunk, free space and bytes left: chunk 777, 500 bytes free
        // and 2000 left gives 500.
        const size_t n = std::min({chunk, room.size(), stream.size() - at});
        std::memcpy(room.data(), stream.data() + at, n);
        // Received tells the reader how many bytes were written into the span FreeSpace gave.
        reader.Received(n);
        at += n;
    }
}

// Joins the parts in the given order into one byte stream.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(RecordReader, ReassemblesFragmentsWhateverTheChunking) {
    Bytes big(5000);
    // Truncating i * 7 to a byte makes neighbouring bytes differ, so a lost, doubled or misplaced
    // byte changes the comparison.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    const Bytes a{1, 2, 3, 4, 5, 6, 7, 8};
    // The big message goes in fragments of 1, 0, 2000 and 3 bytes with the last 2996 in the final
    // one, and the last `a` goes as 4 bytes plus a last fragment of 4.
    const Bytes stream = Concat({Record(a), Fragments(big, {1, 0, 2000, 3}), Record({}), Record(a),
                                 Fragments(a, {4})});
    const std::vector<Bytes> expected{a, big, {}, a, a};
    // Chunks of 1, 3 and 5 cut record marks in the middle, while 100000 is limited only by the
    // reader's free space.
    for (size_t chunk : {1, 3, 4, 5, 64, 4099, 100000}) {
        SCOPED_TRACE(chunk);
        RecordReader reader;
        EXPECT_EQ(Feed(reader, stream, chunk), expected);
        // Zero buffered bytes shows nothing was left behind after the last record.
        EXPECT_EQ(reader.Buffered(), 0u);
    }
}

TEST(RecordReader, KeepsReceivingLargeRecordsBackToBackInASmallBuffer) {
    // Many records that together pass the buffer many times: compaction keeps
    // room, and a record as large as the buffer still fits.
    RecordReader reader(4096);
    Bytes stream;
    std::vector<Bytes> expected;
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
        // Sizes below 1500 bytes over 200 messages run well past the 4096-byte buffer, so room
        // must come back as records are finished.
        Bytes message(rng() % 1500);
        for (auto& b : message) b = static_cast<uint8_t>(rng());
        // When i is a multiple of three, the message goes as a fragment of a third of its size
        // followed by the rest.
        stream = Concat({stream, i % 3 ? Record(message) : Fragments(message, {message.size() / 3})});
        expected.push_back(message);
    }
    const Bytes whole(4096, 9);
    // The record is exactly the buffer size, sent as fragments of 1000, 1000 and the remaining
    // 2096 bytes.
    stream = Concat({stream, Fragments(whole, {1000, 1000})});
    expected.push_back(whole);
    bool tooLarge = false;
    // 777 is not a multiple of four, so marks straddle chunk edges.
    EXPECT_EQ(Feed(reader, stream, 777, &tooLarge), expected);
    EXPECT_FALSE(tooLarge);
}

TEST(RecordReader, RefusesRecordsBeyondTheBuffer) {
    struct Case {
        const char* name;
        Bytes stream;
    };
    // Both marks give the largest 31-bit length, first with the last-fragment bit clear and then
    // set; the third case has a 3000-byte fragment followed by a last one of 1097, 4097 bytes in
    // all, one past 4096.
    const Case cases[] = {
        {"mark 0x7fffffff", Xdr().U32(0x7fffffff).U32(0).bytes},
        {"mark 0xffffffff", Xdr().U32(0xffffffff).U32(0).bytes},
        {"fragments adding up past it", Concat({Xdr().U32(3000).Raw(Bytes(3000)).U32(0x80000000u | 1097).bytes})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordReader reader(4096);
        bool tooLarge = false;
        EXPECT_TRUE(Feed(reader, c.stream, 1000, &tooLarge).empty());
        EXPECT_TRUE(tooLarge);
    }
}

TEST(XdrStreams, ReadsFailWithoutPassingTheRecordAndWritesNeverCut) {
    // Layout: a word, a 64-bit value, an opaque of length 2 padded to four bytes, and a word 5, 24
    // bytes in all.
    const Bytes bytes = Xdr().U32(0xdeadbeef).U64(0x0102030405060708ull).Opaque({'x', 'y'}).U32(5).bytes;
    I_Stream in(bytes.data(), bytes.size());
    uint32_t word = 0;
    uint64_t wide = 0;
    EXPECT_TRUE(in.Read32(word));
    EXPECT_EQ(word, 0xdeadbeefu);
    EXPECT_TRUE(in.Read64(wide));
    EXPECT_EQ(wide, 0x0102030405060708ull);
    opaque data;
    // 16 is the largest length Read accepts here; 2 passes.
    EXPECT_TRUE(data.Read(in, 16));
    EXPECT_EQ(data.View(), "xy");
    // The 4 bytes left are the trailing word 5.
    EXPECT_EQ(in.BytesLeft(), 4u);
    string name;  // length 5, but only 0 bytes follow
    // The string reads length 5, finds no bytes after it and fails, and the failure sticks to the
    // stream.
    EXPECT_FALSE(name.Read(in, 255));
    EXPECT_FALSE(in.ok());
    // After the failure a read fails again and sets its output to 0 even though `word` held a
    // value before.
    EXPECT_FALSE(in.Read32(word));
    EXPECT_EQ(word, 0u);

    // With 16 bytes of room, 4 + 8 fills 12, and the next 8 would need 20, so Write64(3) writes
    // nothing and Length stays 12.
    O_Stream out(16);
    out.Write32(1);
    out.Write64(2);
    out.Write64(3);  // does not fit: dropped whole
    EXPECT_TRUE(out.Overflowed());
    EXPECT_EQ(out.Length(), 12u);
    // Seeking -8 from the end (origin 2) lands at 4; the Write32 then overwrites bytes 4 to 8,
    // moving Position to 8 and leaving Length at 12.
    EXPECT_TRUE(out.Seek(-8, 2));
    out.Write32(7);
    EXPECT_EQ(out.Position(), 8u);
    EXPECT_EQ(out.Length(), 12u);
    // A seek past the end is refused.
    EXPECT_FALSE(out.Seek(1, 2));
    // Truncate shortens the output to 4 bytes and also clears the overflow flag.
    out.Truncate(4);
    EXPECT_FALSE(out.Overflowed());
    EXPECT_EQ(out.Length(), 4u);
}

}  // namespace
}  // namespace quilo::fileserv
