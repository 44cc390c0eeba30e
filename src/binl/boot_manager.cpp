#include "binl/boot_manager.h"

#include "core/log.h"
#include "platform/pe_resources.h"

namespace quilo::binl {
namespace {

// Boot managers are about 1.5 MB; anything far larger is not one.
constexpr size_t kMaxBootManagerSize = 64u << 20;

// Copies source over target (written beside, renamed), with the given
// permission bits.
bool CopyFile(const std::string& root, const std::string& source, const std::string& target, mode_t permissions) {
    auto content = ReadFile(root, source, kMaxBootManagerSize);
    return content && WriteFile(root, target, *content, WriteMode::kReplace, permissions) == WriteResult::kWritten;
}

constexpr mode_t kNormalFile = 0644;

}  // namespace

std::string MicrosoftClassDirectory(BootClass uefiClass) {
    return std::string("BM/MICROSOFT/") + BootClassName(uefiClass);
}
std::string BootManagerPath(BootClass uefiClass) { return MicrosoftClassDirectory(uefiClass) + "/bootmgfw.efi"; }

BootManagerInfo InspectBootManager(const std::string& root, const std::string& relative) {
    BootManagerInfo info;
    auto entry = StatEntry(root, relative);
    if (!entry || !S_ISREG(entry->st_mode)) return info;
    info.exists = true;
    info.readOnly = IsReadOnly(*entry);
    info.permissions = entry->st_mode & 07777;
    auto content = ReadFile(root, relative, kMaxBootManagerSize);
    if (!content) return info;
    auto image = PeImage::Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content->data()),
                                                         content->size()));
    if (!image) return info;
    info.intact = image->HasResource(std::u16string(u"MUI"), uint16_t{1});
    info.version = image->FileVersion();
    return info;
}

bool MaintainBootManager(const std::string& root, BootClass uefiClass, int bootManagerMode) {
    const std::string cur = BootManagerPath(uefiClass);
    const std::string org = cur + ".org";
    const std::string shownCur = ShownPath(root, cur);
    const std::string shownOrg = ShownPath(root, org);
    BootManagerInfo current = InspectBootManager(root, cur);
    BootManagerInfo original = InspectBootManager(root, org);

    if (original.exists) {
        // A newer release put in place by the user becomes the pristine copy;
        // so does an older one the user marked read-only on purpose.
        const bool newer = current.intact && current.version > original.version;
        const bool pinnedOlder = current.intact && current.version < original.version && current.readOnly;
        if (newer || pinnedOlder) {
            if (CopyFile(root, cur, org, kNormalFile) && MakeNormal(root, org)) {
                LogLine(kLogEvent, "BINL Warn: Updating %s", shownOrg.c_str());
                original = InspectBootManager(root, org);
            }
        }
    } else if (current.exists) {
        if (current.intact) {
            if (CopyFile(root, cur, org, kNormalFile) && MakeNormal(root, org)) {
                LogLine(kLogEvent, "BINL Warn: Recovering erased %s", shownOrg.c_str());
                original = InspectBootManager(root, org);
            }
        } else {
            // A restyled boot manager without its pristine copy cannot be
            // restyled again; it goes, and the next Windows head brings one.
            MakeNormal(root, cur);
            if (RemoveFile(root, cur)) {
                LogLine(kLogEvent, "BINL Warn: Original missing, deleting %s", shownCur.c_str());
                current = BootManagerInfo{};
            }
        }
    }

    if (bootManagerMode == 3 && original.exists && original.intact) {
        if (!current.exists) {
            if (CopyFile(root, org, cur, kNormalFile) && MakeNormal(root, cur))
                LogLine(kLogEvent, "BINL Inf: BM_mode=3, recreating missing %s", shownCur.c_str());
        } else if (!current.intact) {
            // The copy keeps the attributes the replaced file had.
            if (CopyFile(root, org, cur, current.permissions))
                LogLine(kLogEvent, "BINL Inf: BM_mode=3, updating %s", shownCur.c_str());
        }
        current = InspectBootManager(root, cur);
    }

    return bootManagerMode == 2 && current.exists && current.intact;
}

}  // namespace quilo::binl
