/*
 * Encodes TFTP packets in network byte order, sends them from a loopback UDP socket on a
 * kernel-chosen port, and decodes the replies. Receive records each sender's port in peerPort_,
 * and SendToPeer targets that port. A test must therefore receive from the transfer port before it
 * can answer there. Get drives a whole read and applies blksize and windowsize from an OACK.
 */
#include "mini_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

namespace quilo::test {
namespace {

// Writes the high byte first and keeps only the low 16 bits; 65537 becomes 00 01.
void PutU16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// TFTP strings end with a NUL byte.
void PutString(Bytes& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

}  // namespace

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binding to port 0 gives an unused port; SOCK_CLOEXEC keeps the socket out of commands run
// through the shell.
MiniClient::MiniClient(int serverPort) : sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), serverPort_(serverPort) {
    sockaddr_in local = Loopback(0);
    ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
}

Bytes MiniClient::Request(uint16_t opcode, const std::string& name, const std::string& mode,
                          const std::vector<std::pair<std::string, std::string>>& options) {
    Bytes out;
    PutU16(out, opcode);
    PutString(out, name);
    PutString(out, mode);
    for (const auto& [key, value] : options) {
        PutString(out, key);
        PutString(out, value);
    }
    return out;
}

Bytes MiniClient::Ack(uint32_t block) {
    Bytes out;
    PutU16(out, 4);
    // Block numbers wrap on the wire: 65536 is sent as 0.
    PutU16(out, block & 0xFFFF);
    return out;
}

Bytes MiniClient::Data(uint32_t block, const std::string& content) {
    Bytes out;
    PutU16(out, 3);
    PutU16(out, block & 0xFFFF);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes MiniClient::Error(uint16_t code, const std::string& message) {
    Bytes out;
    PutU16(out, 5);
    PutU16(out, code);
    PutString(out, message);
    return out;
}

void MiniClient::SendToServer(const Bytes& packet) {
    sockaddr_in to = Loopback(serverPort_);
    ::sendto(sock_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void MiniClient::SendToPeer(const Bytes& packet) {
    sockaddr_in to = Loopback(peerPort_);
    ::sendto(sock_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<Bytes> MiniClient::Receive(int timeoutMs) {
    pollfd item{sock_.get(), POLLIN, 0};
    if (::poll(&item, 1, timeoutMs) <= 0) return std::nullopt;
    // 64 KiB holds any UDP payload, so a datagram is never cut short.
    Bytes buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(sock_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    // Updated on every packet, ERROR packets included, so later SendToPeer calls follow the latest
    // sender.
    peerPort_ = ntohs(from.sin_port);
    return buffer;
}

int MiniClient::localPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

std::optional<std::string> MiniClient::Get(const std::string& name,
                                           const std::vector<std::pair<std::string, std::string>>& options) {
    SendToServer(Request(1, name, "octet", options));
    lastOack_.clear();
    std::string content;
    // RFC 1350 defaults, kept until an OACK changes them.
    size_t blockSize = 512;
    uint32_t window = 1;
    uint32_t expected = 1;
    for (;;) {
        auto packet = Receive();
        if (!packet) {
            // The sender retransmits on its own; a window client repeats its
            // last acknowledgement as well.
            if (expected == 1 && peerPort_ == 0) return std::nullopt;
            // expected - 1 is the last block taken in order, 0 before any data, which repeats the
            // acknowledgement of an OACK.
            SendToPeer(Ack(expected - 1));
            if (!(packet = Receive())) return std::nullopt;
        }
        if (packet->size() < 4) return std::nullopt;
        if (Opcode(*packet) == 6) {
            lastOack_ = OackOptions(*packet);
            for (const auto& [key, value] : lastOack_) {
                // std::stoul throws on a value that does not start with a number.
                if (key == "blksize") blockSize = std::stoul(value);
                if (key == "windowsize") window = std::stoul(value);
            }
            SendToPeer(Ack(0));
            continue;
        }
        if (Opcode(*packet) != 3) return std::nullopt;
        // Only the low 16 bits are compared, since block numbers wrap after 65535.
        const bool inOrder = BlockOf(*packet) == (expected & 0xFFFF);
        // A payload shorter than the block size ends the transfer. With 512-byte blocks a 511-byte
        // payload is last, while an exact 512 is followed by an empty block.
        const bool last = inOrder && packet->size() - 4 < blockSize;
        if (inOrder) {
            content += PayloadOf(*packet);
            ++expected;
        }
        // RFC 7440: acknowledge the end of each window, the last block, and
        // the last good block when the order breaks.
        if (!inOrder || last || (expected - 1) % window == 0) SendToPeer(Ack(expected - 1));
        if (last) return content;
    }
}

uint16_t Opcode(const Bytes& packet) { return packet.size() < 2 ? 0 : static_cast<uint16_t>(packet[0] << 8 | packet[1]); }
uint16_t BlockOf(const Bytes& packet) {
    return packet.size() < 4 ? 0 : static_cast<uint16_t>(packet[2] << 8 | packet[3]);
}
std::string PayloadOf(const Bytes& packet) {
    return packet.size() < 4 ? std::string() : std::string(packet.begin() + 4, packet.end());
}

std::vector<std::pair<std::string, std::string>> OackOptions(const Bytes& packet) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<std::string> strings;
    std::string current;
    // Skips the 2-byte opcode; each NUL closes a string, and bytes after the final NUL are
    // dropped.
    for (size_t i = 2; i < packet.size(); ++i) {
        if (packet[i] == 0) {
            strings.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(packet[i]);
        }
    }
    // A trailing name without a value is dropped.
    for (size_t i = 0; i + 1 < strings.size(); i += 2) pairs.emplace_back(strings[i], strings[i + 1]);
    return pairs;
}

}  // namespace quilo::test
