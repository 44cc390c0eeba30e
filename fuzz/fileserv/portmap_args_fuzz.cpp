// The portmapper's argument decoding: any procedure and version with any
// argument bytes gives a result code and a bounded reply.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileserv/portmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quilo::fileserv;
    if (size < 2) return 0;
    static CRPCProg_Portmap portmap;
    static O_Stream out;
    CallInfo call;
    call.procedure = data[0] % 8;
    call.version = data[1] % 4;
    std::vector<uint8_t> args(data + 2, data + size);
    I_Stream in(args.data(), args.size());
    out.Reset();
    out.Write32(0);  // where the accept status stands
    call.statusPosition = 0;
    const int result = portmap.Process(in, out, call);
    if (result < kDispatchDone || result > kDispatchVersionMismatch) __builtin_trap();
    if (result == kDispatchVersionMismatch && out.Length() != 12) __builtin_trap();
    if (out.Length() > 8) {
        if (result == kDispatchDone && call.procedure != 4) __builtin_trap();
    }
    return 0;
}
