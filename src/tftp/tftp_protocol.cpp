/*
 * Maps TFTP error codes to their messages and builds ERROR and ACK packets with big-endian
 * numbers, as laid out in the protocol header's table.
 */
#include "tftp/tftp_protocol.h"

#include <cstring>

namespace quilo::tftp {

const char* ErrorMessage(int code) {
    switch (code) {
        case kErrFileNotFound: return "File not found";
        case kErrAccessViolation: return "Access violation";
        case kErrDiskFull: return "Disk full or allocation exceeded";
        case kErrIllegalOperation: return "Illegal TFTP operation";
        case kErrUnknownTransferId: return "Unknown transfer ID";
        case kErrFileExists: return "File already exists";
        case kErrNoSuchUser: return "No such user";
        case kErrCancelled: return "Cancelled by administrator";
        default: return "Undefined error code";
    }
}

std::vector<uint8_t> BuildErrorPacket(int code) {
    const char* message = ErrorMessage(code);
    const size_t length = std::strlen(message);
    // The buffer is zero-filled, so its last byte is the terminator. Example: code 1, "File not
    // found" (14 chars), gives a 19-byte packet.
    std::vector<uint8_t> packet(4 + length + 1, 0);
    WriteU16(packet.data(), kError);
    // A code not in the table still goes out with its own number, with the message "Undefined
    // error code".
    WriteU16(packet.data() + 2, static_cast<uint16_t>(code));
    std::memcpy(packet.data() + 4, message, length);
    return packet;
}

void BuildAck(uint8_t (&packet)[4], uint32_t block) {
    WriteU16(packet, kAck);
    // Only the low 16 bits are sent: block 65537 goes out as 1.
    WriteU16(packet + 2, static_cast<uint16_t>(block));
}

}  // namespace quilo::tftp
