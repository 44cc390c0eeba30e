#include "platform/event_log.h"

#include <syslog.h>

#include <string>

namespace quilo {

bool WriteEventLogError(std::string_view source, std::string_view text) {
    // openlog keeps the pointer, so the identity must outlive the call.
    static const std::string identity(source);
    ::openlog(identity.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
    std::string message(text);
    ::syslog(LOG_ERR, "%s", message.c_str());
    return true;
}

}  // namespace quilo
