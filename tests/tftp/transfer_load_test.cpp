// Many transfers at once and the pacing gap, seen from the wire: what the
// loops serving many transfers from a few threads must keep.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstring>

#include "service_fixture.h"

namespace quilo::test {
namespace {

// One lock-step reader among many, driven by the test's single poll loop.
struct Reader {
    UniqueFd sock;
    std::string content;
    uint16_t expected = 1;
    bool answered = false;
    bool done = false;
    bool failed = false;
};

// A room of machines switched on together: every request is queued on the
// listening socket before the server has served one, and each must be
// answered (the clients never repeat a request) and served byte-exact.
TEST_F(TftpServiceTest, HundredsOfSimultaneousRequestsAreAllServed) {
    constexpr int kClients = 300;
    const std::string file = Pattern(3 * 1408 + 100);
    WriteFile("boot.bin", file);
    // The listener prepares its socket for such a burst once it runs: one
    // answered request first shows that it does.
    MiniClient probe(port_);
    probe.SendToServer(MiniClient::Request(1, "missing.bin"));
    ASSERT_TRUE(probe.Receive());
    std::vector<Reader> readers(kClients);
    const Bytes request = MiniClient::Request(1, "boot.bin", "octet", {{"blksize", "1408"}});
    const sockaddr_in server = Loopback(port_);
    for (auto& reader : readers) {
        reader.sock = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_TRUE(reader.sock);
        sockaddr_in local = Loopback(0);
        ASSERT_EQ(::bind(reader.sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    }
    for (auto& reader : readers)
        ::sendto(reader.sock.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&server),
                 sizeof server);

    std::vector<pollfd> fds(kClients);
    for (int i = 0; i < kClients; ++i) fds[i] = {readers[i].sock.get(), POLLIN, 0};
    int open = kClients;
    // Bounds a hang only: a lost request never gets an answer.
    const auto stopAt = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint8_t buffer[2048];
    while (open > 0 && std::chrono::steady_clock::now() < stopAt) {
        if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
        for (int i = 0; i < kClients; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            Reader& reader = readers[i];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(reader.sock.get(), buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 4 || reader.done) continue;
            reader.answered = true;
            const uint16_t opcode = static_cast<uint16_t>(buffer[0] << 8 | buffer[1]);
            const uint16_t block = static_cast<uint16_t>(buffer[2] << 8 | buffer[3]);
            if (opcode == 6) {
                Bytes ack = MiniClient::Ack(0);
                ::sendto(reader.sock.get(), ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
                continue;
            }
            if (opcode != 3) {
                reader.failed = reader.done = true;
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (block == reader.expected) {
                reader.content.append(reinterpret_cast<const char*>(buffer + 4), static_cast<size_t>(n - 4));
                ++reader.expected;
            }
            Bytes ack = MiniClient::Ack(block);
            ::sendto(reader.sock.get(), ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            if (block == static_cast<uint16_t>(reader.expected - 1) && n - 4 < 1408) {
                reader.done = true;
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int unanswered = 0, failed = 0, wrong = 0;
    for (const auto& reader : readers) {
        unanswered += reader.answered ? 0 : 1;
        failed += reader.failed ? 1 : 0;
        wrong += reader.done && !reader.failed && reader.content != file ? 1 : 0;
    }
    EXPECT_EQ(unanswered, 0) << ErrorLines();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(open, 0);
    EXPECT_TRUE(WaitUntil([] { return tftp::TransferRecordCount() == 0; }, 20000));
}

// Arrival times of the DATA packets of one window, stamped by the kernel as
// they were queued to the client's socket (on loopback, as they were sent).
std::vector<int64_t> WindowArrivals(int serverPort, const std::string& name, int window, uint16_t& firstBlock) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local = Loopback(0);
    ::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local);
    int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    timeval limit{5, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Bytes request = MiniClient::Request(1, name, "octet", {{"windowsize", std::to_string(window)}});
    sockaddr_in server = Loopback(serverPort);
    ::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    std::vector<int64_t> arrivals;
    sockaddr_in peer{};
    for (int received = 0; received <= window; ++received) {
        uint8_t buffer[1024];
        char control[256];
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &peer;
        message.msg_namelen = sizeof peer;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(sock.get(), &message, 0) < 4) break;
        const uint16_t opcode = static_cast<uint16_t>(buffer[0] << 8 | buffer[1]);
        if (opcode == 6) {
            Bytes ack = MiniClient::Ack(0);
            ::sendto(sock.get(), ack.data(), ack.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
            continue;
        }
        if (arrivals.empty()) firstBlock = static_cast<uint16_t>(buffer[2] << 8 | buffer[3]);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            arrivals.push_back(int64_t(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec);
        }
        if (static_cast<int>(arrivals.size()) == window) break;
    }
    Bytes error = MiniClient::Error(0, "enough");
    ::sendto(sock.get(), error.data(), error.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    return arrivals;
}

// TFTP_MinInterFrameDelay is a floor under the time between two DATA packets
// of one transfer, inside a window too; without it a window leaves at once.
TEST_F(TftpServiceTest, PacingKeepsTheGapBetweenDataPacketsOfAWindow) {
    WriteFile("w.bin", Pattern(512 * 20));
    UpdateSettings([](SettingsImage& s) { s.TFTP_MinInterFrameDelay = 3000; });  // microseconds
    uint16_t first = 0;
    auto arrivals = WindowArrivals(port_, "w.bin", 8, first);
    ASSERT_EQ(arrivals.size(), 8u);
    EXPECT_EQ(first, 1);
    for (size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_GE(arrivals[i] - arrivals[i - 1], 3'000'000 - 50'000) << "between DATA " << i << " and " << i + 1;

    UpdateSettings([](SettingsImage& s) { s.TFTP_MinInterFrameDelay = 0; });
    arrivals = WindowArrivals(port_, "w.bin", 8, first);
    ASSERT_EQ(arrivals.size(), 8u);
    EXPECT_EQ(first, 1);
}

}  // namespace
}  // namespace quilo::test
