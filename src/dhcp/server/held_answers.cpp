/*
 * Holds DHCPACKs back until the commit queue reports the lease keys put before them durable. Hold
 * stamps each copy with the queue's last ticket and its failure count. Release, called repeatedly,
 * sends durable answers in the order they were held, drops those whose ticket fell within a failed
 * write, and logs a failing save once and again when it ends.
 */
#include "dhcp/server/held_answers.h"

#include "core/log.h"

namespace quilo {
namespace {

constexpr int kDhcpAck = 5;

}  // namespace

// A length below the options start or above the buffer size gives 0, and so does a type option
// that is not exactly one byte long.
int AnswerMessageType(const DhcpPacket& answer, size_t length) {
    if (length < bootp::kOptions || length > answer.buffer.size()) return 0;
    auto type = findOption(answer.buffer.first(length), 53);
    return type && type->size() == 1 ? (*type)[0] : 0;
}

HeldAnswers::HeldAnswers(SettingsCommitQueue& commits, std::string fileName)
    : commits_(commits), fileName_(std::move(fileName)) {}

bool HeldAnswers::MustWait(const DhcpPacket& answer, size_t length) const {
    if (AnswerMessageType(answer, length) != kDhcpAck) return false;
    // Behind an ACK already waiting, a later one waits too, so that they leave in order.
    return !held_.empty() || commits_.LastPut() > commits_.Durable();
}

void HeldAnswers::Hold(const DhcpPacket& answer, size_t length, const AnswerDestination& destination) {
    // When the list is full, a new answer is not kept and its client has to retry.
    if (held_.size() >= kMaxHeld) return;
    Held entry;
    entry.answer.assign(answer.buffer.begin(), answer.buffer.begin() + static_cast<long>(length));
    entry.destination = destination;
    entry.ticket = commits_.LastPut();
    // Kept so that Release drops an answer only for a failure counted after the answer was held.
    entry.failuresBefore = commits_.Failures();
    held_.push_back(std::move(entry));
}

void HeldAnswers::NoteFailures() {
    const uint64_t failures = commits_.Failures();
    if (failures > failuresSeen_ && !failing_) {
        failing_ = true;
        LogLine(kLogError, "DHCP Err: Cannot save the leases in %s: %s; their DHCPACKs are not sent until a save "
                           "succeeds",
                fileName_.c_str(), commits_.FailureText().c_str());
    } else if (failing_ && !commits_.Failing()) {
        failing_ = false;
        LogLine(kLogEvent, "DHCP Inf: Leases saved in %s again", fileName_.c_str());
    }
    failuresSeen_ = failures;
}

bool HeldAnswers::Release(const Sender& send, size_t limit) {
    NoteFailures();
    if (held_.empty()) return false;
    const uint64_t durable = commits_.Durable();
    const uint64_t failed = commits_.Failed();
    const uint64_t failures = commits_.Failures();
    size_t done = 0, sent = 0;
    for (; done < held_.size(); ++done) {
        Held& entry = held_[done];
        // Its lease did not reach the file: silence, the client asks again.
        if (failures > entry.failuresBefore && entry.ticket <= failed) continue;
        // Example: with durable 10 and tickets 9, 10 and 11, two answers are sent and the third
        // waits, and anything held after it waits too.
        if (entry.ticket > durable || sent == limit) break;
        DhcpPacket packet{std::span<uint8_t>(entry.answer), entry.answer.size()};
        send(packet, entry.answer.size(), entry.destination);
        ++sent;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(done));
    // True only after the loop stopped at the limit with a durable answer first in line, so the
    // caller can call again at once.
    return !held_.empty() && held_.front().ticket <= durable;
}

}  // namespace quilo
