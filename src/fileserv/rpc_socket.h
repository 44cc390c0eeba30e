#pragma once
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "fileserv/rpc_record.h"
#include "fileserv/rpc_xdr.h"
#include "platform/event.h"
#include "platform/unique_fd.h"

namespace quilo::fileserv {

inline constexpr int kTransportStream = 1;
inline constexpr int kTransportDatagram = 2;

// A connection closes after this much silence.
inline constexpr int kIdleTimeoutMs = 60000;
// Largest reply one UDP datagram carries over IPv4.
inline constexpr size_t kMaxDatagramReply = 65507;

class CSocket;

// Told about a started socket, on the socket's own thread.
class ISocketListener {
public:
    virtual ~ISocketListener() = default;
    virtual void SocketReceived(CSocket& socket) = 0;
};

// The input and output streams of one socket. The input buffer is allocated
// when the socket is first used and kept for its later connections, so no
// call allocates. A stream has two outputs: while one reply is being sent,
// the next call is decoded and answered into the other, so a client that
// sends its calls ahead (libnfs does) keeps both the disk and the network
// busy.
struct IO_Stream {
    std::unique_ptr<RecordReader> input;
    O_Stream output[2];
};

// One connection slot (stream) or the one socket of a datagram endpoint. Its
// thread runs the listener's SocketReceived, which pulls whole records (or
// datagrams) with ReceiveRecord and answers with Send.
class CSocket {
public:
    CSocket(int type, ISocketListener* listener, Event* closing);
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // Takes the descriptor, marks the socket active and starts its thread.
    bool Start(UniqueFd fd, const sockaddr_in& peer);
    bool Active() const { return active_.load(); }
    // Wakes a thread blocked in a receive or send (endpoint closing).
    void Interrupt();
    void Join();

    // The next whole record (stream) or datagram. False when the connection
    // ended: closed by the peer, broken, silent for kIdleTimeoutMs, a record
    // beyond the input buffer, or the endpoint closing.
    bool ReceiveRecord(std::span<const uint8_t>& record);
    // Releases the record's bytes (prepares the input for the next call).
    void FinishRecord();
    // The output for the next reply, empty; on a stream, waits until it is
    // no longer being sent.
    O_Stream& NextOutput();
    // Sends the output that NextOutput gave as one reply (to the datagram's
    // sender for datagrams). A stream's reply leaves from the sender thread
    // while the next call is answered; false when the connection broke.
    bool Send(O_Stream& output);

    int Type() const { return type_; }
    const sockaddr_in& Peer() const { return peer_; }

private:
    void Run();
    void SenderLoop();
    void StopSender();
    bool Transmit(const O_Stream& output);
    bool WaitReadable();
    bool ReceiveDatagram(std::span<const uint8_t>& record);
    void CloseSocket();

    const int type_;
    ISocketListener* const listener_;
    Event* const closing_;
    std::mutex fdMutex_;  // the descriptor is shut down by a closing endpoint
    UniqueFd fd_;
    sockaddr_in peer_{};
    IO_Stream io_;
    int current_ = 0;  // the output being filled
    // Handed from the socket's thread to its sender: at most one reply waits
    // while another is sent.
    std::mutex sendMutex_;
    std::condition_variable sendCv_;
    bool inFlight_[2] = {false, false};
    int queued_ = -1;
    bool sendFailed_ = false;
    bool senderStop_ = false;
    std::thread sender_;
    std::atomic<bool> active_{false};
    std::thread thread_;
};

// A stream endpoint: the listening socket, its accept thread and connection
// slots made up front. A connection beyond the slots is closed at once.
class CListenSocket {
public:
    CListenSocket(ISocketListener* listener, int slots);
    ~CListenSocket();
    bool Open(in_addr_t localAddress, uint16_t port);
    void Close();
    uint16_t Port() const { return port_; }
    int BusySlots() const;

private:
    void AcceptLoop();

    ISocketListener* const listener_;
    uint16_t port_ = 0;
    UniqueFd fd_;
    Event closing_{true};
    std::atomic<bool> closed_{true};
    std::vector<std::unique_ptr<CSocket>> slots_;
    std::thread acceptThread_;
};

// A datagram endpoint: one socket, one thread, one call per datagram.
class CUdpSocket {
public:
    explicit CUdpSocket(ISocketListener* listener);
    ~CUdpSocket();
    bool Open(in_addr_t localAddress, uint16_t port);
    void Close();
    uint16_t Port() const { return port_; }

private:
    uint16_t port_ = 0;
    Event closing_{true};
    std::atomic<bool> closed_{true};
    CSocket socket_;
};

}  // namespace quilo::fileserv
