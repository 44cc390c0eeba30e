#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "fileserv/rpc_server.h"

namespace quilo::fileserv {

inline constexpr uint32_t kPortmapProgram = 100000;
inline constexpr uint32_t kPortmapVersion = 2;
inline constexpr uint16_t kPortmapPort = 111;
inline constexpr uint32_t kProtocolTcp = 6;
inline constexpr uint32_t kProtocolUdp = 17;

struct PortMapping {
    uint32_t program = 0;
    uint32_t version = 0;
    uint32_t protocol = 0;
    uint32_t port = 0;
    bool operator==(const PortMapping&) const = default;
};

// The portmapper (program 100000, version 2, RFC 1833). Its list is filled at
// start from the servers of the service and never changes: SET and UNSET
// answer false, CALLIT forwards nothing.
//
//   proc  arguments                         results
//   0     -                                 -
//   1, 2  prog, vers, prot, port            bool (0)
//   3     prog, vers, prot, port (ignored)  port (0: not registered)
//   4     -                                 { 1, prog, vers, prot, port }* 0
//   5     prog, vers, proc, opaque args     -
class CRPCProg_Portmap : public CRPCProg {
public:
    CRPCProg_Portmap();

    // Adds a mapping per version and endpoint of every program of the server,
    // stream before datagram, skipping any already listed.
    void AddPrograms(const CRPCServer& server);
    int Process(I_Stream& in, O_Stream& out, const CallInfo& call) override;
    std::vector<PortMapping> Mappings() const;

private:
    void Add(const PortMapping& mapping);
    uint32_t PortOf(const PortMapping& wanted) const;

    mutable std::mutex mutex_;
    std::vector<PortMapping> mappings_;
};

}  // namespace quilo::fileserv
