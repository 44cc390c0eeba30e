#pragma once
#include <cstddef>

#include "fileserv/generic_server.h"

namespace quilo::fileserv {

// Payload of console message 116: one answer of the HTTP server.
#pragma pack(push, 1)
struct HttpActivityRecord {
    char client[16];
    char resource[260];
    char status[400];
};
#pragma pack(pop)
static_assert(sizeof(HttpActivityRecord) == 676);

// The handlers the service installs: one log line per event, and for the
// answers (26 to 34) a console record.
void HttpServerEvent(int code, const ErrorInfo* info);
void HttpClientEvent(int code, const ClientContext* client, const ErrorInfo* info);

// The HTTP entry of the service table: owns the server while the service runs.
void HttpServiceThread();

// Raises the soft limit of open descriptors to the hard one: every
// connection costs one, and the default soft limit (1024) is far below what
// the server accepts at once.
void RaiseDescriptorLimit();

}  // namespace quilo::fileserv
