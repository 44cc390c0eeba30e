#pragma once
#include "fileserv/ftp_server.h"

namespace quilo::fileserv {

// The handlers of the service: every event writes its log line, and the
// client events the console shows go out as FTP activity records.
FtpEventHandlers ServiceEventHandlers();

// The console's FTP activity record: the client's dotted address, the
// argument and the action text, each zero-terminated in its field.
//
//   offset  size  field
//   0       16    client address
//   16      260   argument (path, command line, reply)
//   276     400   action text
inline constexpr size_t kFtpRecordSize = 676;
void SendFtpRecord(const std::string& address, const std::string& argument, const std::string& action);

}  // namespace quilo::fileserv
