#pragma once
#include <cstddef>
#include <cstdint>

#include "tftp/transfer_record.h"

namespace quilo::tftp {

// Seconds to wait for a packet after the given number of time-outs since the
// last progress: a quarter of the record's time-out first, then half, then
// all of it.
int WaitSeconds(int timeoutSeconds, int retries);

// The block whose low 16 bits are the given number and which is the nearest
// at or below the reference block: how a 16-bit block number on the wire is
// placed among the 32-bit block numbers of a long transfer.
uint32_t BlockAtOrBelow(uint32_t reference, uint16_t wireBlock);

// The wait for the peer's next datagram, kept across the loop's wake-ups. A
// wait begins when the transfer finds its socket empty (its length follows the
// schedule above) and ends with a datagram or with its time-out.
class PeerWait {
public:
    enum Outcome { kPacket, kEmpty, kFailed };

    // Takes one queued datagram (kPacket, its length in `length`); kEmpty when
    // none is queued, the wait then running from now if it had not begun;
    // kFailed when the receive failed, reported with FileError ("recv").
    Outcome Take(TransferRecord& record, int retries, uint8_t* buffer, size_t size, size_t& length);
    bool waiting() const { return waiting_; }
    int64_t deadline() const { return deadline_; }
    bool Expired(int64_t now) const { return waiting_ && now >= deadline_; }
    void End() { waiting_ = false; }

private:
    bool waiting_ = false;
    int64_t deadline_ = 0;
};

}  // namespace quilo::tftp
