// MOUNT procedure arguments against a temporary export: a result code and a
// bounded reply for any bytes, and only directories below the export are
// ever handed out.
#include <cstddef>
#include <cstdint>

#include "fileserv/mount_program.h"
#include "nfs_export_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quilo::fileserv;
    if (size < 2) return 0;
    auto& fixture = fuzzing::FuzzExport::Get();
    static CRPCProg_Mount underName("/srv", fixture.writable);
    static CRPCProg_Mount underRoot("/", fixture.writable);
    static O_Stream out;
    CallInfo call;
    call.version = data[0] % 4;
    call.procedure = data[1] % 10;
    I_Stream in(data + 2, size - 2);
    out.Reset();
    out.Write32(0);
    CRPCProg_Mount& program = data[0] & 0x80 ? underRoot : underName;
    const int result = program.Process(in, out, call);
    if (result < kDispatchDone || result > kDispatchVersionMismatch) __builtin_trap();
    if (program.Mounts().size() > kMaxMountRecords) __builtin_trap();
    // A handle given out names a folder of the export.
    if (result == kDispatchDone && call.procedure == 1 && call.version == 3 && out.Length() >= 76) {
        I_Stream reply(out.Data() + 4, out.Length() - 4);
        uint32_t status = 1, length = 0;
        reply.Read32(status);
        reply.Read32(length);
        const uint8_t* handle = reply.Take(length);
        if (status == 0) {
            auto path = Handles().GetPath(handle, length);
            if (!path) __builtin_trap();
            struct stat info;
            if (!fixture.writable->Lstat(*path, info) || !S_ISDIR(info.st_mode)) __builtin_trap();
        }
    }
    return 0;
}
