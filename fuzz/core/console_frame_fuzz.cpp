// Arbitrary bytes from a console, split at arbitrary points: the frame reader
// must never read past its input, must hand out only frames whose length fits
// the receive buffer, and must reassemble the same frames whatever the split.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/console_frame.h"

namespace {

std::vector<quilo::ConsoleFrame> ReadAll(const uint8_t* data, size_t size, size_t piece) {
    quilo::ConsoleFrameReader reader;
    std::vector<quilo::ConsoleFrame> frames;
    for (size_t at = 0; at < size; at += piece) {
        reader.Append({data + at, std::min(piece, size - at)});
        quilo::ConsoleFrame frame;
        auto status = reader.Next(frame);
        for (; status == quilo::ConsoleFrameReader::Status::Frame; status = reader.Next(frame)) {
            if (frame.Length() > quilo::kConsoleReceiveBuffer) std::abort();
            frames.push_back(frame);
        }
        if (status != quilo::ConsoleFrameReader::Status::NeedMore) break;
    }
    return frames;
}

bool Same(const std::vector<quilo::ConsoleFrame>& a, const std::vector<quilo::ConsoleFrame>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].type != b[i].type || a[i].payload != b[i].payload) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 17;
    if (!Same(ReadAll(data + 1, size - 1, piece), ReadAll(data + 1, size - 1, size))) std::abort();
    return 0;
}
