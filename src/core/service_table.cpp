/*
 * Holds the fixed table of thirteen service records and their run state, and starts and stops
 * their threads. PrebindServiceSockets binds the enabled datagram ports early. StartService then
 * takes the prebound socket or binds one, creates the stop event, publishes both under
 * g_stateMutex, sets the running flag and launches the registered entry or a placeholder loop.
 * StopServices clears each running flag, wakes each thread, waits for all of them against one
 * deadline and releases their state. Console, Registry and Scheduler start only on a first start
 * and stop only on a full stop, with the console last.
 */
#include "core/service_socket.h"
#include "core/service_table.h"

#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "platform/service_thread.h"

namespace quilo {

using P = PortSource;
using L = LocalAddressSetting;

// Rows are reached through the record index constants. kClosingLines and the state arrays below
// use the same index, so a row added here needs an entry at the same position in each of them.
const ServiceRecord ServiceTable[kServiceCount] = {
    {"Console", 0x1000, false, 16384, kSocketNone, nullptr, P::Fixed, 0, 0, L::None, true},
    {"Registry", 0x2000, false, 1024, kSocketNone, nullptr, P::Fixed, 0, 0, L::None, true},
    {"Scheduler", 0x4000, false, 1024, kSocketNone, nullptr, P::Fixed, 0, 0, L::None, true},
    {"DHCP", 0x4, false, 8192, kSocketDatagram, "bootps", P::Fixed, 67, 67, L::Dhcp, false},
    {"PDHCP", 0x100, false, 8192, kSocketDatagram, "pdhcp", P::Fixed, 4011, 4011, L::Dhcp, false},
    {"BINL", 0x200, false, 8192, kSocketNone, nullptr, P::Fixed, 0, 0, L::None, true},
    {"TFTP", 0x1, false, 1024, kSocketDatagram, "tftp", P::TftpPort, 0, 69, L::Tftp, true},
    {"FTP", 0x40, false, 1024, kSocketNone, nullptr, P::Fixed, 0, 0, L::None, true},
    {"HTTP", 0x80, false, 1024, kSocketNone, nullptr, P::Fixed, 0, 0, L::None, true},
    {"SNTP", 0x10, false, 1024, kSocketDatagram, "ntp", P::Fixed, 123, 123, L::Sntp, false},
    {"DNS", 0x20, false, 1024, kSocketDatagram, "domain", P::Fixed, 53, 53, L::Dns, false},
    {"SYSLOG", 0x8, false, 1024, kSocketDatagram, "syslog", P::Fixed, 514, 514, L::Syslog, false},
    {"NFS", 0x400, false, 1024, kSocketNone, nullptr, P::Fixed, 0, 0, L::None, true},
};

namespace {

const char* const kClosingLines[kServiceCount] = {
    "Thread Inf: *** End of console thread\n",
    "Thread Inf: *** Registry thread ends here\n",
    "Thread Inf: *** IP Pooling thread ends here\n",
    "Thread Inf: DHCP thread ends here\n",
    "Thread Inf: PDHCP thread ends here\n",
    "Thread Inf: BINL thread ends here\n",
    "Thread Inf: TFTP thread ends here\n",
    "Thread Inf: FTP thread ends here\n",
    "Thread Inf: HTTP thread ends here\n",
    "Thread Inf: SNTP thread ends here\n",
    "Thread Inf: DNS thread ends here\n",
    "Thread Inf: SYSLOG thread ends here\n",
    "Thread Inf: NFS thread ends here\n",
};

// Set by RegisterServices and read by StartService when it launches a thread; a null entry runs
// PlaceholderServiceThread instead.
std::atomic<ThreadEntry> g_entries[kServiceCount];
ServiceState g_states[kServiceCount];
std::unique_ptr<ServiceThread> g_threads[kServiceCount];
std::mutex g_stateMutex;  // guards the handles of g_states and g_threads
std::atomic<bool> g_consoleEventCreated{false};
// Set when the console's stop event is released. LogLine drops every line while it is set, and the
// console's next start clears it.
std::atomic<bool> g_consoleReleased{false};

// Sockets bound ahead of their threads, so that the process can give up root
// between binding the fixed ports and starting the threads (which then
// inherit the capabilities it keeps). A record whose early bind failed has
// shown its message already and is not bound again at its start.
enum class Prebind { None, Bound, Failed };
// Each state is consumed once, because StartService resets it to None; a later restart therefore
// binds again.
Prebind g_prebindState[kServiceCount];
std::shared_ptr<UniqueFd> g_prebound[kServiceCount];

bool IsCoreRecord(int index) { return (ServiceTable[index].maskBit & kMaskCoreRecords) != 0; }

std::unique_ptr<ServiceThread> TakeThread(int index) {
    std::lock_guard lock(g_stateMutex);
    return std::move(g_threads[index]);
}

// Waits for a set of threads, at most the given time in all.
void WaitAll(std::unique_ptr<ServiceThread>* threads, int count, int totalMs) {
    const int64_t deadline = MonotonicMs() + totalMs;
    for (int i = 0; i < count; ++i)
        if (threads[i]) threads[i]->WaitUntil(deadline);
}

const char* LocalAddressField(const SettingsImage& settings, LocalAddressSetting setting) {
    switch (setting) {
        case L::Dhcp: return settings.DHCP_LocalIP;
        case L::Tftp: return settings.TFTP_LocalIP;
        case L::Sntp: return settings.SNTP_LocalIP;
        case L::Dns: return settings.DNS_LocalIP;
        case L::Syslog: return settings.SYS_LOGLocalIP;
        case L::None: break;
    }
    // Gives sixteen readable zero bytes, so the 16-byte copy in LocalAddressText stays in bounds
    // for records without the setting.
    static const char kNone[16] = {};
    return kNone;
}

}  // namespace

const char* ClosingLine(int index) { return kClosingLines[index]; }

void SetServiceEntry(int index, ThreadEntry entry) { g_entries[index] = entry; }
ThreadEntry ServiceEntry(int index) { return g_entries[index]; }

bool ServiceRunning(int index) { return g_states[index].running.load() != 0; }
void SetServiceRunning(int index, bool running) { g_states[index].running = running ? 1 : 0; }

std::shared_ptr<Event> ServiceStopEvent(int index) {
    std::lock_guard lock(g_stateMutex);
    return g_states[index].stopEvent;
}

std::shared_ptr<UniqueFd> ServiceSocket(int index) {
    std::lock_guard lock(g_stateMutex);
    return g_states[index].socket;
}

bool ConsoleReleased() { return g_consoleReleased.load(); }

int ConfiguredPort(int index) {
    const auto& record = ServiceTable[index];
    return record.portSource == P::TftpPort ? CurrentSettings()->TFTP_Port : record.fixedPort;
}

std::string LocalAddressText(int index) {
    const auto settings = CurrentSettings();
    char text[16];
    std::memcpy(text, LocalAddressField(*settings, ServiceTable[index].localAddress), sizeof text);
    // The field is copied whole and terminated here, so a field filled to 16 characters gives its
    // first 15.
    text[15] = '\0';
    return text;
}

void ReleaseService(int index) {
    std::unique_ptr<ServiceThread> thread;
    {
        std::lock_guard lock(g_stateMutex);
        auto& state = g_states[index];
        state.socket.reset();
        // Only a console that had a stop event counts as released.
        if (state.stopEvent && index == kConsole) g_consoleReleased = true;
        state.stopEvent.reset();
        // The handle leaves the lock in a local variable, so the join in its destructor runs after
        // g_stateMutex is released.
        thread = std::move(g_threads[index]);
    }
    // Destroying the handle joins an ended thread or lets a stuck one go.
}

bool StartService(int index) {
    const auto& record = ServiceTable[index];
    std::shared_ptr<UniqueFd> socket;
    {
        std::lock_guard lock(g_stateMutex);
        const Prebind state = std::exchange(g_prebindState[index], Prebind::None);
        // A failed early bind has already shown its message, so the record stays off without a
        // second one.
        if (state == Prebind::Failed) return false;
        if (state == Prebind::Bound) socket = std::move(g_prebound[index]);
    }
    if (record.socketKind == kSocketDatagram && !socket) {
        SetServiceRunning(index, false);
        UniqueFd bound = BindServiceSocket(record.serviceName, record.name, record.socketKind,
                                           ConfiguredPort(index), record.defaultPort, LocalAddressText(index));
        if (!bound) return false;
        // The socket is shared, so a thread that took it through ServiceSocket keeps it open after
        // ReleaseService drops the table's copy.
        socket = std::make_shared<UniqueFd>(std::move(bound));
    }
    std::shared_ptr<Event> stopEvent;
    if (record.hasStopEvent) {
        stopEvent = std::make_shared<Event>(record.manualResetStopEvent);
        if (stopEvent->fd() < 0) {
            // Nothing is published yet; the locally held socket closes when this returns.
            ReleaseService(index);
            return false;
        }
    }
    {
        std::lock_guard lock(g_stateMutex);
        g_states[index].socket = socket;
        g_states[index].stopEvent = stopEvent;
        if (index == kConsole && stopEvent) {
            g_consoleEventCreated = true;
            g_consoleReleased = false;
        }
    }
    // The Registry's settings queue exists before its thread runs.
    if (index == kRegistry) PrepareSettingsQueue();
    // The flag is set before the thread exists, so that its first look at the
    // flag cannot race the starter.
    SetServiceRunning(index, true);
    ThreadEntry entry = ServiceEntry(index);
    auto thread = ServiceThread::Start([entry, index] {
        if (entry) entry();
        else PlaceholderServiceThread(index);
    });
    if (!thread) {
        SetServiceRunning(index, false);
        // Drops the socket and stop event that were just published.
        ReleaseService(index);
        return false;
    }
    std::lock_guard lock(g_stateMutex);
    g_threads[index] = std::move(thread);
    return true;
}

namespace {

// TFTP and BINL serve files from the working directory: without one they stay
// off, and one error line (the first of them to be refused) names the setting
// and the path.
bool ServedRootReady(int index, bool& reported) {
    if (index != kTftp && index != kBinl) return true;
    if (!WorkingDirectory().empty()) return true;
    // The exchange logs only for the first refused record. With DHCP, BINL and TFTP enabled and no
    // working directory, BINL logs the line and TFTP is skipped without one.
    if (!std::exchange(reported, true))
        LogLine(kLogError,
                "TFTP Err: TFTP_RootDirectory \"%s\" is not an existing directory (nor is QUILO_DIR): the TFTP and "
                "BINL services do not start",
                RootFromSetting(CurrentSettings()->TFTP_RootDirectory).c_str());
    return false;
}

}  // namespace

// The enabled records in their start order (BINL only beside DHCP or proxyDHCP).
std::vector<int> EnabledServiceOrder(uint32_t mask) {
    struct Step {
        uint32_t bit;
        int index;
    };
    static constexpr Step kOrder[] = {{kMaskNfs, kNfs},   {kMaskDhcp, kDhcp}, {kMaskPdhcp, kPdhcp},
                                      {kMaskBinl, kBinl}, {kMaskTftp, kTftp}, {kMaskFtp, kFtp},
                                      {kMaskHttp, kHttp}, {kMaskSntp, kSntp}, {kMaskDns, kDns},
                                      {kMaskSyslog, kSyslog}};
    std::vector<int> order;
    for (const auto& step : kOrder) {
        if (!(mask & step.bit)) continue;
        // Example: a mask with only BINL and TFTP yields TFTP alone; with DHCP added, the order is
        // DHCP, BINL, TFTP.
        if (step.bit == kMaskBinl && !(mask & (kMaskDhcp | kMaskPdhcp))) continue;
        order.push_back(step.index);
    }
    return order;
}

void PrebindServiceSockets() {
    for (int index : EnabledServiceOrder(static_cast<uint32_t>(CurrentSettings()->QUILO_Services))) {
        const auto& record = ServiceTable[index];
        // A service without its root is not started; its port stays free.
        if (record.socketKind != kSocketDatagram || ((index == kTftp || index == kBinl) && WorkingDirectory().empty()))
            continue;
        UniqueFd bound = BindServiceSocket(record.serviceName, record.name, record.socketKind, ConfiguredPort(index),
                                           record.defaultPort, LocalAddressText(index));
        std::lock_guard lock(g_stateMutex);
        // A failed bind is recorded too, so StartService skips the record instead of reporting the
        // same error again.
        g_prebindState[index] = bound ? Prebind::Bound : Prebind::Failed;
        if (bound) g_prebound[index] = std::make_shared<UniqueFd>(std::move(bound));
    }
}

void StartServices(bool restart) {
    if (!restart) {
        // The core records start only on a first start; a restart keeps the ones already running.
        StartService(kConsole);
        SleepMs(200);
        StartService(kRegistry);
        StartService(kScheduler);
    }
    bool rootReported = false;
    for (int index : EnabledServiceOrder(static_cast<uint32_t>(CurrentSettings()->QUILO_Services))) {
        if (!ServedRootReady(index, rootReported)) continue;
        StartService(index);
    }
    SleepMs(200);
    // End of initialization is sent even when no enabled service started.
    SendToConsole(kMsgEndOfInit, nullptr, 0, false);
}

void StopServices(bool suspend) {
    static constexpr int kStopOrder[] = {kBinl, kTftp, kFtp, kHttp, kNfs, kPdhcp, kDhcp, kSntp, kDns, kSyslog};
    std::unique_ptr<ServiceThread> collected[kServiceCount];
    int count = 0;
    auto collect = [&](int index) {
        // Records already stopped are skipped. The flag is cleared before the wake so the woken
        // loop sees it and leaves.
        if (!ServiceRunning(index)) return;
        SetServiceRunning(index, false);
        WakeService(index);
        collected[count++] = TakeThread(index);
    };
    for (int index : kStopOrder) collect(index);
    if (!suspend) {
        collect(kScheduler);
        collect(kRegistry);
    }
    if (count > 0) {
        WaitAll(collected, count, 1000);
        // Every non-core record is released, whether collected or not, so the sockets of records
        // that were not running close as well.
        for (int i = 0; i < kServiceCount; ++i)
            if (!IsCoreRecord(i)) ReleaseService(i);
        // A suspend leaves Scheduler, Registry and the console running.
        if (suspend) {
            TraceLine("worker level 1 threads have returned\n");
            return;
        }
        ReleaseService(kScheduler);
        ReleaseService(kRegistry);
    } else if (suspend) {
        TraceLine("worker level 1 threads have returned\n");
        return;
    }
    // The console stops last and on its own, with its own 1000 ms wait. A full stop reaches this
    // point even when no other thread was running.
    SleepMs(100);
    if (ServiceRunning(kConsole)) {
        SetServiceRunning(kConsole, false);
        WakeService(kConsole);
        auto console = TakeThread(kConsole);
        if (console) console->WaitFor(1000);
        ReleaseService(kConsole);
    }
    TraceLine("all level 1 threads have returned\n");
}

uint32_t RunningServicesReport() {
    uint32_t report = 0;
    // Example: Console, Registry, Scheduler and TFTP running give 0x1000 | 0x2000 | 0x4000 | 0x1 =
    // 0x7001.
    for (int i = 0; i < kServiceCount; ++i)
        if (ServiceRunning(i)) report |= ServiceTable[i].maskBit;
    return report;
}

bool WaitForServiceThread(int index, int timeoutMs) {
    std::lock_guard lock(g_stateMutex);
    // A record with no thread handle counts as ended.
    return !g_threads[index] || g_threads[index]->WaitFor(timeoutMs);
}

void SleepWhileConsoleRuns(int milliseconds) {
    // Sleeps in 25 ms steps and ends early once the console stops: 100 ms is four steps, and less
    // than 25 ms sleeps not at all.
    for (int step = 0; step < milliseconds / 25 && ServiceRunning(kConsole); ++step) SleepMs(25);
}

void PlaceholderServiceThread(int index) {
    auto stopEvent = ServiceStopEvent(index);
    auto socket = ServiceSocket(index);
    while (ServiceRunning(index)) {
        Waitable items[2];
        int n = 0;
        if (stopEvent) items[n++] = Waitable::Of(*stopEvent);
        if (socket && socket->valid()) items[n++] = Waitable::Readable(socket->get());
        // Waits at most one second, so a cleared running flag is noticed within about a second
        // even without a wake.
        int ready = WaitForAny(std::span<const Waitable>(items, n), 1000);
        if (ready >= 0 && items[ready].fd >= 0) {
            char discard[2048];
            // Reads and drops one waiting datagram of up to 2048 bytes without blocking, so the
            // same datagram does not make the socket ready again.
            [[maybe_unused]] auto r = ::recv(socket->get(), discard, sizeof discard, MSG_DONTWAIT);
        }
    }
    TraceLine("%s", ClosingLine(index));
}

}  // namespace quilo
