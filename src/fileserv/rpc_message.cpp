/*
 * Decodes and checks the ONC RPC call header and writes the three reply header shapes.
 * DecodeCallHeader reads the fields in wire order, stops at the first problem and maps it to a
 * verdict. ReadAuth reads credential and verifier alike, but parses the body only of an AUTH_SYS
 * credential. On Call the stream stands at the procedure's arguments.
 */
#include "fileserv/rpc_message.h"

namespace quilo::fileserv {

namespace {

// AUTH_SYS body (RFC 5531, appendix A): stamp, machine name (at most 255
// bytes), uid, gid, and at most 16 further gids; it must fill the body exactly.
bool AuthSysBodyIsSound(const uint8_t* body, uint32_t length) {
    // A stream over the body alone, so lengths inside it cannot reach past the body.
    I_Stream in(body, length);
    uint32_t stamp, nameLength, uid, gid, count;
    if (!in.Read32(stamp) || !in.Read32(nameLength) || nameLength > 255) return false;
    if (!in.Skip(XdrPadded(nameLength)) || !in.Read32(uid) || !in.Read32(gid)) return false;
    if (!in.Read32(count) || count > 16 || !in.Skip(size_t{count} * 4)) return false;
    // Example: stamp, name length 2 padded to 4, uid, gid and a count of 0 make 24 bytes; a body
    // length of 28 leaves 4 bytes over and is refused.
    return in.BytesLeft() == 0;
}

enum class AuthCheck { Sound, Bad, Short };

// Reads one credential or verifier: flavour, length, body.
AuthCheck ReadAuth(I_Stream& in, bool credential, uint32_t& flavour) {
    uint32_t length = 0;
    if (!in.Read32(flavour) || !in.Read32(length)) return AuthCheck::Short;
    // An unknown flavour is Bad before its length is looked at.
    if (flavour != kAuthNone && flavour != kAuthSys) return AuthCheck::Bad;
    // An oversized length is Bad rather than Short, even when fewer bytes follow.
    if (length > kMaxAuthBody) return AuthCheck::Bad;
    const uint8_t* body = in.Take(XdrPadded(length));
    if (!body) return AuthCheck::Short;
    if (credential && flavour == kAuthSys && !AuthSysBodyIsSound(body, length)) return AuthCheck::Bad;
    return AuthCheck::Sound;
}

}  // namespace

HeaderVerdict DecodeCallHeader(I_Stream& in, CallHeader& header) {
    uint32_t type = 0, rpcVersion = 0;
    // A missing xid or any message type other than CALL gets no reply.
    if (!in.Read32(header.xid) || !in.Read32(type) || type != kRpcCall) return HeaderVerdict::Drop;
    if (!in.Read32(rpcVersion)) return HeaderVerdict::Garbage;
    // The RPC version is checked before program, version and procedure are read.
    if (rpcVersion != kRpcVersion) return HeaderVerdict::RpcMismatch;
    if (!in.Read32(header.program) || !in.Read32(header.version) || !in.Read32(header.procedure))
        return HeaderVerdict::Garbage;
    switch (ReadAuth(in, true, header.credentialFlavour)) {
        case AuthCheck::Short: return HeaderVerdict::Garbage;
        case AuthCheck::Bad: return HeaderVerdict::BadCred;
        case AuthCheck::Sound: break;
    }
    uint32_t verifierFlavour = 0;
    switch (ReadAuth(in, false, verifierFlavour)) {
        case AuthCheck::Short: return HeaderVerdict::Garbage;
        case AuthCheck::Bad: return HeaderVerdict::BadVerf;
        case AuthCheck::Sound: break;
    }
    return HeaderVerdict::Call;
}

void WriteAcceptedReply(O_Stream& out, uint32_t xid, uint32_t acceptStatus) {
    out.Write32(xid);
    out.Write32(kRpcReply);
    out.Write32(kMsgAccepted);
    // Verifier AUTH_NONE with an empty body.
    out.Write32(kAuthNone);
    out.Write32(0);
    out.Write32(acceptStatus);
}

void WriteRpcMismatchReply(O_Stream& out, uint32_t xid) {
    out.Write32(xid);
    out.Write32(kRpcReply);
    out.Write32(kMsgDenied);
    out.Write32(kRejectRpcMismatch);
    // Lowest and highest supported RPC version, both 2.
    out.Write32(kRpcVersion);
    out.Write32(kRpcVersion);
}

void WriteAuthErrorReply(O_Stream& out, uint32_t xid, uint32_t authStat) {
    out.Write32(xid);
    out.Write32(kRpcReply);
    out.Write32(kMsgDenied);
    out.Write32(kRejectAuthError);
    out.Write32(authStat);
}

}  // namespace quilo::fileserv
