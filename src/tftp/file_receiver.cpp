/*
 * Receives an uploaded file as a TFTP transfer driver. Start sends ACK 0 unless an OACK already
 * went out. Pump then drains waiting datagrams through OnPacket, which writes the next expected
 * DATA block, updates MD5 and statistics, and acknowledges it. OnTimer resends the last ACK when
 * the peer times out and gives up after the configured number of retries; the record's windowStart
 * counts the blocks stored.
 */
#include "tftp/file_receiver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "tftp/request_decoder.h"
#include "tftp/file_sender.h"
#include "tftp/pacing.h"
#include "tftp/transfer_summary.h"
#include "tftp/transfer_wait.h"

namespace quilo::tftp {
namespace {

bool SendAck(TransferRecord& record, uint32_t block) {
    uint8_t ack[4];
    BuildAck(ack, block);
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE, and a short send counts as failure.
    return ::send(record.socket.get(), ack, sizeof ack, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ack);
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes is reported as ENOSPC, so errno still names a cause.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

class FileReceiver final : public TransferDriver {
public:
    FileReceiver(TransferRecord& record, bool oackSent)
        : r_(record), oackSent_(oackSent), in_(kReceiveBuffer) {}

    Step Start() override;
    Step OnReadable() override { return Pump(); }
    Step OnTimer() override;

private:
    Step Pump();
    // The step after one datagram; nullopt while the transfer goes on.
    std::optional<Step> OnPacket(size_t length);

    TransferRecord& r_;
    const bool oackSent_;
    std::vector<uint8_t> in_;
    PeerWait wait_;
    uint32_t maxRetries_ = 1;
    uint32_t retries_ = 0;
    bool storedAny_ = false;
};

Step FileReceiver::Start() {
    // After an OACK the client answers with its first DATA block, so ACK 0 is sent only when there
    // was none.
    if (!oackSent_ && !SendAck(r_, 0)) {
        FileError(r_, kErrUndefined, "send");
        return Step::Failed();
    }
    maxRetries_ = static_cast<uint32_t>(MaxRetransmit(*r_.settings));
    if (r_.md5Enabled) r_.md5.Reset();
    r_.windowStart = 0;  // W: blocks stored so far
    return Pump();
}

Step FileReceiver::Pump() {
    for (;;) {
        size_t length = 0;
        // Reads until no datagram is waiting, then waits for the deadline; it stops on failure or
        // on a final step from OnPacket.
        switch (wait_.Take(r_, static_cast<int>(retries_), in_.data(), in_.size(), length)) {
            case PeerWait::kFailed: return Step::Failed();
            case PeerWait::kEmpty: return Step::WaitUntil(wait_.deadline());
            case PeerWait::kPacket: break;
        }
        if (auto step = OnPacket(length)) return *step;
    }
}

Step FileReceiver::OnTimer() {
    // A timer that fires before the wait's deadline only drains the socket again.
    if (!wait_.Expired(MonotonicNs())) return Pump();
    wait_.End();
    uint32_t& received = r_.windowStart;
    LogLine(kLogThread, "TFTP Err: timeout while waiting for data blk #%d", static_cast<int>(received + 1));
    ++retries_;
    if (retries_ >= maxRetries_) {
        LogLine(kLogError, "TFTP Err: TIMEOUT while waiting for Data block %d, file <%s>",
                static_cast<int>(received + 1), r_.requestedName.c_str());
        SendTftpError(r_, kErrUndefined);
        return Step::Failed();
    }
    // Resends the ACK of the last stored block so that the peer repeats the next one.
    SendAck(r_, received);
    return Pump();
}

std::optional<Step> FileReceiver::OnPacket(size_t length) {
    uint32_t& received = r_.windowStart;
    if (length < 4) {
        LogLine(kLogEvent, "TFTP Err: rcvd packet too short");
        SendTftpError(r_, kErrIllegalOperation);
        return Step::Failed();
    }
    const uint16_t opcode = ReadU16(in_.data());
    if (opcode == kError) {
        // An ERROR is never answered.
        std::string message(reinterpret_cast<const char*>(in_.data() + 4),
                            strnlen(reinterpret_cast<const char*>(in_.data() + 4), length - 4));
        LogLine(kLogEvent, "TFTP Err: Peer returns ERROR <%s> -> aborting transfer", message.c_str());
        return Step::Failed();
    }
    if (opcode != kData) {
        LogLine(kLogEvent, "TFTP Err: Peer sent unexpected message %d", opcode);
        SendTftpError(r_, kErrIllegalOperation);
        return Step::Failed();
    }
    const uint16_t block = ReadU16(in_.data() + 2);
    const uint8_t* data = in_.data() + 4;
    const size_t size = length - 4;
    bool store = false;
    // A block 0 is stored only as the very first block and does not advance the count, so the
    // client's next block 1 still matches.
    if (block == 0 && !storedAny_) {
        LogLine(kLogEvent, "TFTP Warn: First block sent by client is #0, should be #1, fixed by server");
        store = true;
    } else if (block == static_cast<uint16_t>(received + 1)) {
        ++received;
        store = true;
    }
    if (store) {
        r_.stats.Add(kStatRecoveries, retries_);
        retries_ = 0;
        storedAny_ = true;
        if (!WriteAll(r_.file.get(), data, size)) {
            FileError(r_, kErrDiskFull, "write");
            return Step::Failed();
        }
        if (r_.md5Enabled) r_.md5.Update(std::span<const uint8_t>(data, size));
        r_.stats.Add(kStatBytes, static_cast<uint32_t>(size));
    }
    // Every DATA packet, including a duplicate or out-of-order one, gets the ACK of the last
    // stored block.
    SendAck(r_, received);
    // A block shorter than the block size ends the transfer once it is the last block stored.
    if (block == static_cast<uint16_t>(received) && size < r_.blockSize) {
        if (r_.md5Enabled) WriteMd5File(r_);
        LogTransferSummary(r_);
        return Step::Succeeded();
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<TransferDriver> MakeFileReceiver(TransferRecord& record, bool oackSent) {
    return std::make_unique<FileReceiver>(record, oackSent);
}

}  // namespace quilo::tftp
