#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace quilo::test {

using Bytes = std::vector<uint8_t>;

// A bare TFTP peer on 127.0.0.1 that sends exactly what a test tells it to,
// so that every packet of a transfer can be checked and misbehaviour staged.
class MiniClient {
public:
    explicit MiniClient(int serverPort);

    static Bytes Request(uint16_t opcode, const std::string& name, const std::string& mode = "octet",
                         const std::vector<std::pair<std::string, std::string>>& options = {});
    static Bytes Ack(uint32_t block);
    static Bytes Data(uint32_t block, const std::string& content);
    static Bytes Error(uint16_t code, const std::string& message);

    // Sends to the server's listening port.
    void SendToServer(const Bytes& packet);
    // Sends to the port of the last packet received (the transfer port).
    void SendToPeer(const Bytes& packet);
    // The next packet, or nothing within the time; remembers its source port.
    std::optional<Bytes> Receive(int timeoutMs = 5000);

    int peerPort() const { return peerPort_; }
    int localPort() const;

    // Plain lock-step read of a whole file (RRQ, then ACK each DATA); the
    // content, or nothing on an ERROR or silence.
    std::optional<std::string> Get(const std::string& name,
                                   const std::vector<std::pair<std::string, std::string>>& options = {});
    // The option pairs of the OACK the last Get received (empty without one).
    const std::vector<std::pair<std::string, std::string>>& lastOack() const { return lastOack_; }

private:
    UniqueFd sock_;
    int serverPort_;
    int peerPort_ = 0;
    std::vector<std::pair<std::string, std::string>> lastOack_;
};

// 127.0.0.1 and the port.
sockaddr_in Loopback(int port);

uint16_t Opcode(const Bytes& packet);
uint16_t BlockOf(const Bytes& packet);
std::string PayloadOf(const Bytes& packet);
// Option pairs of an OACK.
std::vector<std::pair<std::string, std::string>> OackOptions(const Bytes& packet);

}  // namespace quilo::test
