#pragma once
#include <cstddef>
#include <cstdint>

#include "tftp/transfer_record.h"

namespace quilo::tftp {

// Seconds to wait for a packet after the given number of time-outs since the
// last progress: a quarter of the record's time-out first, then half, then
// all of it.
int WaitSeconds(int timeoutSeconds, int retries);

enum class WaitOutcome { Packet, Timeout, Aborted, Failed };

struct WaitResult {
    WaitOutcome outcome;
    size_t length = 0;
};

// Waits for the next datagram on the transfer socket (the wait schedule
// above), or for the record's abort. A receive failure has been reported with
// FileError (operation "recv") when the outcome is Failed; a failed wait is
// reported (operation "select") and returned as a time-out.
WaitResult WaitForPacket(TransferRecord& record, int retries, uint8_t* buffer, size_t size);

// The block whose low 16 bits are the given number and which is the nearest
// at or below the reference block: how a 16-bit block number on the wire is
// placed among the 32-bit block numbers of a long transfer.
uint32_t BlockAtOrBelow(uint32_t reference, uint16_t wireBlock);

}  // namespace quilo::tftp
