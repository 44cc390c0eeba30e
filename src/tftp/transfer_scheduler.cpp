#include "tftp/transfer_scheduler.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>

#include "core/console_channel.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "platform/system_info.h"
#include "tftp/console_events.h"
#include "tftp/request_decoder.h"
#include "tftp/pacing.h"
#include "tftp/transfer_loop.h"
#include "tftp/transfer_summary.h"

namespace quilo::tftp {
namespace {

constexpr int kDefaultListenerWaitMs = 2000;
constexpr int kDuplicatePauseMs = 250;
constexpr int kListenerReceiveBuffer = 4 << 20;
// Requests taken per wake-up at most, so that a flood cannot keep the
// listener from its other duties (reaping, statistics, the stop).
constexpr int kRequestsPerWake = 4096;

// The list is appended to and reaped by the listener alone; the mutex lets the
// console's cancel and the statistics walk it meanwhile.
std::mutex g_listMutex;
std::list<TransferRecordPtr> g_transfers;
std::atomic<uint32_t> g_transferCounter{0};

// The last accepted request, to recognise a client repeating itself.
struct DuplicateFilter {
    std::array<uint8_t, kMaxRequest> bytes{};
    size_t length = 0;
    sockaddr_in from{};
    time_t second = 0;
    bool valid = false;

    bool Matches(const TransferRecord& record, time_t now) const {
        return valid && length == record.requestLength &&
               std::memcmp(bytes.data(), record.request.data(), length) == 0 &&
               from.sin_addr.s_addr == record.peer.sin_addr.s_addr && from.sin_port == record.peer.sin_port &&
               second == now;
    }
    void Remember(const TransferRecord& record, time_t now) {
        bytes = record.request;
        length = record.requestLength;
        from = record.peer;
        second = now;
        valid = true;
    }
};
DuplicateFilter g_lastRequest;

std::string Dotted(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

void Unlink(const TransferRecordPtr& record) {
    std::lock_guard lock(g_listMutex);
    g_transfers.remove(record);
}

void InitialiseRecord(TransferRecord& record, size_t recordsBefore) {
    const SettingsImage& settings = *record.settings;
    record.timeoutSeconds = settings.TFTP_Timeout > 0 ? settings.TFTP_Timeout : 1;
    record.transferNumber = g_transferCounter.fetch_add(1);
    record.blockSize = kDefaultBlockSize;
    const uint64_t now = static_cast<uint64_t>(::time(nullptr));
    record.stats.Set(kStatRecordsBefore, static_cast<uint32_t>(recordsBefore));
    record.stats.Set(kStatStartLow, static_cast<uint32_t>(now));
    record.stats.Set(kStatStartHigh, static_cast<uint32_t>(now >> 32));
    record.stats.Set(kStatStartLowCopy, static_cast<uint32_t>(now));
    record.stats.Set(kStatStartHighCopy, static_cast<uint32_t>(now >> 32));
    record.stats.Set(kStatState, kStateRunning);
    record.md5Enabled = settings.TFTP_MD5File != 0;
}

// Removes every record whose transfer has ended.
void ReapFinished() {
    std::vector<TransferRecordPtr> finished;
    {
        std::lock_guard lock(g_listMutex);
        for (auto it = g_transfers.begin(); it != g_transfers.end();) {
            if ((*it)->busy || (*it)->permanent) {
                ++it;
                continue;
            }
            finished.push_back(std::move(*it));
            it = g_transfers.erase(it);
        }
    }
    for (auto& record : finished) LogLine(kLogThread, "TFTP Inf: thread %d has exited", record->threadId.load());
}

// Sends ERROR 99 to every running transfer and tells it to abort, then stops
// the loops, which close whatever is left.
void StopAllTransfers(TransferLoops& loops) {
    TraceLine("TFTP Inf: signalling worker threads\n");
    std::list<TransferRecordPtr> records;
    {
        std::lock_guard lock(g_listMutex);
        records.swap(g_transfers);
    }
    for (auto& record : records) {
        if (!record->busy) continue;
        SendTftpError(*record, kErrCancelled);
        RequestAbort(*record);
    }
    TraceLine("TFTP Inf: waiting for worker threads\n");
    loops.Stop();
    for (auto& record : records) TraceLine("TFTP Inf: End of thread %d\n", record->threadId.load());
}

// The port-69 socket must hold the requests of a whole room of machines
// switched on together: the default buffer holds some two hundred, and a
// request dropped there costs its client a second or more.
void EnlargeReceiveBuffer(int fd) {
    const int bytes = kListenerReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace

int BindTransferPort(int sock, int lowest, int highest) {
    int port = lowest;
    if (lowest != 69 && (lowest < 1024 || lowest > highest)) port = 0;
    for (;;) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return 0;
        if (errno == EADDRINUSE && port != 0 && port < highest && port < 65535) {
            ++port;
            continue;
        }
        return -1;
    }
}

bool AcceptRequest(int listeningSocket, TransferLoops& loops) {
    std::array<uint8_t, kMaxRequest> request;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(listeningSocket, request.data(), request.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return false;
        LogLine(kLogError, "TFTP Err: RecvFrom returns %d: <%s>", error, ErrorText(error).c_str());
        return false;
    }
    size_t count;
    {
        std::lock_guard lock(g_listMutex);
        count = g_transfers.size();
    }
    if (count >= kMaxTransferRecords) {
        LogLine(kLogEvent, "TFTP Err: max # of threads reached, connection from %s dropped", Dotted(from).c_str());
        return true;
    }
    auto record = std::make_shared<TransferRecord>();
    InitialiseRecord(*record, count);
    record->request = request;
    record->requestLength = static_cast<size_t>(n);
    record->peer = from;
    {
        std::lock_guard lock(g_listMutex);
        g_transfers.push_back(record);
    }
    LogLine(kLogThread, "TFTP Inf: Transfert #%d", static_cast<int>(record->stats.Get(kStatRecordsBefore)));
    // A client repeating its request within the second is served again, a
    // moment later, so that its first transfer gets ahead; the pause holds back
    // that one transfer, never the requests of the other clients.
    int64_t startAt = 0;
    const time_t now = ::time(nullptr);
    if (g_lastRequest.Matches(*record, now)) {
        LogLine(kLogEvent, "TFTP Warn: received duplicated request from %s:%d", Dotted(record->peer).c_str(),
                ntohs(record->peer.sin_port));
        startAt = MonotonicNs() + int64_t(kDuplicatePauseMs) * 1'000'000;
    } else {
        g_lastRequest.Remember(*record, now);
    }
    if (!loops.Add(record, startAt)) {
        Unlink(record);
        return true;
    }
    LogLine(kLogThread, "TFTP Inf: thread %d started", record->threadId.load());
    return true;
}

// The console command that leads here has already logged "must be killed".
bool CancelTransfer(uint32_t transferNumber) {
    TransferRecordPtr target;
    {
        std::lock_guard lock(g_listMutex);
        for (auto& record : g_transfers)
            if (record->transferNumber == transferNumber && record->busy) target = record;
    }
    if (!target) return false;
    SendTftpError(*target, kErrCancelled);
    target->stats.Set(kStatState, kStateCancelled);
    // The client has been told the transfer is over: the worker stops sending
    // rather than retransmitting into the void until its retries run out.
    RequestAbort(*target);
    return true;
}

void PostTransferStatistics() {
    std::vector<TransferRecordPtr> busy;
    {
        std::lock_guard lock(g_listMutex);
        for (auto& record : g_transfers)
            if (record->busy && busy.size() < kMaxStatisticsEntries) busy.push_back(record);
    }
    std::vector<const TransferRecord*> entries;
    for (auto& record : busy) entries.push_back(record.get());
    auto payload = StatisticsPayload(entries, static_cast<uint64_t>(::time(nullptr)));
    SendToConsole(kMsgTftpStatistics, payload.data(), payload.size(), true);
}

size_t TransferRecordCount() {
    std::lock_guard lock(g_listMutex);
    return g_transfers.size();
}

void TftpListenerThread() {
    auto listening = ServiceSocket(kTftp);
    auto stop = ServiceStopEvent(kTftp);
    if (listening && *listening && stop) {
        LogStartupWarnings();
        const int fd = listening->get();
        EnlargeReceiveBuffer(fd);
        TransferLoops loops(TransferLoopCount());
        while (ServiceRunning(kTftp)) {
            const int configuredWaitMs = CurrentSettings()->TftpListenerWaitMs;
            const int waitMs = configuredWaitMs > 0 ? configuredWaitMs : kDefaultListenerWaitMs;
            const int ready = WaitForAny({Waitable::Readable(fd), Waitable::Of(*stop)}, waitMs);
            if (!ServiceRunning(kTftp)) break;
            if (ready == kWaitFailed) {
                const int error = errno;
                TraceLine("TFTP Err: WaitForMultipleObjects error %d\n", error);
                LogLine(kLogEvent, "TFTP Err: WaitForMultipleObjects error %d", error);
                SleepMs(100);
            } else if (ready == 0) {
                // Every queued request is taken before the next wait, so that
                // none waits behind a wake-up per request.
                for (int taken = 0; taken < kRequestsPerWake && AcceptRequest(fd, loops); ++taken) {
                }
                // Under a stream of requests the readable socket always wins
                // the wait; ended transfers are reaped here all the same.
                if (stop->Consume()) ReapFinished();
            } else if (ready == kWaitTimeout) {
                PostTransferStatistics();
            } else {
                ReapFinished();
            }
        }
        StopAllTransfers(loops);
    }
    TraceLine("Thread Inf: TFTP thread ends here\n");
}

}  // namespace quilo::tftp
