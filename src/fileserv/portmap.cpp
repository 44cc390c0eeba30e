/*
 * Answers portmapper version 2 calls from a list of mappings built from the service's servers.
 * AddPrograms walks every program slot and supported version of a server and adds a TCP and a UDP
 * mapping for each open port, keeping the first mapping per program, version and protocol. A mutex
 * guards the list for AddPrograms, Mappings, GETPORT and DUMP. Process reads a procedure's
 * arguments first, then refuses versions other than 2, then answers.
 */
#include "fileserv/portmap.h"

namespace quilo::fileserv {

namespace {

enum Procedure : uint32_t { kNull = 0, kSet = 1, kUnset = 2, kGetPort = 3, kDump = 4, kCallIt = 5 };

// Four XDR words in wire order; false as soon as the call runs short.
bool ReadMapping(I_Stream& in, PortMapping& mapping) {
    return in.Read32(mapping.program) && in.Read32(mapping.version) && in.Read32(mapping.protocol) &&
           in.Read32(mapping.port);
}

// CALLIT arguments: program, version, procedure, then the forwarded call's
// arguments as an opaque, read only to be skipped.
bool ReadCallIt(I_Stream& in) {
    uint32_t program, version, procedure, length;
    if (!in.Read32(program) || !in.Read32(version) || !in.Read32(procedure) || !in.Read32(length)) return false;
    // The comparison refuses a length whose padded size comes out below the length itself.
    return in.Skip(XdrPadded(length)) && length <= XdrPadded(length);
}

}  // namespace

CRPCProg_Portmap::CRPCProg_Portmap() : CRPCProg(kPortmapProgram) { SetVersionSupported(kPortmapVersion, true); }

// Called only while AddPrograms holds the mutex; a second port for an already listed program,
// version and protocol is dropped.
void CRPCProg_Portmap::Add(const PortMapping& mapping) {
    for (const auto& known : mappings_)
        if (known.program == mapping.program && known.version == mapping.version &&
            known.protocol == mapping.protocol)
            return;
    mappings_.push_back(mapping);
}

void CRPCProg_Portmap::AddPrograms(const CRPCServer& server) {
    std::lock_guard lock(mutex_);
    for (int index = 0; index < kProgramSlots; ++index) {
        const auto slot = server.Slot(index);
        if (!slot.program) continue;
        for (uint32_t version = 0; version < kVersionSlots; ++version) {
            if (!slot.program->Supports(version)) continue;
            const uint32_t program = slot.program->Program();
            // A zero port means that transport is not open, so it adds no mapping.
            if (slot.streamPort) Add({program, version, kProtocolTcp, slot.streamPort});
            if (slot.datagramPort) Add({program, version, kProtocolUdp, slot.datagramPort});
        }
    }
}

std::vector<PortMapping> CRPCProg_Portmap::Mappings() const {
    std::lock_guard lock(mutex_);
    return mappings_;
}

// The port field of the request is ignored; 0 means no mapping matches.
uint32_t CRPCProg_Portmap::PortOf(const PortMapping& wanted) const {
    std::lock_guard lock(mutex_);
    for (const auto& known : mappings_)
        if (known.program == wanted.program && known.version == wanted.version &&
            known.protocol == wanted.protocol)
            return known.port;
    return 0;
}

int CRPCProg_Portmap::Process(I_Stream& in, O_Stream& out, const CallInfo& call) {
    // Procedures above CALLIT get PROC_UNAVAIL before any argument is read, whatever the version.
    if (call.procedure > kCallIt) return kDispatchProcUnavail;
    // Arguments are read in full whatever the version, so a short call is
    // garbage in every version.
    PortMapping mapping;
    switch (call.procedure) {
        case kSet:
        case kUnset:
        case kGetPort:
            if (!ReadMapping(in, mapping)) return kDispatchGarbage;
            break;
        case kCallIt:
            if (!ReadCallIt(in)) return kDispatchGarbage;
            break;
        default: break;
    }
    // Clients probe with rpcbind versions 4 and 3 first and fall back on
    // PROG_MISMATCH.
    if (call.version != kPortmapVersion) return WriteVersionMismatch(out, call, kPortmapVersion, kPortmapVersion);
    switch (call.procedure) {
        case kSet:
        // SET and UNSET answer false and never change the list.
        case kUnset: out.Write32(0); break;
        case kGetPort: out.Write32(PortOf(mapping)); break;
        case kDump: {
            // The lock is held through the whole listing so that one DUMP sees a single list; an
            // empty list yields a lone 0.
            std::lock_guard lock(mutex_);
            for (const auto& known : mappings_) {
                out.Write32(1);
                out.Write32(known.program);
                out.Write32(known.version);
                out.Write32(known.protocol);
                out.Write32(known.port);
            }
            out.Write32(0);
            break;
        }
        // NULL and CALLIT succeed with no results.
        default: break;
    }
    return kDispatchDone;
}

}  // namespace quilo::fileserv
