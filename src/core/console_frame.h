#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quilo {

// One message on the console link, in either direction:
//
//   | offset | size | field                                            |
//   |--------|------|--------------------------------------------------|
//   | 0      | 2    | length = 4 + payload length, network byte order  |
//   | 2      | 4    | message type, little-endian                      |
//   | 6      | n    | payload                                          |
//
// A message without payload travels with one zero byte as its payload.
inline constexpr size_t kFrameHeaderSize = 2;
inline constexpr size_t kFrameTypeSize = 4;
// The largest payload is the DHCP settings block; the receive buffer holds it
// and the type.
inline constexpr size_t kConsoleReceiveBuffer = 17708;
inline constexpr size_t kMaxFrameLength = 32767;

struct ConsoleFrame {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    // Length field as received: type plus payload.
    size_t Length() const { return kFrameTypeSize + payload.size(); }
};

// The bytes of one frame ready to send.
std::vector<uint8_t> EncodeFrame(uint32_t type, std::span<const uint8_t> payload);

// Collects received bytes and cuts them into frames. Bytes may arrive in any
// pieces; a frame split across reads waits for its rest. A length field that
// cannot hold a type (0 to 3) or exceeds the receive buffer poisons the
// stream: nothing after it can be trusted, so the link must be closed.
class ConsoleFrameReader {
public:
    enum class Status { NeedMore, Frame, TooShort, TooLong };

    explicit ConsoleFrameReader(size_t maxLength = kConsoleReceiveBuffer) : maxLength_(maxLength) {}

    void Append(std::span<const uint8_t> bytes);
    // Takes the next complete frame out of the collected bytes. Once TooShort
    // or TooLong has been returned, it is returned again on every call.
    Status Next(ConsoleFrame& frame);
    // Bytes still waiting (part of a frame).
    size_t Pending() const { return buffer_.size() - start_; }

private:
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    size_t maxLength_;
    Status failed_ = Status::NeedMore;
};

// Outcome of a blocking frame read.
enum class FrameReadResult { Frame, Closed, Error, Timeout, TooShort, TooLong };

// Sends one frame whole; false when the link failed (a peer that stops reading
// makes the send fail after the socket's send time-out).
bool SendFrame(int fd, uint32_t type, std::span<const uint8_t> payload);

// Reads until one frame is complete; each wait for bytes lasts at most
// timeoutMs. errno holds the cause after Error.
FrameReadResult ReadFrame(int fd, ConsoleFrameReader& reader, ConsoleFrame& frame, int timeoutMs);

// Moves whatever bytes are available now into the reader, without waiting.
enum class ReceiveResult { Data, NoData, Closed, Error };
ReceiveResult ReceiveAvailable(int fd, ConsoleFrameReader& reader);

}  // namespace quilo
