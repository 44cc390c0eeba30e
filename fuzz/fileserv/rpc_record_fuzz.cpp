// The record reassembler fed a byte stream in chunks of random sizes; every
// record it gives back must be exactly what a plain reading of the marks
// finds, and a record beyond the buffer must be refused, never awaited.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "fileserv/rpc_record.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kCapacity = 8192;

// The records of a stream by its marks; `broken` when one outgrows the buffer.
std::vector<Bytes> Reference(const uint8_t* data, size_t size, bool& broken) {
    std::vector<Bytes> records;
    Bytes current;
    size_t at = 0;
    broken = false;
    while (size - at >= 4) {
        const uint32_t mark = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
                              (uint32_t{data[at + 2]} << 8) | data[at + 3];
        at += 4;
        const size_t length = mark & 0x7fffffffu;
        const size_t room = kCapacity - current.size();
        if (length > room || (!(mark & 0x80000000u) && room - length < 4)) {
            broken = true;
            return records;
        }
        if (length > size - at) return records;
        current.insert(current.end(), data + at, data + at + length);
        at += length;
        if (mark & 0x80000000u) records.push_back(std::move(current)), current.clear();
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t chunkSeed = data[0];
    // Random bytes rarely look like marks of sane lengths, so the stream is
    // built from the input: three bytes give a mark (last bit, length of up to
    // 3000, or the raw word now and then), data bytes follow as far as they go.
    Bytes stream;
    for (size_t i = 1; i + 3 <= size;) {
        const uint8_t flags = data[i];
        uint32_t mark = ((uint32_t{data[i + 1]} << 8) | data[i + 2]) % 3000;
        if (flags & 1) mark |= 0x80000000u;
        if ((flags & 0x1e) == 0x1e) mark = (uint32_t{flags} << 24) | (uint32_t{data[i + 1]} << 16) | data[i + 2];
        i += 3;
        for (int b = 24; b >= 0; b -= 8) stream.push_back(static_cast<uint8_t>(mark >> b));
        const size_t take = std::min<size_t>(mark & 0x7fffffffu, size - i);
        stream.insert(stream.end(), data + i, data + i + take);
        i += take;
    }
    data = stream.data();
    size = stream.size();
    bool broken = false;
    const std::vector<Bytes> expected = Reference(data, size, broken);

    quilo::fileserv::RecordReader reader(kCapacity);
    std::vector<Bytes> got;
    bool refused = false;
    size_t at = 0;
    unsigned step = chunkSeed;
    while (!refused) {
        std::span<const uint8_t> record;
        const auto result = reader.Next(record);
        if (result == quilo::fileserv::RecordReader::Result::Record) {
            got.emplace_back(record.begin(), record.end());
            reader.FinishRecord();
            continue;
        }
        if (result == quilo::fileserv::RecordReader::Result::TooLarge) {
            refused = true;
            break;
        }
        if (at == size) break;
        const auto room = reader.FreeSpace();
        if (room.empty()) {
            refused = true;
            break;
        }
        step = step * 1103515245u + 12345u;
        const size_t chunk = 1 + (step >> 16) % 700;
        const size_t n = std::min({chunk, room.size(), size - at});
        std::memcpy(room.data(), data + at, n);
        reader.Received(n);
        at += n;
    }
    if (got != expected) __builtin_trap();
    if (refused != broken) __builtin_trap();
    return 0;
}
