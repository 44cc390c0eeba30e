#include "binl/preparation_cycle.h"

#include <unistd.h>

#include "binl/boot_manager.h"
#include "binl/boot_tree.h"
#include "binl/smb_probe.h"
#include "core/log.h"
#include "core/service_table.h"
#include "dhcp/config/boot_files.h"
#include "dhcp/server/dhcp_server_state.h"
#include "dhcp/config/dhcp_settings.h"
#include "platform/confined_open.h"
#include "platform/event.h"

namespace quilo::binl {
namespace {

// Raises the DHCP services' count of running cycles for its lifetime: while
// BINL rewrites boot files, DHCP answers nobody.
class CycleRunningMark {
public:
    CycleRunningMark() { ++BinlCyclesRunning(); }
    ~CycleRunningMark() { --BinlCyclesRunning(); }
    CycleRunningMark(const CycleRunningMark&) = delete;
    CycleRunningMark& operator=(const CycleRunningMark&) = delete;
};

// The head scan proper (preparing each head) comes later; until then a
// WIA_RIS head whose driver database was built counts as active, so that
// its database is loaded for driver queries.
HeadScanResult ScanClass(const std::string& root, const char* headClass, uint32_t&) {
    if (std::string_view(headClass) != "WIA_RIS") return {};
    const int active = CountActiveRisHeads(root);
    return {active, active > 0, false};
}

}  // namespace

PreparationCycle::PreparationCycle(CycleSettings settings, std::function<bool()> running)
    : settings_(std::move(settings)), running_(std::move(running)) {
    while (!settings_.root.empty() && settings_.root.size() > 1 && settings_.root.back() == '/')
        settings_.root.pop_back();
}

PreparationCycle::~PreparationCycle() { Release(0); }

bool PreparationCycle::CheckPreconditions() {
    bool ok = true;
    if (!(settings_.services & kMaskTftp)) {
        LogLine(kLogEvent, "BINL Err: ABORT, Quilo's TFTP service is Off");
        ok = false;
    }
    if (settings_.bootFileText != ComposeBootFileList(settings_.bootManagerMode)) {
        LogLine(kLogEvent, "BINL Err: ABORT, DHCP \"Boot File\" is not correct");
        ok = false;
    }
    if (settings_.computerName.empty()) {
        LogLine(kLogEvent, "BINL Err: ABORT, Couldn't get Quilo's computer name");
        ok = false;
    }
    // A variable that names no usable directory is as good as none.
    if (settings_.temporaryBase.empty() || ::access(settings_.temporaryBase.c_str(), W_OK | X_OK) != 0) {
        LogLine(kLogEvent, "BINL Err: ABORT, Couldn't get TEMP/TMP environment variable");
        ok = false;
    }
    return ok;
}

// Steps 3 to 5: the root, the BM directories and the F1 files, made even when
// a precondition failed so that the user finds the tree to fill.
bool PreparationCycle::MakeTree() {
    const std::string& root = settings_.root;
    if (root.empty() || !OpenRoot(root)) {
        LogLine(kLogEvent, "BINL Err: ABORT, Cannot access TFTP root %s", root.c_str());
        return false;
    }
    bool made = true;
    for (BootClass c : kBootClasses) made = made && MakePathWithFile(root, MenuDirectory(c));
    for (BootClass c : {BootClass::kEfi32, BootClass::kEfi64})
        made = made && MakePathWithFile(root, MicrosoftClassDirectory(c));
    if (!made) {
        LogLine(kLogEvent, "BINL Err: ABORT, Couldn't create BM directories");
        return false;
    }
    for (BootClass c : kBootClasses) {
        if (MakePathWithFile(root, MenuDirectory(c), "F1", F1FileBytes(), WriteMode::kCreateMissing)) continue;
        LogLine(kLogEvent, "BINL Err: ABORT, Couldn't create PXEQUILO F1 files");
        return false;
    }
    return true;
}

// Steps 7 to 17.
bool PreparationCycle::Prepare() {
    const std::string& root = settings_.root;
    CycleRunningMark cycleRunning;
    if (!scratch_.Create(settings_.temporaryBase)) {
        LogLine(kLogEvent, "BINL Err: ABORT, Couldn't get TEMP/TMP environment variable");
        return false;
    }
    SetTemporaryDirectory(scratch_.path());
    scratch_.DeleteScratchFiles();
    LogLine(kLogEvent, "BINL Inf: Preparation/Maintenance procedures \"Start\"\t**");

    bool menusStale = false;
    for (BootClass c : {BootClass::kEfi64, BootClass::kEfi32})
        if (MaintainBootManager(root, c, settings_.bootManagerMode)) menusStale = true;
    if (!running_()) return false;

    uint32_t stamp = 0;
    int activeRisHeads = 0;
    bool shareNeeded[3] = {};
    const char* const kClasses[] = {"WIA_RIS", "WIA_WDS", "NWA_PXE"};
    for (int c = 0; c < 3; ++c) {
        const HeadScanResult scan = ScanClass(root, kClasses[c], stamp);
        if (scan.changed) menusStale = true;
        shareNeeded[c] = scan.share;
        if (c == kShareWiaRis) activeRisHeads = scan.activeHeads;
    }
    if (!running_()) return false;

    stampWritten_ = true;
    if (CheckStamp(root, stamp)) menusStale = true;
    // Menus and BCD stores of each class come here once heads are prepared;
    // with none there is nothing to rebuild.
    (void)menusStale;
    if (!running_()) return false;

    if (!ExtractBootComponents(root, settings_.components, settings_.componentsManifest) || !held_.Take(root)) {
        LogLine(kLogEvent, "BINL Err: Extracting BM components");
        return false;
    }
    WarnUnavailableBootManagers(root);
    if (!running_()) return false;

    if (auto table = LoadRisAssetTable(root, activeRisHeads, settings_.computerName)) {
        PublishRisAssets(std::move(table));
        SetDriverQueryGate(true);
    }

    // Step 15: the shares the prepared installers read from; results are only logged.
    for (int c = 0; c < 3; ++c) {
        if (shareNeeded[c]) ProbeShare(c, ShareProbeTarget{.root = root});
    }

    scratch_.DeleteScratchFiles();
    SetTemporaryDirectory({});
    scratch_.Remove();
    LogLine(kLogEvent, "BINL Inf: Preparation/Maintenance procedures \"End\"\t\t**");
    MarkBootFiles();
    return true;
}

// Step 17: which boot files of both per-architecture tables exist, and their
// sizes in 512-byte blocks; DHCP keeps these marks for every table it
// publishes from now on.
void PreparationCycle::MarkBootFiles() {
    BootFileMarks marks;
    if (auto current = CurrentDhcpSettings()) {
        marks.bootFiles = current->bootFiles;
        marks.option67 = current->option67;
    } else {
        parseBootFileList(settings_.bootFileText, marks.bootFiles);
    }
    for (BootFileTable* table : {&marks.bootFiles, &marks.option67})
        for (BootFileSlot& slot : table->slots) slot.exists = slot.size = 0;
    MarkExistingBootFiles(settings_.root, marks.bootFiles, marks.option67);
    SetBootFileMarks(std::move(marks));
}

// A cycle that ends early after the stamp was written would leave a stamp
// that matches while the menus were never made; the next start would then
// keep stale menus for good.
void PreparationCycle::AbortAfterStamp() {
    if (stampWritten_) RemoveFile(settings_.root, kStampFile);
}

bool PreparationCycle::Run() {
    const bool preconditions = CheckPreconditions();
    if (!MakeTree() || !preconditions || !running_()) return false;
    if (Prepare()) return true;
    AbortAfterStamp();
    SetTemporaryDirectory({});
    scratch_.Remove();
    return false;
}

void PreparationCycle::Release(int waitMs) {
    if (DriverQueryGateOpen()) {
        SetDriverQueryGate(false);
        if (waitMs > 0) SleepMs(waitMs);
    }
    PublishRisAssets(nullptr);
    held_.Release();
}

}  // namespace quilo::binl
