#include "binl/binl_thread.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "archive/embedded_file.h"
#include "binl/driver_query.h"
#include "binl/preparation_cycle.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "dhcp/config/dhcp_settings.h"
#include "platform/event.h"
#include "platform/system_info.h"

namespace quilo::binl {
namespace {

std::atomic<int> g_startDelayMs{3000};
// Running driver queries finish within this time once the gate is closed.
constexpr int kQueryDrainMs = 100;

CycleSettings ReadCycleSettings() {
    CycleSettings settings;
    const auto image = CurrentSettings();
    // The root the TFTP service serves (TFTP_RootDirectory, or the directory
    // given on the command line).
    settings.root = WorkingDirectory();
    settings.services = static_cast<uint32_t>(image->QUILO_Services);
    auto dhcp = CurrentDhcpSettings();
    if (!dhcp) dhcp = std::make_shared<const DhcpSettings>(LoadDhcpSettings(CurrentDhcpLoadContext()));
    settings.bootFileText = dhcp->bootFileText;
    settings.bootManagerMode = dhcp->bootManagerMode;
    settings.computerName = NetBiosComputerName();
    settings.temporaryBase = TemporaryDirectoryFromEnvironment();
    settings.components = embedded::BootComponentsArchive();
    settings.componentsManifest = embedded::BootComponentsManifest();
    return settings;
}

// Pauses for timeoutMs (for good when negative) or until the service is
// stopped; true when it still runs.
bool PauseWhileRunning(Event* stop, int timeoutMs) {
    const int64_t deadline = timeoutMs < 0 ? INT64_MAX : MonotonicMs() + timeoutMs;
    while (ServiceRunning(kBinl)) {
        const int64_t left = deadline - MonotonicMs();
        if (left <= 0) return true;
        // The running flag is looked at again at least once a second.
        const int slice = static_cast<int>(std::min<int64_t>(left, 1000));
        if (stop) stop->Wait(slice);
        else SleepMs(std::min(slice, 100));
    }
    return false;
}

}  // namespace

void SetBinlStartDelay(int milliseconds) { g_startDelayMs = milliseconds; }

void BinlThread() {
    const std::shared_ptr<Event> stop = ServiceStopEvent(kBinl);
    if (PauseWhileRunning(stop.get(), g_startDelayMs.load())) {
        PreparationCycle cycle(ReadCycleSettings(), [] { return ServiceRunning(kBinl); });
        const bool prepared = cycle.Run();
        // Idle (or aborted): nothing more happens until the service stops.
        PauseWhileRunning(stop.get(), -1);
        if (prepared) cycle.Release(kQueryDrainMs);
        // Workers stop between their steps once the service stops; the
        // thread ends after the last of them.
        WaitForQueryWorkers(kQueryDrainMs * 10);
    }
    SetBootFileMarks(std::nullopt);
    TraceLine("Thread Inf: BINL thread ends here\n");
}

}  // namespace quilo::binl
