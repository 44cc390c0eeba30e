#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fileserv/nfs_export.h"
#include "fileserv/rpc_server.h"

namespace quilo::fileserv {

inline constexpr size_t kMaxMountRecords = 100;

// MOUNT (program 100005, versions 1 to 3): hands out the handle of the export
// root or of a folder below it, and keeps an informational list of who
// mounted what.
//
//   proc  name       arguments   results
//   0     NULL       -           -
//   1     MNT        dirpath     status; v1/v2: fhandle[32]; v3: fhandle3<64>, auth flavours<>
//   2     DUMP       -           { TRUE, hostname, dirpath }* FALSE
//   3     UMNT       dirpath     -
//   4     UMNTALL    -           -
//   5, 6  EXPORT     -           { TRUE, dirpath, groups FALSE }* FALSE
//   7     PATHCONF   dirpath     -
class CRPCProg_Mount : public CRPCProg {
public:
    // `exportName` is the name clients mount; `exported` the root it maps to.
    CRPCProg_Mount(std::string exportName, std::shared_ptr<const NfsExport> exported);
    int Process(I_Stream& in, O_Stream& out, const CallInfo& call) override;

    struct MountRecord {
        std::string client;
        std::string directory;
    };
    std::vector<MountRecord> Mounts() const;

private:
    // Status and path below the export root of a requested directory.
    uint32_t Resolve(const std::string& directory, std::string& path) const;
    void Remember(const std::string& client, const std::string& directory);

    std::string exportName_;
    std::shared_ptr<const NfsExport> export_;
    mutable std::mutex mutex_;
    std::deque<MountRecord> mounts_;
};

}  // namespace quilo::fileserv
