#include "tftp/file_sender.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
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
// At most this many DATA packets go to the kernel in one call; a longer window
// takes several calls.
constexpr uint32_t kMaxBatch = 64;
// What a sender reads at once at least: a lock-step transfer then reads the
// file once per some tens of blocks rather than once per block.
constexpr size_t kReadAheadBytes = 32 * 1024;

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
    int64_t gapNs = 0;            // minimum time between two DATA packets; 0 = no pacing
    int64_t lastSentNs = 0;       // when the last DATA packet left
    SimulatorPlan plan;
    SimulatorPlan working;
    uint32_t nextDigestBlock = 1;
};

class FileSender final : public TransferDriver {
public:
    explicit FileSender(TransferRecord& record)
        : r_(record), settings_(*record.settings), windowSize_(record.WindowSize()) {}

    Step Start() override;
    Step OnReadable() override { return Pump(); }
    Step OnTimer() override;

private:
    // Sends what is due and takes the queued datagrams until the transfer
    // must wait or is over.
    Step Pump();
    // Sends the rest of the window; false when the transfer failed. With
    // pacing, stops early at a block whose gap has not passed (paceAt_).
    bool SendWindow();
    // Hands `count` blocks from `first` to the kernel with one sendmmsg.
    bool SendBlocks(uint32_t first, uint32_t count);
    // Makes the blocks present in data_: one pread of the window or of
    // kReadAheadBytes, whichever is more, unless they are there already (a
    // repeated window, the next blocks of a lock-step transfer).
    bool ReadAhead(uint32_t first, uint32_t count);
    void OnTimeout();
    // False when the transfer ends (an ERROR from the peer).
    bool OnPacket(const uint8_t* data, size_t length);
    void OnAck(uint16_t k);
    void OnOtherAck(uint16_t k);
    bool BeyondLastSent(uint16_t k) const;
    // What follows a processed packet or time-out: continue, succeed or fail.
    std::optional<Step> Verdict();
    Step Finish();
    uint64_t WindowEnd() const { return uint64_t(r_.windowStart) + windowSize_ - 1; }

    TransferRecord& r_;
    const SettingsImage& settings_;
    const uint32_t windowSize_;
    SenderState s_;
    PeerWait wait_;
    int64_t paceAt_ = 0;  // a block waits for its gap until then; 0 = none waits
    uint32_t maxRetries_ = 1;
    bool ignoreLastAck_ = false;
    std::vector<uint8_t> data_;       // blocks read ahead, from cacheFirst_ on
    uint32_t cacheFirst_ = 0;
    uint32_t cacheBlocks_ = 0;
    size_t cacheBytes_ = 0;
    std::vector<uint8_t> headers_;    // 4 bytes per packet of one batch
    std::vector<iovec> vectors_;      // header and data of each packet
    std::vector<mmsghdr> messages_;
};

bool FileSender::ReadAhead(uint32_t first, uint32_t count) {
    if (first >= cacheFirst_ && uint64_t(first) + count <= uint64_t(cacheFirst_) + cacheBlocks_) return true;
    const size_t blockSize = r_.blockSize;
    uint32_t blocks = std::max<uint32_t>(count, static_cast<uint32_t>(kReadAheadBytes / blockSize));
    blocks = std::min<uint32_t>(blocks, r_.lastBlock - first + 1);
    const size_t want = size_t(blocks) * blockSize;
    if (data_.size() < want) data_.resize(want);
    const off_t offset = static_cast<off_t>(uint64_t(first - 1) * blockSize);
    size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(r_.file.get(), data_.data() + got, want - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            cacheBlocks_ = 0;
            FileError(r_, kErrUndefined, "ReadFile");
            return false;
        }
        if (n == 0) break;  // the end of the file: the last block is short or empty
        got += static_cast<size_t>(n);
    }
    cacheFirst_ = first;
    cacheBlocks_ = blocks;
    cacheBytes_ = got;
    return true;
}

bool FileSender::SendBlocks(uint32_t first, uint32_t count) {
    if (!ReadAhead(first, count)) return false;
    const size_t blockSize = r_.blockSize;
    headers_.resize(size_t(count) * 4);
    vectors_.resize(size_t(count) * 2);
    messages_.resize(count);
    uint32_t queued = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = first + i;
        const size_t start = size_t(n - cacheFirst_) * blockSize;
        const size_t length = cacheBytes_ > start ? std::min(blockSize, cacheBytes_ - start) : 0;
        uint8_t* block = data_.data() + start;
        if (r_.md5Enabled && n == s_.nextDigestBlock) {
            r_.md5.Update(std::span<const uint8_t>(block, length));
            ++s_.nextDigestBlock;
        }
        if (s_.plan.on() && s_.windowRepeats == 0 && SimulatorDrops(n, r_.lastBlock, s_.plan, s_.working)) {
            LogLine(kLogEvent, "TFTP Inf: dropping packet #%d", static_cast<int>(n));
        } else {
            uint8_t* header = headers_.data() + size_t(queued) * 4;
            WriteU16(header, kData);
            WriteU16(header + 2, static_cast<uint16_t>(n));
            iovec* parts = vectors_.data() + size_t(queued) * 2;
            parts[0] = {header, 4};
            parts[1] = {block, length};
            messages_[queued] = {};
            messages_[queued].msg_hdr.msg_iov = parts;
            messages_[queued].msg_hdr.msg_iovlen = 2;
            ++queued;
        }
        r_.stats.Add(kStatBytes, static_cast<uint32_t>(length));
        s_.outOfSequence = false;
        if (n == WindowEnd() || n == r_.lastBlock) ++s_.windowRepeats;
    }
    for (uint32_t sent = 0; sent < queued;) {
        const int n = ::sendmmsg(r_.socket.get(), messages_.data() + sent, queued - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            FileError(r_, kErrUndefined, "send");
            return false;
        }
        sent += static_cast<uint32_t>(n);
    }
    return true;
}

bool FileSender::SendWindow() {
    paceAt_ = 0;
    if (r_.windowStart == 0) return true;
    const uint64_t end = std::min<uint64_t>(WindowEnd(), r_.lastBlock);
    while (r_.nextBlock <= end) {
        uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(end - r_.nextBlock + 1, kMaxBatch));
        if (s_.gapNs > 0) {
            // The gap is kept by the loop's timer, not by spinning: a spinning
            // sender takes the processor from every other transfer.
            const int64_t now = MonotonicNs();
            if (now - s_.lastSentNs < s_.gapNs) {
                paceAt_ = s_.lastSentNs + s_.gapNs;
                return true;
            }
            count = 1;
        }
        if (!SendBlocks(r_.nextBlock, count)) return false;
        if (s_.gapNs > 0) s_.lastSentNs = MonotonicNs();
        r_.nextBlock += count;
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

// Before the numbers wrap, any block above the last one sent; after, the half
// of the number circle ahead of it.
bool FileSender::BeyondLastSent(uint16_t k) const {
    const uint32_t sent = r_.nextBlock - 1;
    if (sent < 0xFFFF) return k > sent;
    const uint16_t ahead = static_cast<uint16_t>(k - static_cast<uint16_t>(sent));
    return ahead != 0 && ahead < 0x8000;
}

void FileSender::OnAck(uint16_t k) {
    uint32_t& n = r_.nextBlock;
    // An ACK for a block not sent yet changes nothing: taken as out of
    // sequence, it would make the sender ignore the right ACK that follows.
    if (BeyondLastSent(k)) {
        LogLine(kLogEvent, "TFTP Err: Ack of block 16#%d out of sequence (last ackd block 16#%d !)", k,
                s_.lastInSequence);
        return;
    }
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
        std::string message(reinterpret_cast<const char*>(data + 4),
                            strnlen(reinterpret_cast<const char*>(data + 4), length - 4));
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

std::optional<Step> FileSender::Verdict() {
    if (r_.nextBlock > r_.lastBlock && (ignoreLastAck_ || s_.windowRepeats == 0)) return Finish();
    if (s_.windowRepeats >= kMaxWindowRepeats) {
        LogLine(kLogError, "TFTP Err: MAX RETRIES while waiting for Ack block 16%d. file <%s>",
                static_cast<int>((r_.nextBlock - 1) & 0xFFFF), r_.requestedName.c_str());
        SendTftpError(r_, kErrUndefined);
        return Step::Failed();
    }
    if (s_.retries >= maxRetries_) {
        if (r_.nextBlock > r_.lastBlock) {
            LogLine(kLogEvent, "TFTP Warn: Last block 16#%d not acked for file <%s>",
                    static_cast<int>(r_.lastBlock & 0xFFFF), r_.requestedName.c_str());
            r_.stats.Add(kStatRecoveries, s_.retries);
            r_.windowStart = r_.nextBlock;
            return Finish();
        }
        LogLine(kLogEvent, "TFTP Err: TIMEOUT & abort waiting for Ack block #%d ",
                static_cast<int>(r_.nextBlock + windowSize_ - 1));
        SendTftpError(r_, kErrUndefined);
        return Step::Failed();
    }
    return std::nullopt;
}

Step FileSender::Finish() {
    if (r_.md5Enabled) WriteMd5File(r_);
    LogTransferSummary(r_);
    return Step::Succeeded();
}

Step FileSender::Pump() {
    uint8_t in[kMaxRequest];
    for (;;) {
        if (paceAt_ == 0 || MonotonicNs() >= paceAt_) {
            if (!SendWindow()) return Step::Failed();
        }
        if (paceAt_ != 0) return Step::WaitUntil(paceAt_);
        size_t length = 0;
        switch (wait_.Take(r_, static_cast<int>(s_.retries), in, sizeof in, length)) {
            case PeerWait::kFailed: return Step::Failed();
            case PeerWait::kEmpty: return Step::WaitUntil(wait_.deadline());
            case PeerWait::kPacket: break;
        }
        if (!OnPacket(in, length)) return Step::Failed();
        if (auto verdict = Verdict()) return *verdict;
    }
}

Step FileSender::OnTimer() {
    if (paceAt_ != 0) return Pump();
    if (!wait_.Expired(MonotonicNs())) return Pump();
    wait_.End();
    // Everything has gone out and the last acknowledgement may be skipped:
    // one wait is all the client gets.
    if (ignoreLastAck_ && r_.nextBlock > r_.lastBlock) {
        r_.windowStart = r_.nextBlock;
        return Finish();
    }
    OnTimeout();
    if (auto verdict = Verdict()) return *verdict;
    return Pump();
}

Step FileSender::Start() {
    if (settings_.TFTP_MinInterFrameDelay != 0) {
        if (!HighResolutionCounterAvailable()) {
            LogLine(kLogEvent, "TFTP Err: uSleep API error 0x%02X; TFTP_MinInterFrameDelay falls back to 0", 1);
        } else {
            s_.gapNs = int64_t(settings_.TFTP_MinInterFrameDelay) * 1000;
            s_.lastSentNs = MonotonicNs() - s_.gapNs;
        }
    }
    s_.plan = CurrentErrorSimulatorPlan(settings_);
    r_.nextBlock = 1;
    r_.stats.Set(kStatBytes, 0);
    if (r_.md5Enabled) r_.md5.Reset();
    maxRetries_ = static_cast<uint32_t>(MaxRetransmit(settings_));
    ignoreLastAck_ = settings_.TFTP_IgnoreLastPacketAck != 0;
    return Pump();
}

}  // namespace

int MaxRetransmit(const SettingsImage& settings) { return std::max(1, static_cast<int>(settings.TFTP_MaxRetransmit)); }

std::unique_ptr<TransferDriver> MakeFileSender(TransferRecord& record) { return std::make_unique<FileSender>(record); }

}  // namespace quilo::tftp
