#pragma once
#include "tftp/transfer_record.h"

namespace quilo::tftp {

// Writes the digest of the moved file as 32 hex digits to "<final path>.md5".
void WriteMd5File(TransferRecord& record);

// The summary line of a finished transfer; beeps (a BEL on the trace channel)
// after a transfer of more than 30 seconds when TFTP_Beep is set.
void LogTransferSummary(TransferRecord& record);

// Start time of the transfer in seconds since 1970, from its statistics.
int64_t TransferStartTime(const TransferRecord& record);

// The warnings logged when the service starts: enforced window, error
// simulation, missing high-resolution counter.
void LogStartupWarnings();

}  // namespace quilo::tftp
