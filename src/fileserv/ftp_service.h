#pragma once

namespace quilo::fileserv {

// Thread entry of the FTP record: builds the server from the settings,
// serves until the stop event, then tears everything down.
void FtpServiceThread();

}  // namespace quilo::fileserv
