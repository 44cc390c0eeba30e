/*
 * Serves the MOUNT program over RPC for a single export. Process checks the procedure and version,
 * reads a directory path for the calls that carry one, and dispatches by procedure. MNT runs the
 * path through Resolve and takes the folder's handle from the process-wide handle table that NFS
 * also uses; on success it records the client and directory through Remember. DUMP, UMNT and
 * UMNTALL read or trim that record list under the same mutex, and EXPORT lists the one export
 * name.
 */
#include "fileserv/mount_program.h"

#include <algorithm>

#include "core/log.h"

namespace quilo::fileserv {

namespace {

// The values follow the protocol's procedure numbers 0 to 7, so kPathconf is also the highest
// procedure accepted.
enum MountProcedure : uint32_t { kNull, kMnt, kDump, kUmnt, kUmntAll, kExport, kExportAll, kPathconf };
constexpr uint32_t kMaxDirPath = 1024;
constexpr uint32_t kMountOk = 0;

// Strings go out the same way as variable-length opaque data.
void WriteString(O_Stream& out, const std::string& text) { out.WriteOpaque(text.data(), text.size()); }

}  // namespace

CRPCProg_Mount::CRPCProg_Mount(std::string exportName, std::shared_ptr<const NfsExport> exported)
    : CRPCProg(100005), exportName_(std::move(exportName)), export_(std::move(exported)) {
    for (uint32_t v = 1; v <= 3; ++v) SetVersionSupported(v, true);
    // "/" and "/name/" mean the same as "/" and "/name".
    while (exportName_.size() > 1 && exportName_.back() == '/') exportName_.pop_back();
}

// The export itself, or a folder below it (the tools that copy one file mount
// the folder that holds it): each component is looked up under the export
// root, never ".", ".." or a link, and must be a folder.
uint32_t CRPCProg_Mount::Resolve(const std::string& directory, std::string& path) const {
    // If the export failed to open, or its name is empty, every requested directory is unknown.
    if (!export_ || !export_->Valid() || exportName_.empty()) return kNfsErrNoEnt;
    std::string rest;
    // With the export named "/", every requested path lies below it.
    if (exportName_ == "/") {
        rest = directory;
    } else if (directory.compare(0, exportName_.size(), exportName_) == 0 &&
               (directory.size() == exportName_.size() || directory[exportName_.size()] == '/')) {
        // The prefix must end at a component boundary: export "/data" takes "/data" and "/data/x"
        // but not "/database". The remaining part is then empty or starts with "/".
        rest = directory.substr(exportName_.size());
    } else {
        return kNfsErrNoEnt;
    }
    path.clear();
    size_t at = 0;
    // The loop splits the rest on "/" and skips empty components. With export "/data", the request
    // "/data/a//b" gives rest "/a//b" and path "a", then "a/b". The export itself leaves path as
    // "".
    while (at < rest.size()) {
        const size_t slash = rest.find('/', at);
        const size_t end = slash == std::string::npos ? rest.size() : slash;
        const std::string name = rest.substr(at, end - at);
        at = end + 1;
        if (name.empty()) continue;
        if (NameStatus(name, false) != kNfsOk) return kNfsErrNoEnt;
        path = JoinPath(path, name);
        struct stat info;
        // Lstat does not follow links, so a link component fails the folder check below as NOTDIR
        // instead of being entered.
        if (!export_->Lstat(path, info)) return kNfsErrNoEnt;
        if (!S_ISDIR(info.st_mode)) return kNfsErrNotDir;
    }
    return kNfsOk;
}

void CRPCProg_Mount::Remember(const std::string& client, const std::string& directory) {
    std::lock_guard lock(mutex_);
    // One record per client and directory; the oldest goes beyond 100. Mounts
    // are never refused for their number: clients that never unmount
    // (rebooted machines, one-shot tools) would lock everyone out.
    const auto same = std::find_if(mounts_.begin(), mounts_.end(), [&](const MountRecord& r) {
        return r.client == client && r.directory == directory;
    });
    // A repeated mount moves the pair to the back, so it is the last to be dropped when the list
    // grows past kMaxMountRecords.
    if (same != mounts_.end()) mounts_.erase(same);
    mounts_.push_back({client, directory});
    while (mounts_.size() > kMaxMountRecords) mounts_.pop_front();
}

std::vector<CRPCProg_Mount::MountRecord> CRPCProg_Mount::Mounts() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can read it while mounts change.
    return {mounts_.begin(), mounts_.end()};
}

int CRPCProg_Mount::Process(I_Stream& in, O_Stream& out, const CallInfo& call) {
    // Procedure numbers above 7 are answered as unavailable before the version is checked.
    if (call.procedure > kPathconf) return kDispatchProcUnavail;
    if (!Supports(call.version)) return WriteVersionMismatch(out, call, 1, 3);
    string directory;
    // Only MNT, UMNT and PATHCONF carry a dirpath. A read that fails under the kMaxDirPath limit
    // is answered as garbage arguments.
    if (call.procedure == kMnt || call.procedure == kUmnt || call.procedure == kPathconf) {
        if (!directory.Read(in, kMaxDirPath)) return kDispatchGarbage;
    }
    const std::string dir(directory.View());
    switch (call.procedure) {
        case kMnt: {
            std::string path;
            // The NFS status from Resolve is sent as the mount status; kMountOk and kNfsOk are
            // both 0.
            const uint32_t status = Resolve(dir, path);
            Diagnostic("MOUNT MNT \"%s\" from %s: %u", dir.c_str(), call.remoteAddress, status);
            out.Write32(status);
            if (status != kMountOk) break;
            const FileHandle handle = Handles().GetHandle(path);
            // Version 3 sends the full 64-byte handle as variable-length opaque data, followed by
            // a list of auth flavours. Versions 1 and 2 send the first 32 bytes as fixed-size
            // data.
            if (call.version == 3) {
                out.WriteOpaque(handle.data(), kHandleSize);
                out.Write32(0);  // no flavours listed: the client's AUTH_SYS or AUTH_NONE will do
            } else {
                out.WriteBytes(handle.data(), kShortHandleSize);
            }
            // Only a successful mount is recorded.
            Remember(call.remoteAddress, dir);
            LogLine(kLogRoutine, "NFS  Inf: %s mounted \"%s\"", call.remoteAddress, dir.c_str());
            break;
        }
        case kDump: {
            // Each record is preceded by 1 (TRUE) and the list ends with 0 (FALSE). Holding the
            // lock keeps the list steady while it is written.
            std::lock_guard lock(mutex_);
            for (const auto& record : mounts_) {
                out.Write32(1);
                WriteString(out, record.client);
                WriteString(out, record.directory);
            }
            out.Write32(0);
            break;
        }
        case kUmnt: {
            std::lock_guard lock(mutex_);
            const std::string client = call.remoteAddress;
            // Matches the caller's address and the directory string exactly as sent, so "/data/"
            // does not remove a record made for "/data". The result body is empty.
            std::erase_if(mounts_, [&](const MountRecord& r) { return r.client == client && r.directory == dir; });
            break;
        }
        case kUmntAll: {
            std::lock_guard lock(mutex_);
            const std::string client = call.remoteAddress;
            // Drops every record of the calling address, whatever the directory.
            std::erase_if(mounts_, [&](const MountRecord& r) { return r.client == client; });
            break;
        }
        case kExport:
        case kExportAll:
            // An unusable export yields only the closing 0, which is an empty export list.
            if (!exportName_.empty() && export_ && export_->Valid()) {
                out.Write32(1);
                WriteString(out, exportName_);
                out.Write32(0);  // no groups: everyone
            }
            out.Write32(0);
            break;
        // NULL, and any procedure in range without its own case, sends an empty result.
        default: break;
    }
    return kDispatchDone;
}

}  // namespace quilo::fileserv
