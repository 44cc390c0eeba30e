#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace quilo::test {

// Puts the test into a fresh network namespace (lo up) and a private mount
// namespace whose /etc/hosts is the given text, so that the system resolver
// answers from it. False when not permitted (the test should skip).
bool EnterPrivateNetworkWithHosts(const std::string& hostsFile, const std::string& hostsText);

// A UDP socket bound to the given local address on a free port.
UniqueFd UdpClientSocket(const char* localAddress = "127.0.0.1");
void SendDatagram(int fd, const std::vector<uint8_t>& bytes, const char* address, uint16_t port);
// The next datagram, or none after the given wait.
std::optional<std::vector<uint8_t>> ReceiveDatagram(int fd, int timeoutMs);

}  // namespace quilo::test
