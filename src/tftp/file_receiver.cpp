#include "tftp/file_receiver.h"

#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "tftp/request_decoder.h"
#include "tftp/file_sender.h"
#include "tftp/transfer_summary.h"
#include "tftp/transfer_wait.h"

namespace quilo::tftp {
namespace {

bool SendAck(TransferRecord& record, uint32_t block) {
    uint8_t ack[4];
    BuildAck(ack, block);
    return ::send(record.socket.get(), ack, sizeof ack, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ack);
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReceiveFile(TransferRecord& record, bool oackSent) {
    if (!oackSent && !SendAck(record, 0)) {
        FileError(record, kErrUndefined, "send");
        return false;
    }
    const uint32_t maxRetries = static_cast<uint32_t>(MaxRetransmit(*record.settings));
    uint32_t retries = 0;
    if (record.md5Enabled) record.md5.Reset();
    uint32_t& received = record.windowStart;  // W: blocks stored so far
    received = 0;
    bool storedAny = false;
    std::vector<uint8_t> in(kReceiveBuffer);
    for (;;) {
        WaitResult got = WaitForPacket(record, static_cast<int>(retries), in.data(), in.size());
        if (got.outcome == WaitOutcome::Aborted || got.outcome == WaitOutcome::Failed) return false;
        if (got.outcome == WaitOutcome::Timeout) {
            LogLine(kLogThread, "TFTP Err: timeout while waiting for data blk #%d", static_cast<int>(received + 1));
            ++retries;
            if (retries >= maxRetries) break;
            SendAck(record, received);
            continue;
        }
        if (got.length < 4) {
            LogLine(kLogEvent, "TFTP Err: rcvd packet too short");
            SendTftpError(record, kErrIllegalOperation);
            return false;
        }
        const uint16_t opcode = ReadU16(in.data());
        if (opcode == kError) {
            // An ERROR is never answered.
            std::string message(reinterpret_cast<const char*>(in.data() + 4),
                                strnlen(reinterpret_cast<const char*>(in.data() + 4), got.length - 4));
            LogLine(kLogEvent, "TFTP Err: Peer returns ERROR <%s> -> aborting transfer", message.c_str());
            return false;
        }
        if (opcode != kData) {
            LogLine(kLogEvent, "TFTP Err: Peer sent unexpected message %d", opcode);
            SendTftpError(record, kErrIllegalOperation);
            return false;
        }
        const uint16_t block = ReadU16(in.data() + 2);
        const uint8_t* data = in.data() + 4;
        const size_t length = got.length - 4;
        bool store = false;
        if (block == 0 && !storedAny) {
            LogLine(kLogEvent, "TFTP Warn: First block sent by client is #0, should be #1, fixed by server");
            store = true;
        } else if (block == static_cast<uint16_t>(received + 1)) {
            ++received;
            store = true;
        }
        if (store) {
            record.stats.Add(kStatRecoveries, retries);
            retries = 0;
            storedAny = true;
            if (!WriteAll(record.file.get(), data, length)) {
                FileError(record, kErrDiskFull, "write");
                return false;
            }
            if (record.md5Enabled) record.md5.Update(std::span<const uint8_t>(data, length));
            record.stats.Add(kStatBytes, static_cast<uint32_t>(length));
        }
        SendAck(record, received);
        if (block == static_cast<uint16_t>(received) && length < record.blockSize) {
            if (record.md5Enabled) WriteMd5File(record);
            LogTransferSummary(record);
            return true;
        }
    }
    LogLine(kLogError, "TFTP Err: TIMEOUT while waiting for Data block %d, file <%s>", static_cast<int>(received + 1),
            record.requestedName.c_str());
    SendTftpError(record, kErrUndefined);
    return false;
}

}  // namespace quilo::tftp
