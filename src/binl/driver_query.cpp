/*
 * Answers network-card queries arriving as BINL datagrams. DispatchBinlDatagram checks the
 * signature and copies the datagram, its sender, the current RIS asset table and the proxyDHCP
 * socket into a request for a detached worker thread. The worker decodes vendor, device and source
 * path, picks the asset whose client path matches, looks the pair up in that asset's driver
 * database, makes sure the driver file sits in the head's I386 directory, and sends a positive or
 * negative NCR to the sender. A mutex-guarded counter caps the workers at kMaxQueryWorkers and
 * lets shutdown wait until all have left.
 */
#include "binl/driver_query.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "archive/cabinet.h"
#include "binl/driver_database.h"
#include "binl/ris_assets.h"
#include "binl/root_files.h"
#include "binl/windows_names.h"
#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/service_table.h"
#include "platform/confined_open.h"
#include "platform/event.h"

namespace quilo::binl {
namespace {

// Status word placed at offset 8 of the negative answer.
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
// The hardware id string starts here because the nine 32-bit header fields written by
// BuildPositiveNcr fill offsets 0 to 35.
constexpr size_t kHardwareIdOffset = 36;
// Zero-separated name/type/value triples, ending with an empty string.
constexpr char kParameters[] =
    "Description\0002\0Ris NIC Card\0Characteristics\0001\000132\0BusType\0001\0005\0";
// The 62 bytes include the literal's implicit terminator, which together with the explicit zero
// after "5" forms the empty string that ends the triples.
static_assert(sizeof kParameters == 62, "the parameter block is 62 bytes");
// Cut of network text in log lines (a log line holds 511 characters).
constexpr size_t kLogTextLimit = 260;
// Matches the 499 text bytes that BuildBinlConsoleRecord keeps in its 500-byte text field, leaving
// room for the zero.
constexpr size_t kConsoleTextLimit = 499;
// Drivers are small; anything larger is no driver.
constexpr size_t kMaxDriverSize = 32u << 20;
// A cabinet is read whole into memory, so this caps that read, while each member taken from it is
// still capped at kMaxDriverSize.
constexpr size_t kMaxCabinetSize = 512u << 20;

// g_workers counts live query workers and is only touched under g_workersLock; g_workersDone is
// notified when it drops to zero.
std::mutex g_workersLock;
std::condition_variable g_workersDone;
int g_workers = 0;

// Little-endian; a byte past the end reads as zero, so a short datagram decodes to zeros instead
// of reading out of bounds, e.g. bytes 34 12 give 0x1234.
uint16_t ReadU16(std::span<const uint8_t> bytes, size_t at) {
    const uint16_t low = at < bytes.size() ? bytes[at] : 0;
    const uint16_t high = at + 1 < bytes.size() ? bytes[at + 1] : 0;
    return static_cast<uint16_t>(low | high << 8);
}

// Little-endian store; the caller must already have sized `out` to at least at + 4 bytes.
void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Each byte becomes one UTF-16LE code unit with a zero high byte, followed by a two-byte
// terminator: "AB" gives 41 00 42 00 00 00.
void AppendUtf16(std::vector<uint8_t>& out, std::string_view text) {
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
}

// Four upper-case hex digits, zero-padded: 0x00AB gives "00AB".
std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

std::string AddressText(const sockaddr_in& sender) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof text);
    return text;
}

// Nothing goes out unless the console is verified; the record builder cuts every field to fit.
void SendRecord(const std::string& address, const char* tag, const std::string& text) {
    if (!ConsoleVerified()) return;
    const auto record = BuildBinlConsoleRecord(address, tag, text);
    SendToConsole(kMsgBinlRecord, record.data(), record.size(), false);
}

// Polled between the long steps so that a stopping service abandons the query rather than
// finishing it.
bool StillRunning() { return ServiceRunning(kBinl); }

// A regular file below the root, its name found without regard to case.
std::optional<std::string> FindFile(const std::string& root, const std::string& relative) {
    auto found = FindWindowsName(root, relative);
    if (!found) return std::nullopt;
    auto info = StatEntry(root, *found);
    if (!info || !S_ISREG(info->st_mode)) return std::nullopt;
    return found;
}

// Writes the driver under a name of this thread's own and renames it into
// place: two workers placing the same driver never mix their bytes.
bool PlaceFile(const std::string& root, const std::string& relative, const std::string& content) {
    // The part name holds the process id and a counter shared by all threads, so concurrent
    // placements never collide, and O_EXCL refuses any existing file of that name.
    std::string leaf;
    UniqueFd dir = OpenParentBeneath(root, relative, leaf);
    if (!dir) return false;
    static std::atomic<unsigned> serial{0};
    const std::string part = "." + leaf + "." + std::to_string(::getpid()) + "-" + std::to_string(++serial) +
                             ".quilo-part";
    UniqueFd fd(::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return false;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The file is closed before the rename so the name only ever points to a complete, closed
    // file; a short write or a failed rename removes the part file instead.
    fd.reset();
    if (done != content.size() || ::renameat(dir.get(), part.c_str(), dir.get(), leaf.c_str()) != 0) {
        ::unlinkat(dir.get(), part.c_str(), 0);
        return false;
    }
    return true;
}

// A byte view of the string's storage, valid only while the string lives and is unchanged.
std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Step 4: the driver must be in the head's I386 directory, where the 32-bit
// loader reads it. Taken from the extra driver folder, a packed copy beside
// it, or the service-pack and driver cabinets, in this order.
bool EnsureDriver(const std::string& root, const std::string& head, const std::string& driver) {
    // Fast path without the lock, taken once the driver has been placed.
    if (FindFile(root, head + "/I386/" + driver)) return true;
    // One placement at a time: a distribution's driver.cab is tens of
    // megabytes in memory, and many clients booting together ask for the
    // same driver, which the first one places for all.
    static std::mutex placing;
    std::lock_guard lock(placing);
    // Checked again under the lock, because another worker may have placed the driver while this
    // one waited.
    if (FindFile(root, head + "/I386/" + driver)) return true;
    // The directory's real on-disk spelling, so the target path is built with the existing case.
    const auto directory = FindWindowsName(root, head + "/I386");
    if (!directory) return false;
    const std::string& i386Relative = *directory;
    const std::string target = i386Relative + "/" + driver;

    if (auto loose = FindFile(root, head + "/$OEM$/$1/Drivers/NIC/" + driver))
        if (auto content = ReadFile(root, *loose, kMaxDriverSize)) return PlaceFile(root, target, *content);
    if (!StillRunning()) return false;
    // The packed copy's name ends in '_' instead of its last character, e.g. "e100b.sys" becomes
    // "e100b.sy_"; AnswerQuery only calls here with a plain name of at least one byte, so back()
    // has a character to replace.
    std::string packedName = driver;
    packedName.back() = '_';
    if (auto packed = FindFile(root, i386Relative + "/" + packedName))
        if (auto cabinet = ReadFile(root, *packed, kMaxDriverSize))
            if (auto content = ExpandCabinet(Bytes(*cabinet), kMaxDriverSize)) return PlaceFile(root, target, *content);
    // The first cabinet that holds the driver wins, so a newer service pack is preferred over the
    // base driver.cab.
    for (const char* cabinetName : {"sp3.cab", "sp2.cab", "sp1.cab", "driver.cab"}) {
        if (!StillRunning()) return false;
        auto path = FindFile(root, i386Relative + "/" + cabinetName);
        if (!path) continue;
        auto cabinet = ReadFile(root, *path, kMaxCabinetSize);
        if (!cabinet) continue;
        if (auto content = ExtractCabinetMember(Bytes(*cabinet), driver, kMaxDriverSize))
            return PlaceFile(root, target, *content);
    }
    return false;
}

// The first asset whose client path equals the query's source path over compareCount bytes; a
// count of 0 matches the first asset in the table.
const RisAsset* FindAsset(const RisAssetTable& table, const NetCardQuery& query) {
    for (const RisAsset& asset : table.assets)
        // Both strings end in a zero byte: the compare stops at the first end.
        if (std::strncmp(asset.clientPath.c_str(), query.sourcePath.c_str(), query.compareCount) == 0) return &asset;
    return nullptr;
}

// Owns its copy of the datagram, so the receive buffer can be reused once dispatch returns, and
// holds a share of the asset table taken at dispatch for the whole answer.
struct QueryRequest {
    std::vector<uint8_t> datagram;
    sockaddr_in sender{};
    std::shared_ptr<const RisAssetTable> table;
    std::shared_ptr<UniqueFd> socket;  // the proxyDHCP socket, held for the worker's life
};

// With no socket the call gets -1 and fails; success means every byte went out, and `error`
// carries errno only when sendto returned negative.
bool Send(const QueryRequest& request, const std::vector<uint8_t>& answer, int& error) {
    const ssize_t sent = ::sendto(request.socket ? request.socket->get() : -1, answer.data(), answer.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&request.sender), sizeof request.sender);
    error = sent < 0 ? errno : 0;
    return sent == static_cast<ssize_t>(answer.size());
}

void AnswerQuery(const QueryRequest& request) {
    const NetCardQuery query = DecodeNetCardQuery(request.datagram);
    const std::string address = AddressText(request.sender);
    const std::string ven = Hex4(query.vendor), dev = Hex4(query.device);
    // Path cut and cleaned once for all log lines of this query.
    const std::string source = ShownText(query.sourcePath, kLogTextLimit);
    SendRecord(address, "NCQ", ShownText("VEN=" + ven + " DEV=" + dev + " OriSrc=" + query.sourcePath,
                                         kConsoleTextLimit));

    std::optional<DriverRecord> record;
    const RisAsset* asset = request.table ? FindAsset(*request.table, query) : nullptr;
    if (!asset) {
        LogLine(kLogEvent, "BINL Err: Matching WIA_RIS data not found, VEN=%04X DEV=%04X OriSrc=%s", query.vendor,
                query.device, source.c_str());
    } else {
        record = FindDriverRecord(asset->database, query.vendor, query.device, StillRunning);
        // A database on disk is not trusted to hold the plain names the build writes.
        if (record && !IsPlainDriverName(record->driver)) record.reset();
    }
    // A record is kept only if its driver file can be placed; otherwise it is dropped and the
    // client gets the negative answer.
    if (record && StillRunning()) {
        const std::string root = request.table->root;
        const std::string head = NormalizeRelative(asset->rootPath);
        if (!EnsureDriver(root, head, record->driver)) {
            LogLine(kLogEvent, "BINL Err: Finding Driver: %s from WIA_RIS: %s", record->driver.c_str(),
                    ShownPath(root, head).c_str());
            record.reset();
        }
    }
    // Once the service stops, no answer is sent at all.
    if (!StillRunning()) return;
    int error = 0;
    if (record) {
        if (Send(request, BuildPositiveNcr(query.vendor, query.device, record->driver, record->service), error)) {
            LogLine(kLogEvent, "BINL Inf: Net driver found, VEN=%04X DEV=%04X SvcBinary=%s SvcName=%s OriSrc=%s",
                    query.vendor, query.device, record->driver.c_str(), record->service.c_str(), source.c_str());
            SendRecord(address, "NCR OK",
                       "VEN=" + ven + " DEV=" + dev + " SvcBinary=" + record->driver + " SvcName=" + record->service);
        } else {
            LogLine(kLogEvent, "BINL Err: %d, Sending NCR OK, VEN:%04X DEV=%04X SvcBinary=%s SvcName=%s OriSrc=%s",
                    error, query.vendor, query.device, record->driver.c_str(), record->service.c_str(),
                    source.c_str());
        }
        // The positive path ends here whether or not the send worked; a client never gets both
        // answers.
        return;
    }
    if (Send(request, BuildNegativeNcr(), error)) {
        LogLine(kLogEvent, "BINL Err: Net driver not found, VEN=%04X DEV=%04X OriSrc=%s", query.vendor, query.device,
                source.c_str());
        SendRecord(address, "NCR KO", "VEN=" + ven + " DEV=" + dev + " -Net driver not found-");
    } else {
        LogLine(kLogEvent, "BINL Err: %d, Sending NCR KO, VEN=%04X DEV=%04X OriSrc=%s", error, query.vendor,
                query.device, source.c_str());
    }
}

// Counts a worker in; false when kMaxQueryWorkers already run.
bool EnterWorker() {
    // Called before the thread is started, so the cap holds even while threads are being created.
    std::lock_guard lock(g_workersLock);
    if (g_workers >= kMaxQueryWorkers) return false;
    ++g_workers;
    return true;
}

void LeaveWorker() {
    std::lock_guard lock(g_workersLock);
    // Wakes WaitForQueryWorkers only when the last worker leaves.
    if (--g_workers == 0) g_workersDone.notify_all();
}

}  // namespace

// Vendor at 36, device at 38 and compare count at 52 (zero when the datagram is shorter); the
// source path starts at 54 and runs to its first zero byte or to the end, capped at kMaxDatagram,
// so a 60-byte datagram without a zero gives a 6-byte path.
NetCardQuery DecodeNetCardQuery(std::span<const uint8_t> datagram) {
    NetCardQuery query;
    query.vendor = ReadU16(datagram, 36);
    query.device = ReadU16(datagram, 38);
    query.compareCount = ReadU16(datagram, 52);
    if (datagram.size() > 54) {
        const auto* begin = reinterpret_cast<const char*>(datagram.data() + 54);
        const size_t room = std::min(datagram.size(), kMaxDatagram) - 54;
        query.sourcePath.assign(begin, strnlen(begin, room));
    }
    return query;
}

std::vector<uint8_t> BuildPositiveNcr(uint16_t vendor, uint16_t device, std::string_view driver,
                                      std::string_view service) {
    // The 36 header bytes are reserved first and filled last, once every offset and the total
    // length are known. For vendor 0x10EC, device 0x8139 the 21-character id takes 44 bytes, so
    // the driver name starts at 80.
    std::vector<uint8_t> out(kHardwareIdOffset, 0);
    AppendUtf16(out, "PCI\\VEN_" + Hex4(vendor) + "&DEV_" + Hex4(device));
    const size_t driverOffset = out.size();
    AppendUtf16(out, driver);
    const size_t serviceOffset = out.size();
    AppendUtf16(out, service);
    const size_t parametersOffset = out.size();
    // Copies all 62 bytes of the block, then two zero bytes end the answer; offset 28 records 62,
    // not counting those two.
    out.insert(out.end(), kParameters, kParameters + sizeof kParameters);
    out.push_back(0);
    out.push_back(0);
    PutU32(out, 0, kNcrSignature);
    PutU32(out, 4, static_cast<uint32_t>(out.size()));
    PutU32(out, 8, 0);
    PutU32(out, 12, 2);
    PutU32(out, 16, kHardwareIdOffset);
    PutU32(out, 20, static_cast<uint32_t>(driverOffset));
    PutU32(out, 24, static_cast<uint32_t>(serviceOffset));
    PutU32(out, 28, sizeof kParameters);
    PutU32(out, 32, static_cast<uint32_t>(parametersOffset));
    return out;
}

std::vector<uint8_t> BuildNegativeNcr() {
    // The negative answer is 12 bytes: signature, a length field of 4, and the status.
    std::vector<uint8_t> out(12, 0);
    PutU32(out, 0, kNcrSignature);
    PutU32(out, 4, 4);
    PutU32(out, 8, kStatusInvalidParameter);
    return out;
}

// Cuts to `limit` bytes, then turns control bytes and DEL into '.'; bytes from 0x80 up are kept.
std::string ShownText(std::string_view text, size_t limit) {
    std::string shown(text.substr(0, limit));
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '.';
    return shown;
}

std::array<uint8_t, kBinlRecordSize> BuildBinlConsoleRecord(std::string_view address, std::string_view tag,
                                                            std::string_view text) {
    // The record starts zeroed and each field is cut to one byte less than its size, so every
    // field keeps a terminating zero.
    std::array<uint8_t, kBinlRecordSize> record{};
    auto put = [&](size_t at, size_t size, std::string_view value) {
        const std::string shown = ShownText(value, size - 1);
        std::memcpy(record.data() + at, shown.data(), shown.size());
    };
    put(0, 16, address);
    put(16, 40, tag);
    put(56, 500, text);
    return record;
}

bool DispatchBinlDatagram(const uint8_t* data, size_t length, const sockaddr_in& sender) {
    // An empty datagram counts as handled; the pause slows a flood only while DHCP runs.
    if (length == 0) {
        LogLine(kLogRoutine, "BINL Err: Recv message length = 0 ");
        // Someone floods the port with empty datagrams: slow down with DHCP up.
        if (ServiceRunning(kDhcp)) SleepMs(500);
        return true;
    }
    // False for datagrams too short for a signature or carrying another one; true for all that
    // this function dealt with, answered or dropped.
    if (length < 4) return false;
    const uint32_t signature = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    if (signature == kNcrSignature) return true;  // an answer, ours echoed back perhaps
    if (signature != kNcqSignature) return false;
    // With the service down or the gate closed, a query is swallowed without an answer.
    if (!ServiceRunning(kBinl) || !DriverQueryGateOpen()) return true;
    auto request = std::make_unique<QueryRequest>();
    request->datagram.assign(data, data + std::min(length, kMaxDatagram));
    request->sender = sender;
    request->table = RisAssets();
    request->socket = ServiceSocket(kPdhcp);
    if (!EnterWorker()) {
        LogLine(kLogRoutine, "BINL Err: Too many driver queries at once, dropped one from %s",
                AddressText(sender).c_str());
        return true;
    }
    // If no thread can be started, the request is freed and the worker count taken by EnterWorker
    // is given back.
    try {
        std::thread([request = std::move(request)] {
            AnswerQuery(*request);
            LeaveWorker();
        }).detach();
    } catch (const std::system_error&) {
        LeaveWorker();
        LogLine(kLogRoutine, "BINL Err: Too many driver queries at once, dropped one from %s",
                AddressText(sender).c_str());
    }
    return true;
}

int RunningQueryWorkers() {
    std::lock_guard lock(g_workersLock);
    return g_workers;
}

// True once no worker runs, false when the timeout passes first.
bool WaitForQueryWorkers(int timeoutMs) {
    std::unique_lock lock(g_workersLock);
    return g_workersDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_workers == 0; });
}

}  // namespace quilo::binl
