#include "binl/boot_components.h"

#include <fcntl.h>

#include "archive/seven_zip.h"
#include "binl/boot_manager.h"
#include "binl/root_files.h"
#include "core/log.h"
#include "platform/confined_open.h"
#include "regex/regex.h"

namespace quilo::binl {

bool ExtractBootComponents(const std::string& root, std::span<const uint8_t> archive) {
    auto write = [&](const std::string& path, std::string_view content) {
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && !MakeDirectories(root, path.substr(0, slash))) return false;
        return WriteFile(root, path, content, WriteMode::kReplace) == WriteResult::kWritten;
    };
    if (Read7zMembers(archive, Regex("BM.*"), write) > 0) return true;
    LogLine(kLogEvent, "BINL Err: ABORT, Couldn't create %s", "BM components");
    return false;
}

const std::vector<std::string>& HeldProgramPaths() {
    // pxechn.c32 is held where the BIOS chain loader stands; the EFI classes
    // have none (syslinux.efi cannot start another EFI program).
    static const std::vector<std::string> paths = {
        "BM/PXEQUILO/BIOS/pxequilo.0",    "BM/PXEQUILO/BIOS/vesamenu.c32",  "BM/PXEQUILO/BIOS/pxechn.c32",
        "BM/PXEQUILO/BIOS/memdisk",       "BM/PXEQUILO/BIOS/mboot.c32",     "BM/PXEQUILO/BIOS/chain.c32",
        "BM/PXEQUILO/EFI32/pxequilo.efi", "BM/PXEQUILO/EFI32/vesamenu.c32", "BM/PXEQUILO/EFI64/pxequilo.efi",
        "BM/PXEQUILO/EFI64/vesamenu.c32",
    };
    return paths;
}

bool HeldFiles::Take(const std::string& root) {
    for (const std::string& path : HeldProgramPaths()) {
        UniqueFd fd = OpenRegularBeneath(root, path, O_RDONLY);
        if (!fd) {
            LogLine(kLogEvent, "BINL Err: ABORT, Couldn't access %s", ShownPath(root, path).c_str());
            return false;
        }
        files_.push_back(std::move(fd));
    }
    return true;
}

void WarnUnavailableBootManagers(const std::string& root) {
    for (BootClass uefiClass : {BootClass::kEfi32, BootClass::kEfi64}) {
        const std::string path = BootManagerPath(uefiClass);
        if (!Exists(root, path)) LogLine(kLogEvent, "BINL Warn: Unavailable Boot Manager %s", ShownPath(root, path).c_str());
    }
}

}  // namespace quilo::binl
