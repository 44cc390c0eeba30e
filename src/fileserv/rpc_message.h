#pragma once
#include <cstdint>

#include "fileserv/rpc_xdr.h"

namespace quilo::fileserv {

// ONC RPC message header (RFC 5531). A call, as it arrives:
//
//   xid           u32   chosen by the caller, echoed in the reply
//   msg_type      u32   0 CALL (1 REPLY is never answered)
//   rpcvers       u32   2
//   prog, vers, proc    u32 each
//   cred          flavour u32, length u32 (at most 400), body
//   verf          flavour u32, length u32 (at most 400), body
//   arguments of the procedure
//
// An accepted reply: xid, 1 REPLY, 0 MSG_ACCEPTED, verifier (0 AUTH_NONE,
// length 0), accept status, then the results (success) or low/high versions
// (PROG_MISMATCH). A denied reply: xid, 1 REPLY, 1 MSG_DENIED, then
// 0 RPC_MISMATCH low high, or 1 AUTH_ERROR auth_stat.

inline constexpr uint32_t kRpcCall = 0;
inline constexpr uint32_t kRpcReply = 1;
inline constexpr uint32_t kRpcVersion = 2;
inline constexpr uint32_t kMsgAccepted = 0;
inline constexpr uint32_t kMsgDenied = 1;
inline constexpr uint32_t kRejectRpcMismatch = 0;
inline constexpr uint32_t kRejectAuthError = 1;
inline constexpr uint32_t kAuthNone = 0;
inline constexpr uint32_t kAuthSys = 1;
inline constexpr uint32_t kAuthBadCred = 1;
inline constexpr uint32_t kAuthBadVerf = 3;
inline constexpr uint32_t kMaxAuthBody = 400;

// Accept statuses.
inline constexpr uint32_t kAcceptSuccess = 0;
inline constexpr uint32_t kAcceptProgUnavail = 1;
inline constexpr uint32_t kAcceptProgMismatch = 2;
inline constexpr uint32_t kAcceptProcUnavail = 3;
inline constexpr uint32_t kAcceptGarbageArgs = 4;
inline constexpr uint32_t kAcceptSystemErr = 5;

struct CallHeader {
    uint32_t xid = 0;
    uint32_t program = 0;
    uint32_t version = 0;
    uint32_t procedure = 0;
    uint32_t credentialFlavour = 0;
};

// What the header of a message asks for.
enum class HeaderVerdict {
    Drop,         // too short for an xid, or not a CALL: no answer at all
    Garbage,      // a CALL cut short in its header: GARBAGE_ARGS
    RpcMismatch,  // RPC version other than 2: MSG_DENIED RPC_MISMATCH 2..2
    BadCred,      // MSG_DENIED AUTH_ERROR AUTH_BADCRED
    BadVerf,      // MSG_DENIED AUTH_ERROR AUTH_BADVERF
    Call,         // the stream stands at the procedure's arguments
};

// Decodes and checks a call header. Credentials are checked for form only:
// they grant nothing, the programs act with the configured ids.
HeaderVerdict DecodeCallHeader(I_Stream& in, CallHeader& header);

// Accepted reply header with the given accept status; AUTH_NONE verifier.
void WriteAcceptedReply(O_Stream& out, uint32_t xid, uint32_t acceptStatus);
void WriteRpcMismatchReply(O_Stream& out, uint32_t xid);
void WriteAuthErrorReply(O_Stream& out, uint32_t xid, uint32_t authStat);

}  // namespace quilo::fileserv
