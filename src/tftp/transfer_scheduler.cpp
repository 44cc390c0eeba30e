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
#include "tftp/file_receiver.h"
#include "tftp/file_sender.h"
#include "tftp/transfer_summary.h"

namespace quilo::tftp {
namespace {

constexpr int kDefaultListenerWaitMs = 2000;
constexpr int kStopGraceMs = 100;
constexpr int kDuplicatePauseMs = 250;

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
    record.settings = CurrentSettings();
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

// Removes every record whose worker has ended.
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
    for (auto& record : finished) {
        record->worker.reset();
        LogLine(kLogThread, "TFTP Inf: thread %d has exited", record->threadId.load());
    }
}

// Sends ERROR 99 to every running transfer, then gives each worker a moment
// to end. A worker that has not ended is left to finish its current step (its
// socket is shut down, so it cannot wait again) and closes its file and socket
// itself as it leaves; the record stays alive with it, so nothing is freed
// under it, and it holds no lock of the list.
void StopAllTransfers() {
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
    for (auto& record : records) {
        const bool ended = !record->worker || record->worker->WaitFor(kStopGraceMs);
        TraceLine("TFTP Inf: End of thread %d\n", record->threadId.load());
        if (!ended) RequestAbort(*record);
        record->worker.reset();
    }
}

bool StartWorker(const TransferRecordPtr& record) {
    record->busy = true;
    record->worker = ServiceThread::Start([record] { TftpWorkerThread(record); });
    if (!record->worker) {
        record->busy = false;
        return false;
    }
    record->threadId.wait(0);
    LogLine(kLogThread, "TFTP Inf: thread %d started", record->threadId.load());
    return true;
}

void RunTransfer(TransferRecord& record) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        LogLine(kLogError, "TFTP Err: socket returns %d: <%s>", errno, LastErrorText());
        return;
    }
    {
        std::lock_guard lock(record.socketMutex);
        record.socket = std::move(sock);
    }
    const int fd = record.socket.get();
    if (BindTransferPort(fd, record.settings->TFTP_LowestUDPPort, record.settings->TFTP_HighestUDPPort) != 0) {
        LogLine(kLogError, "TFTP Err: bind returns %d: <%s>", errno, LastErrorText());
        return;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&record.peer), sizeof record.peer) != 0) {
        LogLine(kLogError, "TFTP Err: connect returns %d: <%s>", errno, LastErrorText());
        record.abortEvent.Wait(10000);
        return;
    }
    const DecodeResult decoded = DecodeRequest(record);
    if (decoded == kRefused) return;
    record.stats.Set(kStatState, kStateRunning);
    record.stats.Set(kStatFileSize, static_cast<uint32_t>(record.fileSize));
    PostTransferStart(record);
    bool ok = false;
    switch (decoded) {
        case kReadWithOack: ok = SendOptionAck(record) && SendFile(record); break;
        case kWriteWithOack: ok = SendOptionAck(record) && ReceiveFile(record, true); break;
        case kReadPlain: ok = SendFile(record); break;
        case kWritePlain: ok = ReceiveFile(record, false); break;
        case kRefused: break;
    }
    TraceLine("TFTP Inf: return from thread\n");
    // A transfer the console cancelled keeps that outcome.
    if (record.stats.Get(kStatState) != kStateCancelled) record.stats.Set(kStatState, ok ? kStateSucceeded : kStateFailed);
    if (ServiceRunning(kTftp)) PostTransferEnd(record);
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

void TftpWorkerThread(const TransferRecordPtr& recordPtr) {
    TransferRecord& record = *recordPtr;
    const int tid = static_cast<int>(::gettid());
    record.threadId = tid;
    record.threadId.notify_all();
    if (ServiceRunning(kTftp)) {
        RunTransfer(record);
        CloseTransfer(record);
    }
    TraceLine("TFTP Inf: worker thread leaving %d\n", tid);
    record.busy = false;
    if (ServiceRunning(kTftp))
        if (auto stop = ServiceStopEvent(kTftp)) stop->Set();
}

void AcceptRequest(int listeningSocket) {
    size_t count;
    {
        std::lock_guard lock(g_listMutex);
        count = g_transfers.size();
    }
    if (count >= kMaxTransferRecords) {
        uint8_t discard[kMaxRequest];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (::recvfrom(listeningSocket, discard, sizeof discard, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                       &length) >= 0)
            LogLine(kLogEvent, "TFTP Err: max # of threads reached, connection from %s dropped", Dotted(from).c_str());
        return;
    }
    auto record = std::make_shared<TransferRecord>();
    InitialiseRecord(*record, count);
    {
        std::lock_guard lock(g_listMutex);
        g_transfers.push_back(record);
    }
    LogLine(kLogThread, "TFTP Inf: Transfert #%d", static_cast<int>(record->stats.Get(kStatRecordsBefore)));
    socklen_t length = sizeof record->peer;
    ssize_t n = ::recvfrom(listeningSocket, record->request.data(), record->request.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&record->peer), &length);
    if (n < 0) {
        const int error = errno;
        LogLine(kLogError, "TFTP Err: RecvFrom returns %d: <%s>", error, ErrorText(error).c_str());
        Unlink(record);
        return;
    }
    record->requestLength = static_cast<size_t>(n);
    const time_t now = ::time(nullptr);
    if (g_lastRequest.Matches(*record, now)) {
        LogLine(kLogEvent, "TFTP Warn: received duplicated request from %s:%d", Dotted(record->peer).c_str(),
                ntohs(record->peer.sin_port));
        SleepMs(kDuplicatePauseMs);
    } else {
        g_lastRequest.Remember(*record, now);
    }
    if (!StartWorker(record)) Unlink(record);
}

// The console command that leads here has already logged "must be killed".
void CancelTransfer(uint32_t transferNumber) {
    TransferRecordPtr target;
    {
        std::lock_guard lock(g_listMutex);
        for (auto& record : g_transfers)
            if (record->transferNumber == transferNumber && record->busy) target = record;
    }
    if (!target) return;
    SendTftpError(*target, kErrCancelled);
    target->stats.Set(kStatState, kStateCancelled);
    // The client has been told the transfer is over: the worker stops sending
    // rather than retransmitting into the void until its retries run out.
    RequestAbort(*target);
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
                AcceptRequest(fd);
                // Under a stream of requests the readable socket always wins
                // the wait; ended workers are reaped here all the same.
                if (stop->Consume()) ReapFinished();
            } else if (ready == kWaitTimeout) {
                PostTransferStatistics();
            } else {
                ReapFinished();
            }
        }
    }
    StopAllTransfers();
    TraceLine("Thread Inf: TFTP thread ends here\n");
}

}  // namespace quilo::tftp
