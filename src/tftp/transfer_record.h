#pragma once
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/unique_fd.h"
#include "tftp/md5.h"
#include "tftp/tftp_protocol.h"

namespace quilo::tftp {

// The nine statistics words that travel to the console as they are.
enum StatisticsWord : int {
    kStatRecordsBefore = 0,  // records in the list, less one, at the start
    kStatBytes = 1,
    kStatRecoveries = 2,
    kStatFileSize = 3,
    kStatStartLow = 4,
    kStatStartHigh = 5,
    kStatStartLowCopy = 6,
    kStatStartHighCopy = 7,
    kStatState = 8,
};
inline constexpr int kStatisticsWords = 9;

enum TransferState : uint32_t { kStateRunning = 0, kStateSucceeded = 1, kStateCancelled = 2, kStateFailed = 3 };

// Each word is written by one thread and read by others whole.
struct TransferStatistics {
    std::atomic<uint32_t> words[kStatisticsWords] = {};
    void Add(StatisticsWord word, uint32_t amount) { words[word].fetch_add(amount, std::memory_order_relaxed); }
    void Set(StatisticsWord word, uint32_t value) { words[word].store(value, std::memory_order_relaxed); }
    uint32_t Get(StatisticsWord word) const { return words[word].load(std::memory_order_relaxed); }
};

// One transfer: the request, its socket and file, what was negotiated, the
// engine's window state and the statistics. Owned jointly by the listener's
// list and the loop serving it, so a transfer that outlives its record's place
// in the list still holds valid memory.
struct TransferRecord {
    // The settings this transfer runs under, taken once when it starts, so a
    // console replacing them meanwhile changes only the transfers after it.
    std::shared_ptr<const SettingsImage> settings = CurrentSettings();

    // Request as received and its sender.
    std::array<uint8_t, kMaxRequest> request{};
    size_t requestLength = 0;
    sockaddr_in peer{};

    // Decoded request.
    uint16_t opcode = 0;
    std::string requestedName;  // as the client sent it
    std::string finalPath;      // the file opened below the root

    // The transfer socket is closed only under its mutex, so that the console's
    // cancel and the service stop, which send ERROR 99 on it from other
    // threads, never write to a descriptor that has been reused.
    UniqueFd socket;
    std::mutex socketMutex;
    UniqueFd file;

    uint32_t blockSize = kDefaultBlockSize;
    int timeoutSeconds = 3;
    uint32_t windowMinusOne = 0;
    bool windowed = false;
    int portOption = 0;  // the server's TFTP port when "udpport" was accepted
    uint64_t fileSize = 0;
    std::vector<uint8_t> oack;

    uint32_t windowStart = 0;
    uint32_t nextBlock = 1;
    uint32_t lastBlock = 0;

    bool md5Enabled = false;
    Md5 md5;

    // Scheduler fields.
    std::atomic<bool> busy{false};
    bool permanent = false;
    std::atomic<int> threadId{0};  // the loop thread serving the transfer
    uint32_t transferNumber = 0;
    TransferStatistics stats;

    // Set when the transfer must stop (console cancel, service stop); the
    // socket's receiving side is shut down with it, which wakes the loop.
    std::atomic<bool> abortRequested{false};

    uint32_t WindowSize() const { return windowMinusOne + 1; }
};

using TransferRecordPtr = std::shared_ptr<TransferRecord>;

// Sends ERROR with its standard message on the record's socket; does nothing
// without one. 0 on success, -1 on failure. Safe from any thread.
int SendTftpError(TransferRecord& record, int code);

// Closes the record's socket (under its mutex) and file.
void CloseTransfer(TransferRecord& record);

// Asks the transfer to stop: its loop ends it at its next wake-up, which the
// shut-down socket brings at once.
void RequestAbort(TransferRecord& record);

}  // namespace quilo::tftp
