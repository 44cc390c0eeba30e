#include "fileserv/rpc_socket.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace quilo::fileserv {

namespace {

// The listen queue only holds connections the accept thread has not taken
// yet; the slots bound how many are served. A queue of 5 made a burst of
// clients (eight parallel copies, a room of machines booting) lose their
// handshakes and wait a second for the retransmission.
constexpr int kListenBacklog = 64;

bool BindTo(int fd, in_addr_t localAddress, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = localAddress;
    local.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

uint16_t BoundPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

}  // namespace

CSocket::CSocket(int type, ISocketListener* listener, Event* closing)
    : type_(type), listener_(listener), closing_(closing) {}

CSocket::~CSocket() {
    Interrupt();
    Join();
}

bool CSocket::Start(UniqueFd fd, const sockaddr_in& peer) {
    Join();  // the previous connection of this slot has ended; reap its thread
    if (!io_.input) io_.input = std::make_unique<RecordReader>();
    io_.input->Clear();
    current_ = 0;
    inFlight_[0] = inFlight_[1] = false;
    queued_ = -1;
    sendFailed_ = senderStop_ = false;
    peer_ = peer;
    {
        std::lock_guard lock(fdMutex_);
        fd_ = std::move(fd);
    }
    active_ = true;
    try {
        if (type_ == kTransportStream) sender_ = std::thread([this] { SenderLoop(); });
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        StopSender();
        CloseSocket();
        active_ = false;
        return false;
    }
    return true;
}

void CSocket::Run() {
    listener_->SocketReceived(*this);
    StopSender();
    CloseSocket();
    active_ = false;
}

// Lets the replies handed over go out, then ends the sender.
void CSocket::StopSender() {
    {
        std::lock_guard lock(sendMutex_);
        senderStop_ = true;
    }
    sendCv_.notify_all();
    if (sender_.joinable()) sender_.join();
}

void CSocket::SenderLoop() {
    for (;;) {
        int index;
        {
            std::unique_lock lock(sendMutex_);
            sendCv_.wait(lock, [&] { return queued_ >= 0 || senderStop_; });
            if (queued_ < 0) return;
            index = queued_;
            queued_ = -1;
        }
        const bool sent = !sendFailed_ && Transmit(io_.output[index]);
        {
            std::lock_guard lock(sendMutex_);
            inFlight_[index] = false;
            if (!sent) sendFailed_ = true;
        }
        sendCv_.notify_all();
    }
}

O_Stream& CSocket::NextOutput() {
    O_Stream& out = io_.output[current_];
    if (type_ == kTransportStream) {
        std::unique_lock lock(sendMutex_);
        sendCv_.wait(lock, [&] { return !inFlight_[current_] || sendFailed_; });
    }
    out.Reset();
    return out;
}

void CSocket::CloseSocket() {
    std::lock_guard lock(fdMutex_);
    fd_.reset();
}

void CSocket::Interrupt() {
    std::lock_guard lock(fdMutex_);
    // Only a stream is shut down: it makes a blocked send return. Receives
    // also watch the endpoint's closing event.
    if (fd_.valid() && type_ == kTransportStream) ::shutdown(fd_.get(), SHUT_RDWR);
}

void CSocket::Join() {
    if (thread_.joinable()) thread_.join();
}

// Waits for bytes, the endpoint closing or the idle time-out. Only this
// socket's thread closes its descriptor, so reading fd_ here is safe.
bool CSocket::WaitReadable() {
    const int timeout = type_ == kTransportStream ? kIdleTimeoutMs : -1;
    const int ready = WaitForAny({Waitable::Readable(fd_.get()), Waitable::Of(*closing_)}, timeout);
    if (ready == 1) closing_->Set();  // a manual-reset event stays set for the others
    return ready == 0;
}

bool CSocket::ReceiveRecord(std::span<const uint8_t>& record) {
    if (type_ == kTransportDatagram) return ReceiveDatagram(record);
    RecordReader& input = *io_.input;
    for (;;) {
        switch (input.Next(record)) {
            case RecordReader::Result::Record: return true;
            case RecordReader::Result::TooLarge: return false;
            case RecordReader::Result::NeedMore: break;
        }
        const std::span<uint8_t> room = input.FreeSpace();
        if (room.empty()) return false;
        // Try first without waiting: a busy client has the next bytes queued.
        ssize_t n = ::recv(fd_.get(), room.data(), room.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!WaitReadable()) return false;
            n = ::recv(fd_.get(), room.data(), room.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        }
        if (n <= 0) return false;
        input.Received(static_cast<size_t>(n));
    }
}

bool CSocket::ReceiveDatagram(std::span<const uint8_t>& record) {
    RecordReader& input = *io_.input;
    input.Clear();
    const std::span<uint8_t> room = input.FreeSpace();
    for (;;) {
        if (!WaitReadable()) return false;
        socklen_t length = sizeof peer_;
        const ssize_t n = ::recvfrom(fd_.get(), room.data(), room.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&peer_), &length);
        if (n < 0) continue;  // nothing there after all, or an ICMP error of an earlier send
        record = std::span<const uint8_t>(room.data(), static_cast<size_t>(n));
        return true;
    }
}

void CSocket::FinishRecord() {
    if (type_ == kTransportStream) io_.input->FinishRecord();
}

bool CSocket::Send(O_Stream& output) {
    if (type_ == kTransportDatagram) return Transmit(output);
    const int index = &output == &io_.output[1] ? 1 : 0;
    {
        std::unique_lock lock(sendMutex_);
        // One reply waits at most; the one before it is being sent.
        sendCv_.wait(lock, [&] { return queued_ < 0 || sendFailed_; });
        if (sendFailed_) return false;
        inFlight_[index] = true;
        queued_ = index;
    }
    sendCv_.notify_all();
    current_ = index ^ 1;
    return true;
}

bool CSocket::Transmit(const O_Stream& output) {
    // Header and bulk data leave in one call: one datagram, or one write
    // that the kernel may split into segments as it likes.
    iovec parts[2] = {{const_cast<uint8_t*>(output.Data()), output.Length()},
                      {const_cast<uint8_t*>(output.BulkData()), output.BulkLength()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = output.BulkLength() ? 2 : 1;
    if (type_ == kTransportDatagram) {
        message.msg_name = &peer_;
        message.msg_namelen = sizeof peer_;
        ::sendmsg(fd_.get(), &message, 0);
        return true;  // a lost datagram is the client's to repeat
    }
    size_t left = output.TotalLength();
    while (left > 0) {
        const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        left -= static_cast<size_t>(n);
        // Move past what was sent.
        size_t sent = static_cast<size_t>(n);
        while (sent > 0 && message.msg_iovlen > 0) {
            iovec& first = message.msg_iov[0];
            const size_t step = std::min(sent, first.iov_len);
            first.iov_base = static_cast<uint8_t*>(first.iov_base) + step;
            first.iov_len -= step;
            sent -= step;
            if (first.iov_len == 0) {
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }
    return true;
}

CListenSocket::CListenSocket(ISocketListener* listener, int slots) : listener_(listener) {
    for (int i = 0; i < slots; ++i)
        slots_.push_back(std::make_unique<CSocket>(kTransportStream, listener, &closing_));
}

CListenSocket::~CListenSocket() { Close(); }

bool CListenSocket::Open(in_addr_t localAddress, uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // A restart, or a console suspend and start, binds again at once although
    // the previous connections linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted connections inherit it: a send to a client that stopped reading
    // fails after this long instead of keeping the slot forever.
    const timeval timeout{kIdleTimeoutMs / 1000, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (!BindTo(fd.get(), localAddress, port) || ::listen(fd.get(), kListenBacklog) != 0) return false;
    port_ = BoundPort(fd.get());
    fd_ = std::move(fd);
    closing_.Reset();
    closed_ = false;
    try {
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::system_error&) {
        closed_ = true;
        fd_.reset();
        return false;
    }
    return true;
}

void CListenSocket::AcceptLoop() {
    while (!closed_) {
        const int ready = WaitForAny({Waitable::Readable(fd_.get()), Waitable::Of(closing_)}, -1);
        if (ready != 0) {
            if (ready == 1) closing_.Set();
            if (ready == kWaitFailed) SleepMs(10);
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        UniqueFd connection(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
        if (!connection) continue;
        // Every reply goes out in one send, so holding its last segment back
        // for an acknowledgement (Nagle) only adds the peer's delayed-ACK time
        // to each call.
        const int on = 1;
        ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (auto& slot : slots_) {
            if (slot->Active()) continue;
            slot->Start(std::move(connection), peer);
            break;
        }
        // Every slot busy: the connection is closed as `connection` goes.
    }
}

void CListenSocket::Close() {
    if (closed_.exchange(true)) return;
    closing_.Set();
    if (acceptThread_.joinable()) acceptThread_.join();
    fd_.reset();
    for (auto& slot : slots_) slot->Interrupt();
    for (auto& slot : slots_) slot->Join();
}

int CListenSocket::BusySlots() const {
    int busy = 0;
    for (const auto& slot : slots_) busy += slot->Active() ? 1 : 0;
    return busy;
}

CUdpSocket::CUdpSocket(ISocketListener* listener) : socket_(kTransportDatagram, listener, &closing_) {}

CUdpSocket::~CUdpSocket() { Close(); }

bool CUdpSocket::Open(in_addr_t localAddress, uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || !BindTo(fd.get(), localAddress, port)) return false;
    port_ = BoundPort(fd.get());
    closing_.Reset();
    if (!socket_.Start(std::move(fd), sockaddr_in{})) return false;
    closed_ = false;
    return true;
}

void CUdpSocket::Close() {
    if (closed_.exchange(true)) return;
    closing_.Set();
    socket_.Join();
}

}  // namespace quilo::fileserv
