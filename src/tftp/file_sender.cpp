#include "tftp/file_sender.h"

#include <sys/socket.h>

#include <cstring>
#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "tftp/error_simulator.h"
#include "tftp/pacing.h"
#include "tftp/request_decoder.h"
#include "tftp/transfer_summary.h"
#include "tftp/transfer_wait.h"

namespace quilo::tftp {
namespace {

// Window repeats without progress after which the sender gives up.
constexpr uint32_t kMaxWindowRepeats = 25;

// True if k lies strictly between lo and hi, counting upwards modulo 65536.
bool StrictlyBetween(uint16_t k, uint16_t lo, uint16_t hi) {
    const uint16_t offset = static_cast<uint16_t>(k - lo);
    const uint16_t span = static_cast<uint16_t>(hi - lo);
    return offset > 0 && offset < span;
}

// The sender's state between packets (the window start W, next block N and
// last block L live in the record).
struct SenderState {
    uint32_t retries = 0;         // R
    uint32_t windowRepeats = 0;   // E
    uint16_t lastInSequence = 0;  // A
    bool outOfSequence = false;
    bool pacing = false;
    TimeMark mark = 0;
    SimulatorPlan plan;
    SimulatorPlan working;
    uint32_t nextDigestBlock = 1;
};

class FileSender {
public:
    explicit FileSender(TransferRecord& record)
        : r_(record), windowSize_(record.WindowSize()), packet_(4 + record.blockSize) {}

    bool Run();

private:
    bool SendWindow();
    bool SendBlock(uint32_t block);
    void OnTimeout();
    // False when the transfer ends (an ERROR from the peer).
    bool OnPacket(const uint8_t* data, size_t length);
    void OnAck(uint16_t k);
    void OnOtherAck(uint16_t k);
    uint64_t WindowEnd() const { return uint64_t(r_.windowStart) + windowSize_ - 1; }

    TransferRecord& r_;
    const uint32_t windowSize_;
    std::vector<uint8_t> packet_;
    SenderState s_;
};

bool FileSender::SendBlock(uint32_t n) {
    const size_t blockSize = r_.blockSize;
    const off_t offset = static_cast<off_t>(uint64_t(n - 1) * blockSize);
    ssize_t length = ::pread(r_.file.get(), packet_.data() + 4, blockSize, offset);
    if (length < 0) {
        FileError(r_, kErrUndefined, "ReadFile");
        return false;
    }
    if (r_.md5Enabled && n == s_.nextDigestBlock) {
        r_.md5.Update(std::span<const uint8_t>(packet_.data() + 4, static_cast<size_t>(length)));
        ++s_.nextDigestBlock;
    }
    WriteU16(packet_.data(), kData);
    WriteU16(packet_.data() + 2, static_cast<uint16_t>(n));
    if (s_.pacing) WaitMicroseconds(s_.mark, r_.settings->TFTP_MinInterFrameDelay);
    if (s_.plan.on() && s_.windowRepeats == 0 && SimulatorDrops(n, r_.lastBlock, s_.plan, s_.working)) {
        LogLine(kLogEvent, "TFTP Inf: dropping packet #%d", static_cast<int>(n));
    } else {
        const size_t size = 4 + static_cast<size_t>(length);
        if (::send(r_.socket.get(), packet_.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            FileError(r_, kErrUndefined, "send");
            return false;
        }
    }
    r_.stats.Add(kStatBytes, static_cast<uint32_t>(length));
    s_.outOfSequence = false;
    if (n == WindowEnd() || n == r_.lastBlock) ++s_.windowRepeats;
    return true;
}

bool FileSender::SendWindow() {
    if (r_.windowStart == 0) return true;
    const uint64_t end = std::min<uint64_t>(WindowEnd(), r_.lastBlock);
    while (r_.nextBlock <= end) {
        if (!SendBlock(r_.nextBlock)) return false;
        ++r_.nextBlock;
    }
    return true;
}

void FileSender::OnTimeout() {
    uint32_t& n = r_.nextBlock;
    if (r_.windowStart > 0)
        LogLine(kLogEvent, "TFTP Err: timeout waiting for ack blk 16#%d \t#%d", static_cast<int>((n - 1) & 0xFFFF),
                static_cast<int>(n - 1));
    // Before ACK 0 there is nothing to resend: the next block stays 1.
    if (r_.windowed)
        n = std::max<uint32_t>(r_.windowStart, 1);
    else
        n = BlockAtOrBelow(n - 1, s_.lastInSequence) + 1;
    ++s_.retries;
}

void FileSender::OnAck(uint16_t k) {
    uint32_t& n = r_.nextBlock;
    if (!r_.windowed) {
        if (k == static_cast<uint16_t>(s_.lastInSequence + 1))
            s_.lastInSequence = k;
        else if (k > s_.lastInSequence + 1)
            s_.outOfSequence = true;
    }
    if (s_.outOfSequence) return OnOtherAck(k);
    if (k == static_cast<uint16_t>(n - 1) || (k == 0 && n == 1) || k == r_.lastBlock) {
        r_.stats.Add(kStatRecoveries, s_.retries);
        s_.retries = 0;
        s_.windowRepeats = 0;
        r_.windowStart = n;
        return;
    }
    if (r_.windowed && StrictlyBetween(k, static_cast<uint16_t>(n - windowSize_ - 1), static_cast<uint16_t>(n - 1))) {
        r_.stats.Add(kStatRecoveries, 1);
        ++s_.windowRepeats;
        s_.retries = 0;
        n = BlockAtOrBelow(n - 1, k) + 1;
        r_.windowStart = n;
        LogLine(kLogEvent, "TFTP Err: Partial window ACK at block 16#%d\t#%d", static_cast<int>((n - 1) & 0xFFFF),
                static_cast<int>(n - 1));
        return;
    }
    OnOtherAck(k);
}

void FileSender::OnOtherAck(uint16_t k) {
    const uint32_t n = r_.nextBlock;
    const uint16_t a = s_.lastInSequence;
    const bool early = s_.windowRepeats < 3 && r_.windowStart != 1;
    if (!r_.windowed && !s_.outOfSequence) {
        if (k != a && early && k == static_cast<uint16_t>(a - 1))
            LogLine(kLogEvent, "TFTP Inf: Ack block 16%d already received; ignored", k);
    } else if (r_.windowed) {
        if (early && k == static_cast<uint16_t>(n - 2))
            LogLine(kLogEvent, "TFTP Inf: Ack block 16%d already received; ignored", k);
    } else if (k > a + 1) {
        LogLine(kLogEvent, "TFTP Err: Ack of block 16#%d out of sequence (last ackd block 16#%d !)", k, a);
    }
}

bool FileSender::OnPacket(const uint8_t* data, size_t length) {
    if (length < 4) {
        LogLine(kLogEvent, "TFTP Err: rcvd packet too short");
        return true;
    }
    const uint16_t opcode = ReadU16(data);
    if (opcode == kError) {
        std::string message(reinterpret_cast<const char*>(data + 4), strnlen(reinterpret_cast<const char*>(data + 4), length - 4));
        LogLine(kLogEvent, "TFTP Err: Peer returns ERROR <%s> -> aborting transfer", message.c_str());
        return false;
    }
    if (opcode != kAck) {
        LogLine(kLogDetail, "TFTP Inf: ignore unknown opcode %d received", opcode);
        return true;
    }
    OnAck(ReadU16(data + 2));
    return true;
}

bool FileSender::Run() {
    if (r_.settings->TFTP_MinInterFrameDelay != 0) {
        int error = PinToOneProcessor();
        if (error != 0) {
            LogLine(kLogEvent, "TFTP Err: uSleep API error 0x%02X; TFTP_MinInterFrameDelay falls back to 0", error);
        } else {
            s_.pacing = true;
            MarkTime(s_.mark);
        }
    }
    s_.plan = CurrentErrorSimulatorPlan(*r_.settings);
    r_.nextBlock = 1;
    r_.stats.Set(kStatBytes, 0);
    if (r_.md5Enabled) r_.md5.Reset();
    const uint32_t maxRetries = static_cast<uint32_t>(MaxRetransmit(*r_.settings));
    const bool ignoreLastAck = r_.settings->TFTP_IgnoreLastPacketAck != 0;
    uint8_t in[kMaxRequest];
    for (;;) {
        if (!SendWindow()) return false;
        WaitResult got = WaitForPacket(r_, static_cast<int>(s_.retries), in, sizeof in);
        if (got.outcome == WaitOutcome::Aborted || got.outcome == WaitOutcome::Failed) return false;
        if (got.outcome == WaitOutcome::Timeout) {
            // Everything has gone out and the last acknowledgement may be
            // skipped: one wait is all the client gets.
            if (ignoreLastAck && r_.nextBlock > r_.lastBlock) {
                r_.windowStart = r_.nextBlock;
                break;
            }
            OnTimeout();
        } else if (!OnPacket(in, got.length)) {
            return false;
        }
        if (r_.nextBlock > r_.lastBlock && (ignoreLastAck || s_.windowRepeats == 0)) break;
        if (s_.windowRepeats >= kMaxWindowRepeats) {
            LogLine(kLogError, "TFTP Err: MAX RETRIES while waiting for Ack block 16%d. file <%s>",
                    static_cast<int>((r_.nextBlock - 1) & 0xFFFF), r_.requestedName.c_str());
            SendTftpError(r_, kErrUndefined);
            return false;
        }
        if (s_.retries >= maxRetries) {
            if (r_.nextBlock > r_.lastBlock) {
                LogLine(kLogEvent, "TFTP Warn: Last block 16#%d not acked for file <%s>",
                        static_cast<int>(r_.lastBlock & 0xFFFF), r_.requestedName.c_str());
                r_.stats.Add(kStatRecoveries, s_.retries);
                r_.windowStart = r_.nextBlock;
                break;
            }
            LogLine(kLogEvent, "TFTP Err: TIMEOUT & abort waiting for Ack block #%d ",
                    static_cast<int>(r_.nextBlock + windowSize_ - 1));
            SendTftpError(r_, kErrUndefined);
            return false;
        }
    }
    if (r_.md5Enabled) WriteMd5File(r_);
    LogTransferSummary(r_);
    return true;
}

}  // namespace

int MaxRetransmit(const SettingsImage& settings) { return std::max(1, static_cast<int>(settings.TFTP_MaxRetransmit)); }

bool SendFile(TransferRecord& record) { return FileSender(record).Run(); }

}  // namespace quilo::tftp
