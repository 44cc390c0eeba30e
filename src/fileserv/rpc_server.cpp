/*
 * Turns each received RPC record into a reply. SocketReceived runs on a socket's own thread and
 * pulls records; HandleCall decodes the call header, finds the program by its number's slot and
 * writes the accepted-reply prefix; Dispatch then runs the program's Process under the server
 * mutex unless the program declares itself concurrent. The status word is first written as SUCCESS
 * and its position is kept in CallInfo, so a garbage, unavailable or oversized outcome can later
 * truncate the output back to it and overwrite it. On streams, four bytes for the record mark are
 * reserved before the reply and filled in once its length is known. CRPCProg is the base that
 * programs derive from and holds their supported versions and diagnostics flag.
 */
#include "fileserv/rpc_server.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "fileserv/rpc_message.h"

namespace quilo::fileserv {

namespace {

// Top bit of the record mark: each stream reply goes out as one single, final fragment.
constexpr uint32_t kLastFragment = 0x80000000u;

}  // namespace

void DottedText(in_addr_t address, char (&text)[16]) {
    if (!::inet_ntop(AF_INET, &address, text, sizeof text)) text[0] = '\0';
}

CRPCProg::CRPCProg(uint32_t program) : program_(program) {}

void CRPCProg::SetVersionSupported(uint32_t version, bool supported) {
    // Versions at or beyond kVersionSlots are ignored, so Supports keeps reporting them as
    // unsupported.
    if (version < kVersionSlots) versions_[version] = supported;
}

void CRPCProg::Diagnostic(const char* format, ...) {
    if (!diagnostics_) return;
    char line[kMaxLogLine + 1];
    va_list args;
    va_start(args, format);
    // Text longer than the buffer is cut at kMaxLogLine characters; the result is then passed as
    // the argument of "%s", so percent signs inside it are not read as format directives.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    TraceLine("%s", line);
}

int CRPCProg::WriteVersionMismatch(O_Stream& out, const CallInfo& call, uint32_t low, uint32_t high) {
    // Truncating to the status position drops the SUCCESS word, any results written after it and
    // the bulk data; the seek moves the write position to the new end before the three words are
    // written.
    out.Truncate(call.statusPosition);
    out.Seek(0, 2);
    out.Write32(kAcceptProgMismatch);
    out.Write32(low);
    out.Write32(high);
    return kDispatchVersionMismatch;
}

CRPCServer::~CRPCServer() { Close(); }

void CRPCServer::SetDiagnostics(bool on) {
    for (auto& slot : slots_)
        if (slot.program) slot.program->SetDiagnostics(on);
}

int CRPCServer::Bind(CRPCProg* program, in_addr_t localAddress, uint16_t port, int transports, int streamSlots) {
    // Unsigned subtraction maps the program number to its slot: 100003 gives slot 3, while 99999
    // wraps to 4294967295 and is refused by the range check, as is anything from 100015 up.
    const uint32_t index = program->Program() - kFirstProgram;
    if (index >= kProgramSlots) return 0;
    Slot_& slot = slots_[index];
    // The program stays in its slot even when neither endpoint opens; the returned bits tell the
    // caller which ones did.
    slot.program = program;
    int opened = 0;
    if (transports & kTransportDatagram) {
        auto endpoint = std::make_unique<CUdpSocket>(this);
        if (endpoint->Open(localAddress, port)) {
            slot.datagram = std::move(endpoint);
            opened |= kTransportDatagram;
        } else {
            // Only the latest failure's errno is kept, so a stream failure after a datagram one
            // replaces it.
            bindError_ = errno;
        }
    }
    if (transports & kTransportStream) {
        auto endpoint = std::make_unique<CListenSocket>(this, streamSlots);
        if (endpoint->Open(localAddress, port)) {
            slot.stream = std::move(endpoint);
            opened |= kTransportStream;
        } else {
            bindError_ = errno;
        }
    }
    return opened;
}

void CRPCServer::Close() {
    // Close every endpoint first so that all of them stop at once, then wait.
    for (auto& slot : slots_) {
        if (slot.stream) slot.stream->Close();
        if (slot.datagram) slot.datagram->Close();
    }
    for (auto& slot : slots_) {
        slot.stream.reset();
        slot.datagram.reset();
    }
}

CRPCServer::SlotInfo CRPCServer::Slot(int index) const {
    SlotInfo info;
    // An index outside the slots yields a SlotInfo with no program and zero ports.
    if (index < 0 || index >= kProgramSlots) return info;
    const Slot_& slot = slots_[index];
    info.program = slot.program;
    if (slot.stream) info.streamPort = slot.stream->Port();
    if (slot.datagram) info.datagramPort = slot.datagram->Port();
    return info;
}

int CRPCServer::BusyConnections(int index) const {
    if (index < 0 || index >= kProgramSlots || !slots_[index].stream) return 0;
    return slots_[index].stream->BusySlots();
}

void CRPCServer::SocketReceived(CSocket& socket) {
    const bool stream = socket.Type() == kTransportStream;
    // The reply must fit the output buffers with its mark, or one datagram.
    const size_t maxReply = stream ? kOutputBufferSize + kBulkBufferSize - 4 : kMaxDatagramReply;
    std::span<const uint8_t> record;
    while (socket.ReceiveRecord(record)) {
        // On a stream this may wait until the sender thread has finished sending the earlier reply
        // that used this buffer.
        O_Stream& out = socket.NextOutput();
        if (stream) out.Write32(0);  // the record mark, once the length is known
        const bool answer = HandleCall(record, out, socket.Peer(), socket.Type(), maxReply);
        socket.FinishRecord();
        // False means the call is dropped without any reply; the record has already been released
        // just above.
        if (!answer) continue;
        if (stream) {
            const size_t length = out.TotalLength();
            out.Seek(0, 0);
            // The mark counts the bytes after itself: a 100-byte output gives 0x80000060, that is
            // 96 with the last-fragment bit set.
            out.Write32(kLastFragment | static_cast<uint32_t>(length - 4));
            out.Seek(0, 2);
        }
        // The output belongs to this socket alone, so the lock is not needed
        // to send it, and a client that reads slowly stalls only itself.
        if (!socket.Send(out)) break;
    }
}

bool CRPCServer::HandleCall(std::span<const uint8_t> record, O_Stream& out, const sockaddr_in& peer, int transport,
                            size_t maxReply) {
    I_Stream in(record.data(), record.size());
    CallHeader header;
    // Start is kept so the size limit counts only this reply and not the record mark already
    // written in front of it.
    const size_t start = out.Position();
    switch (DecodeCallHeader(in, header)) {
        case HeaderVerdict::Drop: return false;
        case HeaderVerdict::Garbage: WriteAcceptedReply(out, header.xid, kAcceptGarbageArgs); return true;
        case HeaderVerdict::RpcMismatch: WriteRpcMismatchReply(out, header.xid); return true;
        case HeaderVerdict::BadCred: WriteAuthErrorReply(out, header.xid, kAuthBadCred); return true;
        case HeaderVerdict::BadVerf: WriteAuthErrorReply(out, header.xid, kAuthBadVerf); return true;
        case HeaderVerdict::Call: break;
    }
    // Same wrapping slot lookup as in Bind; a number outside the slots, or an empty slot, is
    // answered with PROG_UNAVAIL.
    const uint32_t index = header.program - kFirstProgram;
    CRPCProg* program = index < kProgramSlots ? slots_[index].program : nullptr;
    if (!program) {
        WriteAcceptedReply(out, header.xid, kAcceptProgUnavail);
        return true;
    }
    WriteAcceptedReply(out, header.xid, kAcceptSuccess);
    CallInfo call;
    call.version = header.version;
    call.procedure = header.procedure;
    DottedText(peer.sin_addr.s_addr, call.remoteAddress);
    call.transport = transport;
    // The accepted reply ends with its status word, so that word stands four bytes before the
    // current position; programs and the code below rewrite it there.
    call.statusPosition = out.Position() - 4;
    const int result = Dispatch(*program, in, out, call);
    uint32_t status = kAcceptSuccess;
    if (result == kDispatchGarbage) status = kAcceptGarbageArgs;
    // kDispatchVersionMismatch leaves status at SUCCESS, so the PROG_MISMATCH the program already
    // wrote is not overwritten.
    if (result == kDispatchProcUnavail) status = kAcceptProcUnavail;
    // A reply that does not fit is never sent cut: the caller learns of a
    // server-side failure instead.
    if (out.Overflowed() || out.TotalLength() - start > maxReply) status = kAcceptSystemErr;
    if (status != kAcceptSuccess) {
        // This truncation clears the overflow flag and the bulk data, so the reply ends with the
        // new status word.
        out.Truncate(call.statusPosition);
        out.Seek(0, 2);
        out.Write32(status);
    }
    return true;
}

int CRPCServer::Dispatch(CRPCProg& program, I_Stream& in, O_Stream& out, CallInfo& call) {
    // Calls reach a program one at a time unless it keeps no per-call state
    // outside its own locks and says so.
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!program.Concurrent()) lock.lock();
    const int result = program.Process(in, out, call);
    // A procedure that reported success but read past its arguments gets GARBAGE_ARGS, because the
    // input stream's failure flag is sticky.
    if (result == kDispatchDone && !in.ok()) return kDispatchGarbage;
    return result;
}

}  // namespace quilo::fileserv
