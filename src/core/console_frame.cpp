/*
 * Builds and cuts the frames of the console link and moves them over a socket. EncodeFrame lays
 * out a 2-byte big-endian length, a 4-byte little-endian type and the payload, and SendFrame sends
 * those bytes until all are written. On the receiving side, ReceiveAvailable moves one
 * non-blocking read into a ConsoleFrameReader, which holds partial frames until they are complete.
 * ReadFrame alternates reader.Next with poll and ReceiveAvailable until it gets a frame, a
 * poisoned length, a close, an error or a time-out. Bytes beyond the returned frame stay in the
 * reader for the next call.
 */
#include "core/console_frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quilo {

std::vector<uint8_t> EncodeFrame(uint32_t type, std::span<const uint8_t> payload) {
    static const uint8_t kZero = 0;
    // An empty payload is sent as one zero byte. For example, type 105 with no payload gives
    // length 5 and the bytes 00 05 69 00 00 00 00.
    if (payload.empty()) payload = std::span<const uint8_t>(&kZero, 1);
    const size_t length = kFrameTypeSize + payload.size();
    std::vector<uint8_t> out;
    out.reserve(kFrameHeaderSize + length);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    // The type goes out low byte first, while the length above goes out high byte first.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(type >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void ConsoleFrameReader::Append(std::span<const uint8_t> bytes) {
    // Once a bad length has been seen, later bytes are ignored, so Next keeps reporting the same
    // failure.
    if (failed_ != Status::NeedMore) return;
    // Drop consumed bytes before growing, so the buffer never holds more than
    // one frame and the last read.
    if (start_ > 0) {
        // Consumed frames are erased only here, not in Next, so the frame that Next just copied
        // out never has to be moved.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

ConsoleFrameReader::Status ConsoleFrameReader::Next(ConsoleFrame& frame) {
    if (failed_ != Status::NeedMore) return failed_;
    std::span<const uint8_t> data(buffer_.data() + start_, buffer_.size() - start_);
    if (data.size() < kFrameHeaderSize) return Status::NeedMore;
    // Example: header bytes 01 02 give a length of 258, so Next waits until 260 bytes are
    // buffered.
    const size_t length = (static_cast<size_t>(data[0]) << 8) | data[1];
    if (length < kFrameTypeSize) return failed_ = Status::TooShort;
    if (length > kMaxFrameLength || length > maxLength_) return failed_ = Status::TooLong;
    if (data.size() < kFrameHeaderSize + length) return Status::NeedMore;
    const uint8_t* p = data.data() + kFrameHeaderSize;
    frame.type = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
    frame.payload.assign(p + kFrameTypeSize, p + length);
    // Leaves any following bytes in the buffer for the next call.
    start_ += kFrameHeaderSize + length;
    return Status::Frame;
}

bool SendFrame(int fd, uint32_t type, std::span<const uint8_t> payload) {
    const auto bytes = EncodeFrame(type, payload);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as a send error instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 also counts as failure, so the loop cannot spin without making progress.
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

namespace {

FrameReadResult FromStatus(ConsoleFrameReader::Status status) {
    switch (status) {
        case ConsoleFrameReader::Status::Frame: return FrameReadResult::Frame;
        case ConsoleFrameReader::Status::TooShort: return FrameReadResult::TooShort;
        case ConsoleFrameReader::Status::TooLong: return FrameReadResult::TooLong;
        case ConsoleFrameReader::Status::NeedMore: break;
    }
    // ReadFrame calls this only with a status other than NeedMore.
    return FrameReadResult::Timeout;
}

}  // namespace

ReceiveResult ReceiveAvailable(int fd, ConsoleFrameReader& reader) {
    uint8_t chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return ReceiveResult::Closed;
    if (n < 0) {
        // An interrupted read is reported as "no data", and the caller decides whether to wait
        // again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReceiveResult::NoData;
        return ReceiveResult::Error;
    }
    reader.Append(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
    return ReceiveResult::Data;
}

FrameReadResult ReadFrame(int fd, ConsoleFrameReader& reader, ConsoleFrame& frame, int timeoutMs) {
    for (;;) {
        auto status = reader.Next(frame);
        if (status != ConsoleFrameReader::Status::NeedMore) return FromStatus(status);
        pollfd item{fd, POLLIN, 0};
        int ready = ::poll(&item, 1, timeoutMs);
        // After an interruption the poll starts over with the full timeoutMs.
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return FrameReadResult::Error;
        if (ready == 0) return FrameReadResult::Timeout;
        switch (ReceiveAvailable(fd, reader)) {
            case ReceiveResult::Closed: return FrameReadResult::Closed;
            case ReceiveResult::Error: return FrameReadResult::Error;
            case ReceiveResult::Data:
            // Readiness that brought no bytes just leads to another poll.
            case ReceiveResult::NoData: break;
        }
    }
}

}  // namespace quilo
