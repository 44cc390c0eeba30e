/*
 * Helpers for tests of UDP services: they enter an isolated network whose hosts file is chosen by
 * the test, bind a client socket, and send datagrams to a service by address and port or wait a
 * bounded time for its reply.
 */
#include "udp_test_network.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <fstream>

#include "testkit/test_environment.h"

namespace quilo::test {

// Writes the hosts text to hostsFile first, then unshares the mount namespace and makes /
// recursively private so the bind mount over /etc/hosts stays inside this process; any failing
// step returns false, possibly after the network namespace was already entered.
bool EnterPrivateNetworkWithHosts(const std::string& hostsFile, const std::string& hostsText) {
    if (!EnterPrivateNetworkNamespace()) return false;
    std::ofstream(hostsFile) << hostsText;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return ::mount(hostsFile.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

UniqueFd UdpClientSocket(const char* localAddress) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The port stays zero, so bind lets the kernel pick a free one.
    local.sin_addr.s_addr = ::inet_addr(localAddress);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    return fd;
}

void SendDatagram(int fd, const std::vector<uint8_t>& bytes, const char* address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ::inet_addr(address);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<std::vector<uint8_t>> ReceiveDatagram(int fd, int timeoutMs) {
    pollfd item{fd, POLLIN, 0};
    // Returns none both on timeout and on a poll error.
    if (::poll(&item, 1, timeoutMs) != 1) return std::nullopt;
    // 65536 bytes exceeds any UDP payload, so recv never truncates a datagram.
    std::vector<uint8_t> buffer(65536);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

}  // namespace quilo::test
