#pragma once
#include "tftp/transfer_record.h"

namespace quilo::tftp {

// Outcome of DecodeRequest.
enum DecodeResult : int {
    kReadWithOack = 1000,
    kWriteWithOack = 1001,
    kReadPlain = 1002,
    kWritePlain = 1003,
    kRefused = 1004,  // an ERROR has been sent; nothing more happens
};

// Checks the request held in the record, opens its file below the working
// directory and negotiates its options. Every refusal sends one ERROR.
DecodeResult DecodeRequest(TransferRecord& record);

// Sends the record's OACK, from the server's TFTP port when the "udpport"
// option was accepted.
bool SendOptionAck(TransferRecord& record);

// Logs a failed file or socket operation with the system's reason (errno as
// the caller left it) and sends ERROR with the code. Always 0.
int FileError(TransferRecord& record, int code, const char* operation);

}  // namespace quilo::tftp
