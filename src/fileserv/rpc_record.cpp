#include "fileserv/rpc_record.h"

#include <algorithm>
#include <cstring>

namespace quilo::fileserv {

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;
// Below this much space at the end the buffer is compacted before a receive,
// so that receives stay large without moving bytes on every call.
constexpr size_t kLowWater = 65536;

}  // namespace

RecordReader::RecordReader(size_t capacity) : buffer_(new uint8_t[capacity]), capacity_(capacity) {}

void RecordReader::Clear() {
    filled_ = raw_ = asmStart_ = asmEnd_ = 0;
    fragmentLeft_ = 0;
    fragmentOpen_ = lastFragment_ = recordOut_ = false;
}

RecordReader::Result RecordReader::Next(std::span<const uint8_t>& record) {
    uint8_t* buf = buffer_.get();
    for (;;) {
        if (fragmentOpen_) {
            const size_t n = std::min<size_t>(fragmentLeft_, filled_ - raw_);
            if (n && asmEnd_ != raw_) std::memmove(buf + asmEnd_, buf + raw_, n);
            asmEnd_ += n;
            raw_ += n;
            fragmentLeft_ -= static_cast<uint32_t>(n);
            if (fragmentLeft_ > 0) return Result::NeedMore;
            fragmentOpen_ = false;
            if (lastFragment_) {
                recordOut_ = true;
                record = std::span<const uint8_t>(buf + asmStart_, asmEnd_ - asmStart_);
                return Result::Record;
            }
            continue;
        }
        if (filled_ - raw_ < 4) return Result::NeedMore;
        const uint8_t* p = buf + raw_;
        const uint32_t mark = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        raw_ += 4;
        // A record's first fragment starts its data right behind the mark, so
        // a record sent in one fragment is decoded where it was received.
        if (asmEnd_ == asmStart_) asmStart_ = asmEnd_ = raw_;
        fragmentLeft_ = mark & ~kLastFragment;
        lastFragment_ = (mark & kLastFragment) != 0;
        fragmentOpen_ = true;
        // Refused as soon as the marks show it: the record must fit, and a
        // fragment that is not the last must leave room for the next mark.
        const size_t room = capacity_ - (asmEnd_ - asmStart_);
        if (fragmentLeft_ > room || (!lastFragment_ && room - fragmentLeft_ < 4)) return Result::TooLarge;
    }
}

void RecordReader::FinishRecord() {
    if (!recordOut_) return;
    recordOut_ = false;
    asmStart_ = asmEnd_ = raw_;
    if (raw_ == filled_) Clear();
}

void RecordReader::Compact() {
    uint8_t* buf = buffer_.get();
    const size_t assembled = asmEnd_ - asmStart_;
    if (assembled && asmStart_) std::memmove(buf, buf + asmStart_, assembled);
    const size_t unframed = filled_ - raw_;
    if (unframed && raw_ != assembled) std::memmove(buf + assembled, buf + raw_, unframed);
    asmStart_ = 0;
    asmEnd_ = assembled;
    raw_ = assembled;
    filled_ = assembled + unframed;
}

std::span<uint8_t> RecordReader::FreeSpace() {
    if (!recordOut_ && capacity_ - filled_ < kLowWater && (asmStart_ > 0 || raw_ > asmEnd_)) Compact();
    const size_t room = std::min(capacity_ - filled_, kRpcReceiveChunk);
    return std::span<uint8_t>(buffer_.get() + filled_, room);
}

void RecordReader::Received(size_t n) { filled_ += std::min(n, capacity_ - filled_); }

}  // namespace quilo::fileserv
