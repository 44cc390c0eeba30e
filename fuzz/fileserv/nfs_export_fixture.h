#pragma once
// A small temporary export shared by the NFS and MOUNT fuzz targets: a few
// files and folders under a fresh directory, removed when the run ends.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fileserv/nfs_export.h"
#include "fileserv/nfs_handles.h"
#include "fileserv/rpc_xdr.h"

namespace fuzzing {

struct FuzzExport {
    std::string root;
    std::shared_ptr<quilo::fileserv::NfsExport> writable, readOnly;
    std::vector<quilo::fileserv::FileHandle> handles;

    FuzzExport() {
        char pattern[] = "/tmp/quilo-nfs-fuzz-XXXXXX";
        root = ::mkdtemp(pattern) ? pattern : "/tmp";
        std::filesystem::create_directories(root + "/d/e");
        std::ofstream(root + "/f.txt") << "some text\n";
        std::ofstream(root + "/d/g.bin") << std::string(5000, 'g');
        ::symlink("/etc", (root + "/out").c_str());
        writable = std::make_shared<quilo::fileserv::NfsExport>(root, 0, 0, false);
        readOnly = std::make_shared<quilo::fileserv::NfsExport>(root, 0, 0, true);
        for (const char* path : {"", "d", "d/e", "f.txt", "d/g.bin", "out", "missing"})
            handles.push_back(quilo::fileserv::Handles().GetHandle(path));
    }
    ~FuzzExport() {
        std::error_code ignored;
        if (root.rfind("/tmp/quilo-nfs-fuzz-", 0) == 0) std::filesystem::remove_all(root, ignored);
    }
    static FuzzExport& Get() {
        static FuzzExport instance;
        return instance;
    }
};

// The arguments of a call: with bit 0 of `choice`, an issued handle (chosen
// by the next bits) goes in front of the fuzzer's bytes, so that the
// decoders past the handle are reached.
inline std::vector<uint8_t> Arguments(uint8_t choice, const uint8_t* data, size_t size, size_t handleSize) {
    std::vector<uint8_t> args;
    if (choice & 1) {
        const auto& handles = FuzzExport::Get().handles;
        const auto& handle = handles[(choice >> 1) % handles.size()];
        if (handleSize == quilo::fileserv::kHandleSize) args = {0, 0, 0, 64};
        args.insert(args.end(), handle.begin(), handle.begin() + handleSize);
    }
    args.insert(args.end(), data, data + size);
    return args;
}

}  // namespace fuzzing
