#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/console_frame.h"
#include "core/console_handshake.h"
#include "platform/unique_fd.h"

namespace quilo::test {

// A console written against the wire format by hand, for tests that check the
// service's side of the link byte for byte.
class ConsolePeer {
public:
    // Connects to 127.0.0.1:port, retrying while refused for at most waitMs.
    bool Connect(uint16_t port, int waitMs = 5000);
    // A single attempt; false (with errno) when refused.
    bool ConnectOnce(uint16_t port);
    bool SendBytes(const std::vector<uint8_t>& bytes);
    bool SendFrame(uint32_t type, const std::vector<uint8_t>& payload = {});
    // Exactly n bytes, or none when the link closes or 10 s pass.
    std::optional<std::vector<uint8_t>> ReadBytes(size_t n, int timeoutMs = 10000);
    std::optional<ConsoleFrame> ReadFrame(int timeoutMs = 10000);
    // The next frame of this type, skipping events.
    std::optional<ConsoleFrame> AwaitFrame(uint32_t type, int timeoutMs = 10000);
    // True when the service closes the link within the time.
    bool ClosedByService(int timeoutMs = 10000);
    // Runs the handshake with the given key and version; true when the
    // service's answer proves it holds the same key.
    bool Handshake(const std::string& key = kBuiltInConsoleKey, uint32_t version = kConsoleLinkVersion);
    void Close() { fd_.reset(); }
    // Receive buffer asked for before the next connection (0: the default).
    void SetReceiveBuffer(int bytes) { receiveBuffer_ = bytes; }
    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    ConsoleFrameReader reader_;
    int receiveBuffer_ = 0;
};

// Hello or answer frame as the wire carries it: length 17, type, 12 bytes, zero.
std::vector<uint8_t> HelloBytes(uint32_t version, const Challenge& challenge);

}  // namespace quilo::test
