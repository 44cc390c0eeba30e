#pragma once
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "fileserv/rpc_socket.h"
#include "fileserv/rpc_xdr.h"

namespace quilo::fileserv {

inline constexpr uint32_t kFirstProgram = 100000;
inline constexpr int kProgramSlots = 15;
inline constexpr int kVersionSlots = 15;

// Results of CRPCProg::Process.
inline constexpr int kDispatchDone = 0;
inline constexpr int kDispatchGarbage = 1;
inline constexpr int kDispatchProcUnavail = 2;
inline constexpr int kDispatchVersionMismatch = 3;  // the program wrote the mismatch

// What a program learns about the call besides its arguments.
struct CallInfo {
    uint32_t version = 0;
    uint32_t procedure = 0;
    char remoteAddress[16] = {};  // dotted text of the caller
    int transport = kTransportStream;
    size_t statusPosition = 0;    // where the accept status stands in the output
};

// Base of every program. Calls of one server reach Process one at a time.
class CRPCProg {
public:
    explicit CRPCProg(uint32_t program);
    virtual ~CRPCProg() = default;
    CRPCProg(const CRPCProg&) = delete;
    CRPCProg& operator=(const CRPCProg&) = delete;

    // Decodes the arguments from `in` and writes the results to `out`, which
    // stands behind the SUCCESS accept status.
    virtual int Process(I_Stream& in, O_Stream& out, const CallInfo& call) = 0;
    virtual void SetDiagnostics(bool on) { diagnostics_ = on; }
    // A line for a developer tracing the program; written only while the
    // diagnostics flag is set.
    virtual void Diagnostic(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // True when Process may run for several calls at once (the program's
    // shared state has locks of its own); else the server serializes calls.
    virtual bool Concurrent() const { return false; }

    uint32_t Program() const { return program_; }
    bool Supports(uint32_t version) const { return version < kVersionSlots && versions_[version]; }
    bool Diagnostics() const { return diagnostics_; }

protected:
    void SetVersionSupported(uint32_t version, bool supported);
    // Replaces the SUCCESS status with PROG_MISMATCH low..high; returns
    // kDispatchVersionMismatch for Process to give back.
    static int WriteVersionMismatch(O_Stream& out, const CallInfo& call, uint32_t low, uint32_t high);

private:
    uint32_t program_;
    std::array<bool, kVersionSlots> versions_{};
    bool diagnostics_ = false;
};

// Serves up to 15 programs (slot = program - 100000), each on its own stream
// and datagram endpoints. Records are received and replies sent without the
// lock; only the program's work holds it, so one slow or silent client never
// stalls the others.
class CRPCServer : public ISocketListener {
public:
    CRPCServer() = default;
    ~CRPCServer() override;
    CRPCServer(const CRPCServer&) = delete;
    CRPCServer& operator=(const CRPCServer&) = delete;

    void SetDiagnostics(bool on);
    // Puts the program into its slot and opens the endpoints asked for by the
    // transport bits (kTransportStream, kTransportDatagram) on the local
    // address (INADDR_ANY for all) and port; port 0 takes a free one. Returns
    // the transport bits actually opened.
    int Bind(CRPCProg* program, in_addr_t localAddress, uint16_t port, int transports, int streamSlots);
    // Closes every endpoint and waits for its threads.
    void Close();
    // errno of the last endpoint that failed to open.
    int BindError() const { return bindError_; }

    struct SlotInfo {
        CRPCProg* program = nullptr;
        uint16_t streamPort = 0;    // 0: no stream endpoint
        uint16_t datagramPort = 0;  // 0: no datagram endpoint
    };
    SlotInfo Slot(int index) const;
    int BusyConnections(int index) const;

    void SocketReceived(CSocket& socket) override;

    // Decodes the call in `record` and writes its whole reply (behind what
    // `out` already holds) of at most `maxReply` bytes. False: no reply.
    bool HandleCall(std::span<const uint8_t> record, O_Stream& out, const sockaddr_in& peer, int transport,
                    size_t maxReply);

private:
    struct Slot_ {
        CRPCProg* program = nullptr;
        std::unique_ptr<CListenSocket> stream;
        std::unique_ptr<CUdpSocket> datagram;
    };
    int Dispatch(CRPCProg& program, I_Stream& in, O_Stream& out, CallInfo& call);

    std::array<Slot_, kProgramSlots> slots_;
    std::mutex mutex_;
    int bindError_ = 0;
};

// "a.b.c.d" into a 16-byte field.
void DottedText(in_addr_t address, char (&text)[16]);

}  // namespace quilo::fileserv
