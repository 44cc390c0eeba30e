#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/unique_fd.h"

namespace quilo {

// Record indexes of the service table; the index is a thread's identity.
enum ServiceIndex : int {
    kConsole = 0,
    kRegistry = 1,
    kScheduler = 2,
    kDhcp = 3,
    kPdhcp = 4,
    kBinl = 5,
    kTftp = 6,
    kFtp = 7,
    kHttp = 8,
    kSntp = 9,
    kDns = 10,
    kSyslog = 11,
    kNfs = 12,
};
inline constexpr int kServiceCount = 13;

// ServiceMask bits (setting QUILO_Services).
enum ServiceBit : uint32_t {
    kMaskTftp = 0x1,
    kMaskTftpClient = 0x2,
    kMaskDhcp = 0x4,
    kMaskSyslog = 0x8,
    kMaskSntp = 0x10,
    kMaskDns = 0x20,
    kMaskFtp = 0x40,
    kMaskHttp = 0x80,
    kMaskPdhcp = 0x100,
    kMaskBinl = 0x200,
    kMaskNfs = 0x400,
    kMaskCoreRecords = 0x7000,
};

using ThreadEntry = void (*)();

inline constexpr int kSocketNone = 0;
inline constexpr int kSocketDatagram = 2;

// Where a record's configured port comes from.
enum class PortSource { Fixed, TftpPort };
// Which local-address setting a record's socket binds.
enum class LocalAddressSetting { None, Dhcp, Tftp, Sntp, Dns, Syslog };

struct ServiceRecord {
    const char* name;
    uint32_t maskBit;
    bool manualResetStopEvent;
    int stackSize;
    int socketKind;
    const char* serviceName;
    PortSource portSource;
    uint16_t fixedPort;
    uint16_t defaultPort;
    LocalAddressSetting localAddress;
    bool hasStopEvent;
};

extern const ServiceRecord ServiceTable[kServiceCount];

// Thread entries are bound at start by the program (each subsystem brings its
// own); a record without one runs a placeholder that waits for its stop.
void SetServiceEntry(int index, ThreadEntry entry);
ThreadEntry ServiceEntry(int index);

// Run-time state of one record. The stop event and socket are shared with the
// service's own thread, so a thread that outlives the stop wait never touches a
// released handle.
struct ServiceState {
    std::atomic<uint32_t> running{0};
    std::shared_ptr<Event> stopEvent;
    std::shared_ptr<UniqueFd> socket;
};

// Running flag of a record, read by the service's own thread.
bool ServiceRunning(int index);
void SetServiceRunning(int index, bool running);
// The record's stop event and socket (none when not created).
std::shared_ptr<Event> ServiceStopEvent(int index);
std::shared_ptr<UniqueFd> ServiceSocket(int index);
// True once the console record's stop event has been created and then released.
bool ConsoleReleased();

// The configured port and local-address text of a record, as read now.
int ConfiguredPort(int index);
std::string LocalAddressText(int index);

bool StartService(int index);
// Binds the sockets of every enabled record now, ahead of StartServices,
// which then uses them; for a start that gives up root in between.
void PrebindServiceSockets();
// The enabled records, in their start order.
std::vector<int> EnabledServiceOrder(uint32_t mask);
void StartServices(bool restart);
void StopServices(bool suspend);
// Sets the record's stop event, or sends its datagram socket a wake-up
// (defined beside the socket binding, in service_socket.cpp).
bool WakeService(int index);
void ReleaseService(int index);
void SleepWhileConsoleRuns(int milliseconds);

// OR of the mask bits of every running record.
uint32_t RunningServicesReport();

// Waits until every service thread started so far has ended, at most the given
// time; used by tests and the final shutdown.
bool WaitForServiceThread(int index, int timeoutMs);

// The placeholder entry: waits for its stop or wake-up, then traces the
// record's closing line.
void PlaceholderServiceThread(int index);

// Closing trace line of each record.
const char* ClosingLine(int index);

}  // namespace quilo
