// Call headers and credentials as a client may send them, dispatched to the
// portmapper and an empty slot: the answer is silence or a well-formed reply
// that echoes the xid, never a read outside the record.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fileserv/portmap.h"
#include "fileserv/rpc_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quilo::fileserv;
    static CRPCProg_Portmap portmap;
    static CRPCServer* server = [] {
        auto* s = new CRPCServer;
        s->Bind(&portmap, htonl(INADDR_LOOPBACK), 0, 0, 0);  // in its slot, no endpoint
        portmap.AddPrograms(*s);
        return s;
    }();
    static O_Stream out;
    // The record is copied so that a read past its end is caught by the
    // sanitizers rather than landing in the fuzzer's own buffer.
    std::vector<uint8_t> record(data, data + size);
    out.Reset();
    sockaddr_in peer{};
    const size_t limit = size > 0 && (data[0] & 1) ? kMaxDatagramReply : kOutputBufferSize - 4;
    if (!server->HandleCall(record, out, peer, kTransportStream, limit)) return 0;
    if (out.Length() < 20 || out.Length() > limit || out.Length() % 4) __builtin_trap();
    if (size < 4 || std::memcmp(out.Data(), data, 4) != 0) __builtin_trap();
    return 0;
}
