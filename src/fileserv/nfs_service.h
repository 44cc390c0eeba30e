#pragma once
#include <memory>

#include "core/settings.h"
#include "fileserv/portmap.h"
#include "fileserv/rpc_server.h"

namespace quilo::fileserv {

inline constexpr uint32_t kNfsProgram = 100003;
inline constexpr uint32_t kMountProgram = 100005;
inline constexpr int kNfsStreamSlots = 30;
inline constexpr int kMountStreamSlots = 10;
inline constexpr int kPortmapStreamSlots = 10;
// The service waits this long after its start before it opens anything.
inline constexpr int kNfsStartDelayMs = 1500;

// The MOUNT and NFS programs the service serves, configured from one settings
// snapshot at start. Either may be absent: its endpoints are then not opened.
struct NfsPrograms {
    std::unique_ptr<CRPCProg> nfs;
    std::unique_ptr<CRPCProg> mount;
};
using NfsProgramFactory = NfsPrograms (*)(const SettingsImage& settings);

// Chooses how the service makes its MOUNT and NFS programs (tests put their
// own in the slots); null restores the real ones (MakeNfsPrograms).
void SetNfsProgramFactory(NfsProgramFactory factory);

// The endpoints of one run, opened from the settings; closing them is
// destroying the object (portmapper first, then MOUNT, then NFS).
class NfsEndpoints {
public:
    NfsEndpoints(const SettingsImage& settings, NfsPrograms programs);
    ~NfsEndpoints();
    NfsEndpoints(const NfsEndpoints&) = delete;
    NfsEndpoints& operator=(const NfsEndpoints&) = delete;

    const CRPCProg_Portmap& Portmap() const { return *portmap_; }
    const CRPCServer& NfsServer() const { return *nfsServer_; }
    const CRPCServer& MountServer() const { return *mountServer_; }

private:
    void BindProgram(CRPCServer& server, CRPCProg* program, const char* name, in_addr_t address, int port,
                     int transports, int slots);

    NfsPrograms programs_;
    std::unique_ptr<CRPCProg_Portmap> portmap_;
    std::unique_ptr<CRPCServer> nfsServer_, mountServer_, portmapServer_;
};

// Thread entry of the NFS record.
void NfsServiceThread();

}  // namespace quilo::fileserv
