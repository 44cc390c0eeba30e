/*
 * Runs the NFS service. After a start delay it builds the MOUNT and NFS programs through a
 * replaceable factory, opens the portmapper, MOUNT and NFS endpoints on the configured address,
 * and holds them until the service stops. NfsEndpoints binds each program and logs every transport
 * that fails to open, then lists each opened endpoint in the portmapper. Its destructor closes all
 * three servers before releasing any, and releases the programs only after the servers and the
 * portmapper.
 */
#include "fileserv/nfs_service.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/service_table.h"
#include "fileserv/nfs_program.h"
#include "fileserv/portmap.h"
#include "platform/event.h"
#include "platform/system_info.h"

namespace quilo::fileserv {

namespace {

// Atomic because tests may swap it while the service thread loads it; the thread reads it once per
// run, so a new factory applies from the next run.
std::atomic<NfsProgramFactory> g_factory{MakeNfsPrograms};

// The local address to bind: every interface when the setting is empty.
bool LocalAddress(const SettingsImage& settings, in_addr_t& address) {
    address = htonl(INADDR_ANY);
    // An empty setting keeps INADDR_ANY.
    if (settings.NFS_LocalIP[0] == '\0') return true;
    // The setting may fill its whole array with no terminator, so it is copied into a buffer one
    // byte longer whose last byte stays zero before inet_pton parses it.
    char text[sizeof settings.NFS_LocalIP + 1] = {};
    std::memcpy(text, settings.NFS_LocalIP, sizeof settings.NFS_LocalIP);
    return ::inet_pton(AF_INET, text, &address) == 1;
}

bool ValidPort(int port) { return port > 0 && port <= 65535; }

}  // namespace

// A null factory falls back on MakeNfsPrograms, so the stored pointer is never null.
void SetNfsProgramFactory(NfsProgramFactory factory) { g_factory = factory ? factory : MakeNfsPrograms; }

NfsEndpoints::NfsEndpoints(const SettingsImage& settings, NfsPrograms programs)
    : programs_(std::move(programs)),
      portmap_(std::make_unique<CRPCProg_Portmap>()),
      nfsServer_(std::make_unique<CRPCServer>()),
      mountServer_(std::make_unique<CRPCServer>()),
      portmapServer_(std::make_unique<CRPCServer>()) {
    in_addr_t address;
    // On a bad address nothing is bound and the portmapper list stays empty.
    if (!LocalAddress(settings, address)) {
        LogLine(kLogError, "NFS  Warn: NFS_LocalIP \"%.15s\" is not an IPv4 address; no endpoint is opened",
                settings.NFS_LocalIP);
        return;
    }
    // Other setting bits are masked off, so NFS and MOUNT are offered on TCP, UDP, both or
    // neither; the portmapper always asks for both.
    const int transports = settings.NFS_Transport & (kTransportStream | kTransportDatagram);
    if (programs_.nfs)
        BindProgram(*nfsServer_, programs_.nfs.get(), "NFS", address, settings.NFS_NFSdPort, transports,
                    kNfsStreamSlots);
    if (programs_.mount)
        BindProgram(*mountServer_, programs_.mount.get(), "MOUNT", address, settings.NFS_MountdPort, transports,
                    kMountStreamSlots);
    BindProgram(*portmapServer_, portmap_.get(), "portmapper", address, kPortmapPort,
                kTransportStream | kTransportDatagram, kPortmapStreamSlots);
    // Called only after every bind, so the list holds only the ports actually opened; the
    // portmapper's own mappings come first in DUMP.
    portmap_->AddPrograms(*portmapServer_);
    portmap_->AddPrograms(*nfsServer_);
    portmap_->AddPrograms(*mountServer_);
}

NfsEndpoints::~NfsEndpoints() {
    // Every endpoint is told to close before any is waited for, so that the
    // whole stop takes as long as the slowest connection, not their sum.
    portmapServer_->Close();
    mountServer_->Close();
    nfsServer_->Close();
    portmapServer_.reset();
    mountServer_.reset();
    nfsServer_.reset();
    portmap_.reset();
    programs_.mount.reset();
    programs_.nfs.reset();
}

void NfsEndpoints::BindProgram(CRPCServer& server, CRPCProg* program, const char* name, in_addr_t address, int port,
                               int transports, int slots) {
    // A port outside 1..65535 is refused before the uint16_t cast, which would otherwise turn
    // 70000 into 4464.
    if (!ValidPort(port)) {
        LogLine(kLogError, "NFS  Warn: %s port %d is out of range; the program is not served", name, port);
        return;
    }
    const int opened = server.Bind(program, address, static_cast<uint16_t>(port), transports, slots);
    // The endpoints stay absent, which a user would not notice without a
    // line: port 111 in particular is often held by the system's rpcbind.
    const int error = server.BindError();
    // Transports that were asked for but are absent from the mask Bind returned; both log lines
    // report the same BindError.
    const int missing = transports & ~opened;
    if (missing & kTransportStream)
        LogLine(kLogError, "NFS  Warn: cannot open the %s on TCP port %d: %s", name, port, ErrorText(error).c_str());
    if (missing & kTransportDatagram)
        LogLine(kLogError, "NFS  Warn: cannot open the %s on UDP port %d: %s", name, port, ErrorText(error).c_str());
}

void NfsServiceThread() {
    auto stop = ServiceStopEvent(kNfs);
    // Returns true when the stop event fires; with no event it sleeps and returns false, so only
    // ServiceRunning ends the loop.
    const auto wait = [&](int ms) { return stop ? stop->Wait(ms) : (SleepMs(ms), false); };
    if (!wait(kNfsStartDelayMs) && ServiceRunning(kNfs)) {
        // One settings snapshot serves the whole run; later changes apply from the next start.
        const auto settings = CurrentSettings();
        const NfsProgramFactory factory = g_factory.load();
        {
            // Without a factory the programs are empty, so only the portmapper is opened.
            NfsEndpoints endpoints(*settings, factory ? factory(*settings) : NfsPrograms{});
            LogLine(kLogThread, "NFS  Inf: portmapper, MOUNT and NFS endpoints open");
            while (ServiceRunning(kNfs)) wait(1000);
        }
        SleepMs(50);
    }
    TraceLine("%s", ClosingLine(kNfs));
}

}  // namespace quilo::fileserv
