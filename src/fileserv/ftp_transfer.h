#pragma once
#include <ctime>
#include <optional>
#include <string>

#include "fileserv/ftp_client.h"
#include "fileserv/ftp_files.h"
#include "fileserv/ftp_protocol.h"

namespace quilo::fileserv {

// Data connections and the transfer thread of a client.

bool TransferRunning(FtpClient& client);
// Drops a passive listener or a PORT address given earlier.
void DropDataSetup(FtpClient& client);

// PASV (extended = false) and EPSV: the reply to send.
std::string EnterPassiveMode(FtpClient& client, bool extended);
// PORT with a parsed target: the reply to send.
std::string EnterActiveMode(FtpClient& client, const FtpPortTarget& target);

// Connects the data channel set up by PASV/EPSV or PORT and sends the 150
// reply (`preliminary` replaces the usual text, as STOU needs). On failure
// the 425/503 reply is sent, the setup dropped, and false returned.
bool OpenDataConnection(FtpClient& client, const std::string& preliminary = {});

// What a transfer thread does once the data connection is open.
struct TransferJob {
    TransferState kind = TransferState::None;
    UniqueFd file;          // retrieve and store
    uint64_t offset = 0;    // restart offset
    std::string listing;    // listing text
};
// Starts the transfer thread; the data connection must be open.
bool StartTransfer(FtpClient& client, TransferJob job);
// ABOR: ends a running transfer (426) and answers 226.
void AbortTransfer(FtpClient& client);
// Waits for the transfer thread (a finished one, or one still sending).
void JoinTransfer(FtpClient& client);

// Listings of LIST (nameOnly = false) and NLST; nothing when the path does
// not exist. A file lists itself.
std::optional<std::string> BuildListing(const FtpUser& user, const FtpPath& path, const ListOptions& options,
                                        bool nameOnly, time_t now);

}  // namespace quilo::fileserv
