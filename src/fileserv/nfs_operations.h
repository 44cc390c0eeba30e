#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileserv/nfs_export.h"

namespace quilo::fileserv {

// The file system work behind the NFS procedures, shared by versions 2 and 3,
// which differ only in their encodings. Each returns an NfsStatus.

// Attributes a client sets (sattr3; version 2's sattr maps onto it).
struct SetAttributes {
    std::optional<uint32_t> mode;
    std::optional<uint64_t> size;
    enum class Time { Keep, ServerTime, ClientTime };
    Time atime = Time::Keep, mtime = Time::Keep;
    timespec atimeValue{}, mtimeValue{};
};

enum class CreateMode { Unchecked, Guarded, Exclusive };

// "." is the folder, ".." its parent (the root at the root).
uint32_t LookupName(const NfsExport& exp, const std::string& folder, const std::string& name, std::string& path);
uint32_t SetAttributesOf(const NfsExport& exp, const std::string& path, const SetAttributes& set);
// A link on the disk gives its text; a file marked as link in the mode store
// its content (1 to 1024 bytes); anything else INVAL.
uint32_t ReadLinkText(const NfsExport& exp, const std::string& path, std::string& target);
// Reads up to `count` bytes at `offset` into `buffer`; `eof` when no byte
// follows them. Regular files only, opened non-blocking.
uint32_t ReadData(const NfsExport& exp, const std::string& path, uint64_t offset, uint32_t count, uint8_t* buffer,
                  uint32_t& done, bool& eof);
uint32_t WriteData(const NfsExport& exp, const std::string& path, uint64_t offset, const uint8_t* data,
                   uint32_t length, bool sync);
uint32_t SyncFile(const NfsExport& exp, const std::string& path);
uint32_t CreateFile(const NfsExport& exp, const std::string& folder, const std::string& name, CreateMode how,
                    const SetAttributes& set, std::string& path);
uint32_t MakeFolder(const NfsExport& exp, const std::string& folder, const std::string& name,
                    const SetAttributes& set, std::string& path);
// A regular file that holds the target, marked as a link in the mode store.
uint32_t MakeLink(const NfsExport& exp, const std::string& folder, const std::string& name, const std::string& target,
                  std::optional<uint32_t> mode, std::string& path);
uint32_t RemoveEntry(const NfsExport& exp, const std::string& folder, const std::string& name, bool isFolder);
uint32_t RenameEntry(const NfsExport& exp, const std::string& fromFolder, const std::string& fromName,
                     const std::string& toFolder, const std::string& toName);
// The names of a folder in the order the file system gives them, "." and ".."
// first.
uint32_t ListFolder(const NfsExport& exp, const std::string& path, std::vector<std::string>& names);
// The path a listed name stands for ("." and ".." as LOOKUP takes them).
std::string ListedPath(const std::string& folder, const std::string& name);

}  // namespace quilo::fileserv
