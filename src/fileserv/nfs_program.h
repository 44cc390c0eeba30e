#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/settings.h"
#include "fileserv/nfs_export.h"
#include "fileserv/rpc_server.h"

namespace quilo::fileserv {

// Sizes the NFS program offers (FSINFO). Read data goes out from the bulk
// buffer behind the reply header; writes are bounded by the input buffer with
// room for their header. A datagram holds less.
inline constexpr uint32_t kReadMax = 1048576;
inline constexpr uint32_t kDatagramReadMax = 32768;
inline constexpr uint32_t kWriteMax = 524288;
inline constexpr uint32_t kDirPref = 8192;
inline constexpr uint64_t kMaxFileSize = 0x7fffffffffffffffull;
inline constexpr int kReaddirPlusEntries = 10;

struct NfsConfig {
    uint32_t versionBits = 3;  // 1: version 2, 2: version 3, 4: version 4
    uint32_t uid = 0, gid = 0;
    bool readOnly = true;
};
NfsConfig NfsConfigFrom(const SettingsImage& settings);

// NFS (program 100003): version 3 in full, version 2 with the same rules,
// and the minimal answers of version 4.
class CRPCProg_NFS : public CRPCProg {
public:
    CRPCProg_NFS(const NfsConfig& config, std::shared_ptr<const NfsExport> exported);
    int Process(I_Stream& in, O_Stream& out, const CallInfo& call) override;
    // Its only shared state is the handle table (locked) and the read-only
    // configuration; the file system orders concurrent changes.
    bool Concurrent() const override { return true; }

private:
    int ProcessV3(I_Stream& in, O_Stream& out, const CallInfo& call);
    int ProcessV2(I_Stream& in, O_Stream& out, uint32_t procedure);
    int ProcessV4(I_Stream& in, O_Stream& out, uint32_t procedure);

    NfsConfig config_;
    std::shared_ptr<const NfsExport> export_;
    std::array<uint8_t, 8> writeVerifier_{};
    uint32_t low_ = 0, high_ = 0;
};

// The MOUNT and NFS programs of one service run, from its settings.
struct NfsPrograms;
NfsPrograms MakeNfsPrograms(const SettingsImage& settings);

}  // namespace quilo::fileserv
