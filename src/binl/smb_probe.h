#pragma once
#include <cstdint>
#include <string>

namespace quilo::binl {

// The classes whose installers read files over a share of this computer.
enum ShareClass : int { kShareWiaRis = 0, kShareWiaWds = 1, kShareNwaPxe = 2 };

// Where and how the probe asks. The address and port stay the local SMB
// server's in the service; tests point them at scripted servers.
struct ShareProbeTarget {
    std::string root;  // the TFTP root
    std::string address = "127.0.0.1";
    uint16_t port = 445;
    // How long one reply may take before the server counts as not answering.
    int replyTimeoutMs = 5000;
};

// Checks that the share of one class is set up the way its clients need and
// logs the outcome (one line for a good share). Returns 0 when it is right,
// -1 otherwise. Changes nothing on the server or the disk.
int ProbeShare(int shareClass, const ShareProbeTarget& target);

// The share name of a class ("WIA_RIS_SHARE", ...).
const char* ShareName(int shareClass);

}  // namespace quilo::binl
