#pragma once
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileserv/rpc_server.h"
#include "platform/unique_fd.h"

namespace quilo::fileserv::test {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

// Big-endian XDR bytes, written the way a call is read aloud.
class Xdr {
public:
    Xdr& U32(uint32_t value);
    Xdr& U64(uint64_t value);
    Xdr& Opaque(const Bytes& data);  // length, data, zero fill
    Xdr& Raw(const Bytes& data);
    Bytes bytes;
};

// A CALL header: xid, 0 CALL, rpcvers, prog, vers, proc, AUTH_NONE
// credential and verifier (flavour 0, length 0), then the arguments.
Bytes Call(uint32_t xid, uint32_t program, uint32_t version, uint32_t procedure, const Bytes& args = {},
           uint32_t rpcVersion = 2);
// The same with a hand-made credential and verifier (flavour, length, body).
Bytes CallWithAuth(uint32_t xid, uint32_t program, const Bytes& credential, const Bytes& verifier);
// A record of one fragment: mark (last-fragment bit, length) and the bytes.
Bytes Record(const Bytes& message);
// The message split into fragments of the given sizes (the rest in the last).
Bytes Fragments(const Bytes& message, const std::vector<size_t>& sizes);
Words ToWords(const Bytes& bytes);

// Expected replies, as words.
Words Accepted(uint32_t xid, uint32_t status, const Words& results = {});
Words Denied(uint32_t xid, const Words& rest);

// A TCP client that reads replies by their record marks.
class RpcTcpClient {
public:
    bool Connect(uint16_t port, const char* address = "127.0.0.1");
    bool Send(const Bytes& bytes);
    // One reply record (of one fragment, as the server sends them); the raw
    // mark is kept in `mark`. None on time-out or close.
    std::optional<Bytes> ReadRecord(int timeoutMs = 5000, uint32_t* mark = nullptr);
    // True when the server closed the connection within the time.
    bool ClosedByPeer(int timeoutMs = 5000);
    int fd() const { return fd_.get(); }
    void Close() { fd_.reset(); }

private:
    bool ReadExactly(uint8_t* out, size_t n, int timeoutMs);
    UniqueFd fd_;
};

// A call over TCP on a fresh connection; its reply words or none.
std::optional<Words> TcpCall(uint16_t port, const Bytes& message, const char* address = "127.0.0.1");
// A call over UDP; its reply words or none.
std::optional<Words> UdpCall(uint16_t port, const Bytes& message, const char* address = "127.0.0.1",
                             int timeoutMs = 3000);

// A program for the MOUNT or NFS slot while the tests need one: versions 1 to
// 3 (or as given); procedure 0 answers nothing, 1 echoes an opaque, 2 writes
// the number of bytes it is asked for, 3 echoes the caller's address text.
class EchoProgram : public CRPCProg {
public:
    explicit EchoProgram(uint32_t program, uint32_t low = 1, uint32_t high = 3);
    int Process(I_Stream& in, O_Stream& out, const CallInfo& call) override;

private:
    uint32_t low_, high_;
};

// Open descriptors of this process.
int OpenDescriptors();

}  // namespace quilo::fileserv::test
