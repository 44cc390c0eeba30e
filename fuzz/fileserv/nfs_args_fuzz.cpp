// NFS procedure arguments (versions 2, 3 and 4) as a client may send them,
// against a temporary export: a result code and a bounded reply, never a
// read outside the arguments, never a crash.
#include <cstddef>
#include <cstdint>

#include "fileserv/nfs_program.h"
#include "nfs_export_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quilo::fileserv;
    if (size < 3) return 0;
    auto& fixture = fuzzing::FuzzExport::Get();
    NfsConfig config;
    config.versionBits = 7;
    static CRPCProg_NFS writable(config, fixture.writable);
    static CRPCProg_NFS readOnly(config, fixture.readOnly);
    static O_Stream out;
    CallInfo call;
    call.version = 2 + data[0] % 3;
    call.procedure = data[1] % 24;
    const auto args = fuzzing::Arguments(data[2], data + 3, size - 3,
                                         call.version == 2 ? kShortHandleSize : kHandleSize);
    I_Stream in(args.data(), args.size());
    out.Reset();
    out.Write32(0);  // where the accept status stands
    CRPCProg_NFS& program = data[2] & 0x80 ? readOnly : writable;
    const int result = program.Process(in, out, call);
    if (result < kDispatchDone || result > kDispatchVersionMismatch) __builtin_trap();
    if (out.Length() > out.Capacity()) __builtin_trap();
    return 0;
}
