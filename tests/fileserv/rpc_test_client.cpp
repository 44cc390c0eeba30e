/*
 * Builds RPC messages and record-marked streams by hand, sends them over loopback TCP or UDP, and
 * turns replies into big-endian words to compare with expected replies. Xdr appends big-endian
 * words and padded opaques to its byte vector, and Call, CallWithAuth, Record and Fragments are
 * built on it. RpcTcpClient reads a reply by its 4-byte mark and then exactly that many bytes,
 * polling before each receive. EchoProgram is a CRPCProg that answers procedures 0 to 3 for the
 * versions it registered, and OpenDescriptors counts entries in /proc/self/fd.
 */
#include "rpc_test_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "testkit/test_environment.h"

namespace quilo::fileserv::test {

Xdr& Xdr::U32(uint32_t value) {
    // Most significant byte first: 0x01020304 becomes 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
    return *this;
}

// High word first, then low.
Xdr& Xdr::U64(uint64_t value) { return U32(static_cast<uint32_t>(value >> 32)).U32(static_cast<uint32_t>(value)); }

Xdr& Xdr::Opaque(const Bytes& data) {
    U32(static_cast<uint32_t>(data.size()));
    // Padding is counted on the whole buffer, so it aligns the opaque only when everything before
    // it is a multiple of four bytes; 3 data bytes get 1 zero.
    Raw(data);
    while (bytes.size() % 4) bytes.push_back(0);
    return *this;
}

Xdr& Xdr::Raw(const Bytes& data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
}

Bytes Call(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure, const Bytes& args,
           uint32_t rpcVersion) {
    // Ten words, 40 bytes, come before the arguments.
    return Xdr()
        .U32(xid)
        .U32(0)           // CALL
        .U32(rpcVersion)  // 2
        .U32(program)
        .U32(version)
        .U32(procedure)
        .U32(0).U32(0)    // credential AUTH_NONE, empty
        .U32(0).U32(0)    // verifier AUTH_NONE, empty
        .Raw(args)
        .bytes;
}

Bytes CallWithAuth(uint32_t xid, uint32_t program, const Bytes& credential, const Bytes& verifier) {
    // RPC version 2, program version 2 and procedure 0 are fixed; the credential and verifier go
    // in raw so malformed ones can be sent.
    return Xdr().U32(xid).U32(0).U32(2).U32(program).U32(2).U32(0).Raw(credential).Raw(verifier).bytes;
}

Bytes Record(const Bytes& message) {
    // The length fills the low 31 bits and the top bit marks the last fragment.
    return Xdr().U32(0x80000000u | static_cast<uint32_t>(message.size())).Raw(message).bytes;
}

Bytes Fragments(const Bytes& message, const std::vector<size_t>& sizes) {
    Xdr out;
    size_t at = 0;
    for (size_t size : sizes) {
        // Non-last fragments carry a mark with the top bit clear; the sizes must add up to no more
        // than the message.
        out.U32(static_cast<uint32_t>(size)).Raw(Bytes(message.begin() + at, message.begin() + at + size));
        at += size;
    }
    // The remainder forms the last fragment and may be empty: an 8-byte message with sizes {8}
    // ends in a last fragment of length 0.
    return out.U32(0x80000000u | static_cast<uint32_t>(message.size() - at))
        .Raw(Bytes(message.begin() + at, message.end()))
        .bytes;
}

Words ToWords(const Bytes& bytes) {
    Words words;
    // Trailing bytes that do not fill a word are dropped.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        words.push_back((uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) | (uint32_t{bytes[i + 2]} << 8) |
                        bytes[i + 3]);
    return words;
}

Words Accepted(uint32_t xid, uint32_t status, const Words& results) {
    // Six words before the results.
    Words words{xid, 1, 0, 0, 0, status};  // REPLY, MSG_ACCEPTED, verifier AUTH_NONE length 0
    words.insert(words.end(), results.begin(), results.end());
    return words;
}

Words Denied(uint32_t xid, const Words& rest) {
    Words words{xid, 1, 1};  // REPLY, MSG_DENIED
    words.insert(words.end(), rest.begin(), rest.end());
    return words;
}

bool RpcTcpClient::Connect(uint16_t port, const char* address) {
    // A new socket replaces any socket fd_ held before.
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ::inet_addr(address);
    return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

bool RpcTcpClient::Send(const Bytes& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; short sends
        // loop until every byte is out.
        const ssize_t n = ::send(fd_.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool RpcTcpClient::ReadExactly(uint8_t* out, size_t n, int timeoutMs) {
    size_t at = 0;
    while (at < n) {
        pollfd item{fd_.get(), POLLIN, 0};
        // The timeout applies to each wait, not to the whole read.
        if (::poll(&item, 1, timeoutMs) != 1) return false;
        const ssize_t got = ::recv(fd_.get(), out + at, n - at, 0);
        // recv returning 0 means the peer closed.
        if (got <= 0) return false;
        at += static_cast<size_t>(got);
    }
    return true;
}

std::optional<Bytes> RpcTcpClient::ReadRecord(int timeoutMs, uint32_t* markOut) {
    uint8_t head[4];
    if (!ReadExactly(head, 4, timeoutMs)) return std::nullopt;
    const uint32_t mark = ToWords(Bytes(head, head + 4))[0];
    if (markOut) *markOut = mark;
    // Masking the top bit gives the length; only single-fragment replies are read.
    Bytes body(mark & 0x7fffffffu);
    if (!ReadExactly(body.data(), body.size(), timeoutMs)) return std::nullopt;
    return body;
}

bool RpcTcpClient::ClosedByPeer(int timeoutMs) {
    pollfd item{fd_.get(), POLLIN, 0};
    // Returns true only if the socket turns readable within the time and recv then reports close
    // or an error; arriving data gives false.
    if (::poll(&item, 1, timeoutMs) != 1) return false;
    uint8_t byte;
    return ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT) <= 0;
}

std::optional<Words> TcpCall(uint16_t port, const Bytes& message, const char* address) {
    RpcTcpClient client;
    if (!client.Connect(port, address) || !client.Send(Record(message))) return std::nullopt;
    auto reply = client.ReadRecord();
    if (!reply) return std::nullopt;
    return ToWords(*reply);
}

std::optional<Words> UdpCall(uint16_t port, const Bytes& message, const char* address, int timeoutMs) {
    // A fresh socket per call keeps replies to earlier calls from being read.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = ::inet_addr(address);
    ::sendto(fd.get(), message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd item{fd.get(), POLLIN, 0};
    if (::poll(&item, 1, timeoutMs) != 1) return std::nullopt;
    // 70000 bytes is more than any UDP datagram, so no reply is cut.
    Bytes buffer(70000);
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return ToWords(buffer);
}

EchoProgram::EchoProgram(uint32_t program, uint32_t low, uint32_t high) : CRPCProg(program), low_(low), high_(high) {
    // Registers every version from low to high, both included.
    for (uint32_t v = low; v <= high; ++v) SetVersionSupported(v, true);
}

int EchoProgram::Process(I_Stream& in, O_Stream& out, const CallInfo& call) {
    // An unsupported version gets a mismatch reply carrying low and high, {1, 3} by default.
    if (!Supports(call.version)) return WriteVersionMismatch(out, call, low_, high_);
    switch (call.procedure) {
        case 0: return kDispatchDone;
        case 1: {
            opaque data;
            // Opaques longer than 1 MiB are refused as garbage.
            if (!data.Read(in, 1 << 20)) return kDispatchGarbage;
            data.Write(out);
            return kDispatchDone;
        }
        case 2: {
            uint32_t size = 0;
            if (!in.Read32(size)) return kDispatchGarbage;
            // Reserve gives null when the size does not fit; nothing is written, and the tests
            // then expect status 5 from the server.
            if (uint8_t* room = out.Reserve(size)) std::fill(room, room + size, 0xAB);
            return kDispatchDone;
        }
        // remoteAddress is read up to its terminating NUL.
        case 3: out.WriteOpaque(call.remoteAddress, std::strlen(call.remoteAddress)); return kDispatchDone;
        default: return kDispatchProcUnavail;
    }
}

int OpenDescriptors() {
    int count = 0;
    // The count includes "." and ".." and the descriptor opendir holds, an offset that is the same
    // on every call.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

}  // namespace quilo::fileserv::test
