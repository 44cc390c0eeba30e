/*
 * Runs one client's FTP data channel. It sets up a passive listener or an active PORT target in
 * the server's data port range, opens the connection, and moves a retrieved file, a stored file or
 * a listing over it on a thread of its own. The fields dataKind, passiveListener, portTarget,
 * dataSocket, transfer and aborted are shared by the control thread and the transfer thread, so
 * they change under client.dataLock. The expected order is EnterPassiveMode or EnterActiveMode,
 * then OpenDataConnection, then StartTransfer, after which TransferThread replies and resets that
 * state. AbortTransfer shuts the socket down and waits for the thread. BuildListing makes the text
 * that a listing job sends.
 */
#include "fileserv/ftp_transfer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "platform/confined_open.h"
#include "platform/event.h"
#include "platform/mode_store.h"

namespace quilo::fileserv {
namespace {

// Longest single poll while waiting, so the deadline and stopping() are checked again at least
// every 200 ms.
constexpr int kWaitSliceMs = 200;

// Returns a value from 0 to bound - 1. Each thread has its own generator, so concurrent callers
// never share its state.
uint32_t RandomBelow(uint32_t bound) {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(generator);
}

// Binds the socket to a port of the data range: a random start, then each
// port below it in turn, wrapping from the first port to the top of the range.
bool BindInDataRange(int sock, uint32_t address, uint32_t first, uint32_t count) {
    // Example: first 50000, count 10, random offset 3. The ports tried are 50003, 50002, 50001,
    // 50000, then 50009 down to 50004, and the loop stops on reaching 50003 again, so each port is
    // tried once.
    const uint32_t start = first + RandomBelow(count);
    uint32_t port = start;
    do {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = address;
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return true;
        port = port == first ? first + count - 1 : port - 1;
    } while (port != start);
    return false;
}

void SetTimeouts(int sock, int seconds) {
    if (seconds <= 0) return;
    timeval limit{seconds, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Waits for the client on the passive listener. Only the client's own
// address may connect: anybody else is turned away while the wait goes on.
UniqueFd AcceptFromClient(FtpClient& client, int listener) {
    // The wait is bounded by the server's passiveWaitMs, counted on the monotonic clock so clock
    // changes don't stretch it.
    const int64_t deadline = MonotonicMs() + client.server.limits().passiveWaitMs;
    while (!client.server.stopping()) {
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) break;
        // A client that hangs up its control connection meanwhile will
        // never connect: stop waiting for it.
        pollfd watch[2] = {{listener, POLLIN, 0}, {client.control.get(), POLLRDHUP, 0}};
        const int ready = ::poll(watch, 2, static_cast<int>(std::min<int64_t>(left, kWaitSliceMs)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // Checked before the listener, so a hang-up ends the wait even when a connection is also
        // pending.
        if (watch[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) break;
        if (!(watch[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        UniqueFd sock(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        // A connection from any other address is closed when sock goes out of scope, and the loop
        // keeps waiting until the same deadline.
        if (sock && peer.sin_addr.s_addr == client.clientAddress) return sock;
    }
    return {};
}

// Connects to the PORT address from a port of the data range, giving up
// after the passive wait's time rather than the system's two minutes.
UniqueFd ConnectToClient(FtpClient& client, const sockaddr_in& target) {
    // Non-blocking, so connect returns at once and the poll loop below can bound its wait.
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return {};
    int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto& server = client.server;
    if (!BindInDataRange(sock.get(), client.serverAddress, server.firstDataPort(), server.dataPortCount())) {
        // Every port of the range is busy: any free port will do for an
        // outgoing connection.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = client.serverAddress;
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
    }
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (errno != EINPROGRESS) return {};
        const int64_t deadline = MonotonicMs() + server.limits().passiveWaitMs;
        while (true) {
            const int64_t left = deadline - MonotonicMs();
            if (left <= 0 || server.stopping()) return {};
            pollfd watch{sock.get(), POLLOUT, 0};
            const int ready = ::poll(&watch, 1, static_cast<int>(std::min<int64_t>(left, kWaitSliceMs)));
            if (ready < 0 && errno != EINTR) return {};
            if (ready > 0) break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Once the socket is writable, SO_ERROR holds the outcome of the connect; any nonzero
        // value means it failed.
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
    }
    // Back to blocking, so the transfer's send, recv and sendfile calls block, bounded only by the
    // SO_RCVTIMEO and SO_SNDTIMEO limits.
    const int flags = ::fcntl(sock.get(), F_GETFL);
    ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
    return sock;
}

// Loops over partial sends. It returns false on any error other than EINTR, or when send returns
// zero.
bool SendAll(int sock, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(sock, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool SendFile(int sock, int file, uint64_t offset) {
    off_t position = static_cast<off_t>(offset);
    // RETR sends the same bytes in both TYPEs, so the kernel may copy them.
    while (true) {
        // Sends at most 1 MiB per call. sendfile advances position itself, and a return of 0 means
        // the end of the file was reached.
        const ssize_t sent = ::sendfile(sock, file, &position, 1 << 20);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return false;
        if (sent == 0) return true;
    }
}

// Collects received data until the buffer is full, then writes it in one go. With bufferSize
// 65536, data that arrives in 1500-byte pieces is written every 65536 bytes, and the rest is
// written when the peer closes.
bool ReceiveFile(int sock, int file, size_t bufferSize) {
    std::vector<char> buffer(bufferSize);
    size_t filled = 0;
    while (true) {
        const ssize_t received = ::recv(sock, buffer.data() + filled, buffer.size() - filled, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0) return false;
        if (received == 0) break;
        filled += static_cast<size_t>(received);
        if (filled == buffer.size()) {
            if (!WriteAll(file, buffer.data(), filled)) return false;
            filled = 0;
        }
    }
    return WriteAll(file, buffer.data(), filled);
}

// None has no job to run, so it counts as a failed transfer.
bool RunJob(FtpClient& client, int sock, TransferJob& job) {
    switch (job.kind) {
        case TransferState::Retrieving: return SendFile(sock, job.file.get(), job.offset);
        case TransferState::Storing:
            return ReceiveFile(sock, job.file.get(), client.server.limits().storeBuffer);
        case TransferState::Listing: return SendAll(sock, job.listing.data(), job.listing.size());
        case TransferState::None: return false;
    }
    return false;
}

const char* FailureReply(TransferState kind) {
    return kind == TransferState::Storing ? "550 Can't store file." : "550 Can't retrieve File.";
}

// Takes the job by value, so the thread owns the open file and the listing text for its whole run.
void TransferThread(FtpClient* client, TransferJob job) {
    // sendfile has no MSG_NOSIGNAL: a client that goes away mid-transfer
    // raises SIGPIPE at this thread. Blocked here, the signal stays pending
    // on the thread and goes with it, and the call fails with EPIPE.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    int sock;
    {
        std::lock_guard<std::mutex> guard(client->dataLock);
        // Only the descriptor is read under the lock. While transfer is set, AbortTransfer shuts
        // the socket down but never resets it, so the descriptor stays valid here.
        sock = client->dataSocket.get();
    }
    const bool ok = RunJob(*client, sock, job);
    // The file is closed before the data socket is closed and the reply is sent.
    job.file.reset();
    bool aborted;
    {
        std::lock_guard<std::mutex> guard(client->dataLock);
        ::shutdown(client->dataSocket.get(), SHUT_RDWR);
        client->dataSocket.reset();
        client->transfer = TransferState::None;
        client->dataKind = DataKind::None;
        client->restartOffset = 0;
        // An abort has its replies sent by AbortTransfer, which waits for this thread, so no 226
        // or 550 is added here.
        aborted = client->aborted;
        client->aborted = false;
    }
    if (!aborted) client->Reply(ok ? "226 Transfer complete." : FailureReply(job.kind));
}

}  // namespace

// True from StartTransfer until the transfer thread resets the state at its end.
bool TransferRunning(FtpClient& client) {
    std::lock_guard<std::mutex> guard(client.dataLock);
    return client.transfer != TransferState::None;
}

// Discards any pending PASV or PORT setup. An open data socket is left alone.
void DropDataSetup(FtpClient& client) {
    std::lock_guard<std::mutex> guard(client.dataLock);
    client.passiveListener.reset();
    client.dataKind = DataKind::None;
}

std::string EnterPassiveMode(FtpClient& client, bool extended) {
    std::lock_guard<std::mutex> guard(client.dataLock);
    if (client.transfer != TransferState::None) return "425 You're already connected.";
    client.passiveListener.reset();
    client.dataKind = DataKind::None;
    // Created blocking, but AcceptFromClient only calls accept after poll reports the listener
    // readable.
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return "451 Internal error - No more data port available.";
    const auto& server = client.server;
    if (!BindInDataRange(sock.get(), client.serverAddress, server.firstDataPort(), server.dataPortCount()) ||
        ::listen(sock.get(), 1) != 0)
        return "451 Internal error - No more data port available.";
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length);
    // getsockname tells which port of the range the bind chose.
    const unsigned port = ntohs(local.sin_port);
    client.passiveListener = std::move(sock);
    client.dataKind = DataKind::Passive;
    char reply[96];
    if (extended) {
        std::snprintf(reply, sizeof reply, "229 Entering Extended Passive Mode (,,,%u,)", port);
    } else {
        const uint32_t address = ntohl(client.serverAddress);
        std::snprintf(reply, sizeof reply, "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", address >> 24,
                      (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF, port >> 8, port & 0xFF);
    }
    return reply;
}

// target.address and target.port arrive in host order; the address is compared in network order
// against clientAddress.
std::string EnterActiveMode(FtpClient& client, const FtpPortTarget& target) {
    std::lock_guard<std::mutex> guard(client.dataLock);
    if (client.transfer != TransferState::None) return "501 Syntax error in arguments.";
    client.passiveListener.reset();
    client.dataKind = DataKind::None;
    // No bounce: the data connection goes back to the client itself, and
    // never to a privileged port.
    if (htonl(target.address) != client.clientAddress || target.port < 1024)
        return "501 PORT address does not match originator.";
    // Only stored once the checks pass; dataKind was already cleared above, so a rejected PORT
    // leaves no target in use.
    client.portTarget = sockaddr_in{};
    client.portTarget.sin_family = AF_INET;
    client.portTarget.sin_addr.s_addr = htonl(target.address);
    client.portTarget.sin_port = htons(target.port);
    client.dataKind = DataKind::Active;
    return "200 PORT command successful.";
}

// Uses up the setup made by the last PASV or PORT: dataKind is cleared and the listener taken, so
// a second command without a new setup gets 503. In passive mode the 150 reply follows the accept;
// in active mode it comes before the connect.
bool OpenDataConnection(FtpClient& client, const std::string& preliminary) {
    DataKind kind;
    UniqueFd listener;
    sockaddr_in target{};
    {
        std::lock_guard<std::mutex> guard(client.dataLock);
        if (client.transfer != TransferState::None) {
            client.Reply("425 You're already connected.");
            return false;
        }
        kind = client.dataKind;
        listener = std::move(client.passiveListener);
        target = client.portTarget;
        client.dataKind = DataKind::None;
    }
    // Checked outside the lock, using the values copied out under it.
    if (kind == DataKind::None) {
        client.Reply("503 Bad sequence of commands.");
        return false;
    }
    UniqueFd sock;
    if (kind == DataKind::Passive) {
        sock = AcceptFromClient(client, listener.get());
        listener.reset();
        if (sock) client.Reply(preliminary.empty() ? "150 Connection accepted." : preliminary);
    } else {
        client.Reply(preliminary.empty() ? "150 Opening data channel." : preliminary);
        sock = ConnectToClient(client, target);
    }
    if (!sock) {
        client.Reply("425 Can't open data connection.");
        return false;
    }
    // The socket buffers are left to the kernel's own sizing: a fixed 64 KiB
    // buffer turns its autotuning off and halves loopback throughput.
    SetTimeouts(sock.get(), client.server.limits().dataTimeout);
    std::lock_guard<std::mutex> guard(client.dataLock);
    client.dataSocket = std::move(sock);
    // dataKind is set again while the connection is open, and cleared when the transfer ends.
    client.dataKind = kind;
    return true;
}

// The earlier thread is joined first, because assigning to a still-joinable std::thread terminates
// the program. transfer is set before the thread starts, so TransferRunning reports it at once.
bool StartTransfer(FtpClient& client, TransferJob job) {
    JoinTransfer(client);
    {
        std::lock_guard<std::mutex> guard(client.dataLock);
        client.transfer = job.kind;
        client.aborted = false;
    }
    try {
        client.transferThread = std::thread(TransferThread, &client, std::move(job));
        return true;
    } catch (const std::system_error&) {
        client.server.RaiseServer(FtpServerEvent::NoThread);
        std::lock_guard<std::mutex> guard(client.dataLock);
        client.dataSocket.reset();
        client.transfer = TransferState::None;
        client.dataKind = DataKind::None;
        return false;
    }
}

void JoinTransfer(FtpClient& client) {
    if (client.transferThread.joinable()) client.transferThread.join();
}

// shutdown makes the thread's blocking send, recv or sendfile return, so the join cannot hang on
// the client. The 426 reply comes before the join and the 226 after it. With no transfer running,
// only the data setup is cleared.
void AbortTransfer(FtpClient& client) {
    bool running = false;
    {
        std::lock_guard<std::mutex> guard(client.dataLock);
        client.passiveListener.reset();
        if (client.transfer != TransferState::None) {
            running = true;
            client.aborted = true;
            ::shutdown(client.dataSocket.get(), SHUT_RDWR);
        } else {
            client.dataKind = DataKind::None;
        }
    }
    if (running) {
        client.Reply("426 Previous command has been finished abnormally.");
        JoinTransfer(client);
    }
    client.Reply("226 ABOR command successful.");
}

namespace {

struct ListEntry {
    std::string name;
    struct stat info;
    // Permission bits for display, as chosen by ShownMode from a stored mode and the file's own
    // mode.
    uint16_t mode;
};

bool NameFitsOnALine(const std::string& name) { return name.find_first_of("\r\n") == std::string::npos; }

// nameOnly gives a bare name per line. Otherwise FormatListLine builds the long form, using now to
// format the modification time.
std::string Line(const ListEntry& entry, bool nameOnly, bool classify, time_t now) {
    if (nameOnly) return entry.name + "\r\n";
    return FormatListLine(entry.mode, S_ISDIR(entry.info.st_mode), static_cast<uint64_t>(entry.info.st_size),
                          entry.info.st_mtime, now, entry.name, classify);
}

// An entry of an open directory: its own status and mode, or, for a symbolic
// link, those of its target when the target lies inside the root.
std::optional<ListEntry> ReadEntry(const FtpUser& user, const std::string& directory, int dirFd,
                                   const std::string& name) {
    // The first stat does not follow links, so a link is known as one before its target is opened.
    ListEntry entry{name, {}, 0};
    if (::fstatat(dirFd, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    UniqueFd fd;
    if (S_ISLNK(entry.info.st_mode)) {
        // The target is opened through OpenForMode under user.root. A link that can't be opened or
        // stat'ed there drops out of the listing.
        fd = OpenForMode(user.root, directory.empty() ? name : directory + "/" + name);
        if (!fd || ::fstat(fd.get(), &entry.info) != 0) return std::nullopt;
    } else if (S_ISREG(entry.info.st_mode) || S_ISDIR(entry.info.st_mode)) {
        // Only regular files and directories are opened. Other types, such as FIFOs and sockets,
        // get no stored mode, and ShownMode receives nullopt.
        fd.reset(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    }
    const auto stored = fd ? ReadStoredMode(fd.get()) : std::nullopt;
    entry.mode = ShownMode(stored, entry.info.st_mode);
    return entry;
}

// "/pub/a.txt" gives "a.txt"; a path without a slash is returned whole.
std::string LastComponent(const std::string& virtualPath) {
    const size_t slash = virtualPath.rfind('/');
    return slash == std::string::npos ? virtualPath : virtualPath.substr(slash + 1);
}

}  // namespace

// Returns nullopt when the path can't be stat'ed or its directory can't be opened, and an empty
// string when there is nothing to show.
std::optional<std::string> BuildListing(const FtpUser& user, const FtpPath& path, const ListOptions& options,
                                        bool nameOnly, time_t now) {
    auto info = StatBeneath(user.root, path.relative);
    if (!info) return std::nullopt;
    std::string text;
    if (!S_ISDIR(info->st_mode)) {
        UniqueFd fd = OpenForMode(user.root, path.relative);
        ListEntry entry{LastComponent(path.virtualPath), *info, 0};
        entry.mode = ShownMode(fd ? ReadStoredMode(fd.get()) : std::nullopt, info->st_mode);
        // A name-only listing restricted to directories shows nothing for a file.
        if (NameFitsOnALine(entry.name) && !(nameOnly && options.directoriesOnly))
            text = Line(entry, nameOnly, options.classify, now);
        return text;
    }
    UniqueFd dirFd = OpenBeneath(user.root, path.relative, O_RDONLY | O_DIRECTORY);
    if (!dirFd) return std::nullopt;
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a copy.
    // dirFd stays open for the fstatat and openat calls in ReadEntry.
    UniqueFd walkFd(::dup(dirFd.get()));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(walkFd ? ::fdopendir(walkFd.get()) : nullptr, ::closedir);
    if (!dir) return std::nullopt;
    walkFd.release();  // the directory stream owns it now
    std::vector<std::string> names;
    while (dirent* item = ::readdir(dir.get())) {
        std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        // Dot-files are listed only when options.all is set.
        if (name[0] == '.' && !options.all) continue;
        // A name with a line end would break the listing (and, under STAT,
        // the control connection) apart.
        if (!NameFitsOnALine(name)) continue;
        names.push_back(std::move(name));
    }
    // Names are sorted by byte value, so the listing order does not depend on the order readdir
    // returns them in.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        auto entry = ReadEntry(user, path.relative, dirFd.get(), name);
        // An entry that vanished or can't be stat'ed since readdir is skipped rather than failing
        // the whole listing.
        if (!entry) continue;
        if (nameOnly && options.directoriesOnly && !S_ISDIR(entry->info.st_mode)) continue;
        text += Line(*entry, nameOnly, options.classify, now);
    }
    return text;
}

}  // namespace quilo::fileserv
