// Many PXE clients at once, driven from one thread: each fetches the files of
// a boot program one after another (lock-step, blksize 1408, tsize, a new
// local port per file, as pxelinux does) and repeats a packet after one
// second of silence. Prints one line of figures:
//   all_done_s slowest_file_s p99_file_s repeated_requests resent_acks errors unfinished
//
// Usage: many_client <server-ip> <port> <clients> <seconds-bound> file...
//        many_client <server-ip> <port> 0 <seconds-bound>   waits until the
//        server answers a request (any answer), exit 0; 1 when it never does.
// Bench tool only (bench/pxe/many.sh builds and runs it); not part of Quilo.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Block size asked for in every request; a DATA packet carrying fewer payload bytes than this ends
// the current file (see the check on got - 4).
constexpr int kBlockSize = 1408;
// Seconds of silence after which a client sends its last packet again.
constexpr double kRepeatAfter = 1.0;

// Monotonic time in seconds as a double, so every interval below is unaffected by wall-clock
// changes.
double Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Per-client transfer state; startFile resets it for each file, and file advances through the list
// given on the command line.
struct Client {
    int sock = -1;
    size_t file = 0;          // index of the file being fetched
    uint16_t expected = 1;    // next DATA block wanted
    sockaddr_in peer{};       // the transfer port, once known
    bool peerKnown = false;
    // Together with lastIsRequest this lets the silence check resend exactly what was last sent,
    // to the right address.
    std::vector<uint8_t> last;  // the last packet sent, repeated on silence
    bool lastIsRequest = true;
    double lastSent = 0;
    double fileStart = 0;
    bool done = false;
};

// Builds a TFTP read request (opcode 0 1): name, mode and the option pairs tsize=0 and
// blksize=1408, each string followed by a NUL.
std::vector<uint8_t> Request(const std::string& name) {
    std::vector<uint8_t> out = {0, 1};
    auto put = [&](const std::string& text) {
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    };
    put(name);
    put("octet");
    put("tsize");
    put("0");
    put("blksize");
    put(std::to_string(kBlockSize));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // With zero clients the tool only probes: a request for a name assumed absent goes out every
    // 100 ms (the receive timeout) until any reply of four or more bytes, even an error, proves
    // the server is answering.
    if (argc == 5 && std::atoi(argv[3]) == 0) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
        inet_pton(AF_INET, argv[1], &server.sin_addr);
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval wait{0, 100000};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const auto probe = Request("probe-that-does-not-exist");
        const double start = Now();
        uint8_t buffer[1024];
        while (Now() - start < std::atof(argv[4])) {
            sendto(sock, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
            if (recv(sock, buffer, sizeof buffer, 0) >= 4) return 0;
        }
        return 1;
    }
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s server port clients bound-seconds file...\n", argv[0]);
        return 2;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    inet_pton(AF_INET, argv[1], &server.sin_addr);
    const int count = std::atoi(argv[3]);
    const double bound = std::atof(argv[4]);
    std::vector<std::string> files(argv + 5, argv + argc);

    const int epoll = epoll_create1(0);
    std::vector<Client> clients(static_cast<size_t>(count));
    std::vector<double> fileTimes;
    long repeatedRequests = 0, resentAcks = 0, errors = 0;

    // A fresh socket per file gives a new local port; the event carries the client index so
    // replies can be routed without a lookup.
    auto openSocket = [&](int index) {
        Client& c = clients[static_cast<size_t>(index)];
        if (c.sock >= 0) close(c.sock);
        c.sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<uint32_t>(index);
        epoll_ctl(epoll, EPOLL_CTL_ADD, c.sock, &event);
    };
    // Requests go to the server's listening port, acks to the transfer port learned from the first
    // reply; the packet is kept for a resend.
    auto send = [&](Client& c, const std::vector<uint8_t>& packet, bool request) {
        const sockaddr_in& to = request ? server : c.peer;
        sendto(c.sock, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        c.last = packet;
        c.lastIsRequest = request;
        c.lastSent = Now();
    };
    // Precondition: c.file is below files.size().
    auto startFile = [&](int index) {
        Client& c = clients[static_cast<size_t>(index)];
        openSocket(index);
        c.expected = 1;
        c.peerKnown = false;
        c.fileStart = Now();
        send(c, Request(files[c.file]), true);
    };

    const double start = Now();
    for (int i = 0; i < count; ++i) startFile(i);
    int open = count;
    double lastDone = start;
    std::vector<epoll_event> events(1024);
    uint8_t buffer[65536];
    // The 50 ms wait bounds how late the silence check below can run when no packets arrive.
    while (open > 0 && Now() - start < bound) {
        const int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
        for (int e = 0; e < n; ++e) {
            const int index = static_cast<int>(events[static_cast<size_t>(e)].data.u32);
            Client& c = clients[static_cast<size_t>(index)];
            // Drains the non-blocking socket until recvfrom fails, which is expected once it is
            // empty.
            for (;;) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got =
                    recvfrom(c.sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got < 0) break;
                if (got < 4 || c.done) continue;
                // The first reply fixes the peer; packets from any other port are then dropped.
                if (c.peerKnown && from.sin_port != c.peer.sin_port) continue;
                c.peer = from;
                c.peerKnown = true;
                const int opcode = buffer[0] << 8 | buffer[1];
                const uint16_t block = static_cast<uint16_t>(buffer[2] << 8 | buffer[3]);
                // An ERROR packet ends the client as failed: it counts in errors but not in
                // lastDone.
                if (opcode == 5) {
                    ++errors;
                    c.done = true;
                    --open;
                    break;
                }
                // An OACK is acked with block 0 only before any data has come; a repeated OACK
                // later is ignored.
                if (opcode == 6) {
                    if (c.expected == 1) send(c, {0, 4, 0, 0}, false);
                    continue;
                }
                if (opcode != 3) continue;
                // Each DATA is acked, duplicates too, so a server that lost an ack can go on; only
                // the expected block advances the count.
                send(c, {0, 4, buffer[2], buffer[3]}, false);
                if (block != c.expected) continue;
                ++c.expected;
                // For example 1000 payload bytes is short and ends the file; a file that is an
                // exact multiple of 1408 bytes ends with an empty block.
                if (got - 4 < kBlockSize) {
                    const double now = Now();
                    fileTimes.push_back(now - c.fileStart);
                    if (++c.file == files.size()) {
                        c.done = true;
                        lastDone = now;
                        --open;
                        break;
                    }
                    startFile(index);
                    break;  // the old socket is gone
                }
            }
        }
        const double now = Now();
        for (auto& c : clients) {
            // send resets lastSent, so a silent client resends at most once per second.
            if (c.done || now - c.lastSent < kRepeatAfter) continue;
            if (c.lastIsRequest)
                ++repeatedRequests;
            else
                ++resentAcks;
            send(c, c.last, c.lastIsRequest);
        }
    }
    std::sort(fileTimes.begin(), fileTimes.end());
    const double slowest = fileTimes.empty() ? 0 : fileTimes.back();
    // For 50 times the index is min(49, 49), the slowest; for 200 it is 198.
    const double p99 = fileTimes.empty() ? 0 : fileTimes[std::min(fileTimes.size() - 1, fileTimes.size() * 99 / 100)];
    // open is the count of clients still unfinished when the loop stopped; lastDone stays at start
    // if no client finished.
    std::printf("%.3f %.3f %.3f %ld %ld %ld %d\n", lastDone - start, slowest, p99, repeatedRequests, resentAcks,
                errors, open);
    return 0;
}
