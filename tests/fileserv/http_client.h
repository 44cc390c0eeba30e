#pragma once
#include <map>
#include <string>

#include "platform/unique_fd.h"

namespace quilo::test {

// One answer as a client reads it.
struct HttpAnswer {
    std::string statusLine;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool complete = false;  // a whole answer arrived
    int status() const { return statusLine.size() >= 12 ? std::stoi(statusLine.substr(9, 3)) : 0; }
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A plain TCP client for answers byte by byte; every wait is bounded (5 s).
class HttpConnection {
public:
    explicit HttpConnection(int port);
    bool connected() const { return fd_.valid(); }
    bool Send(const std::string& bytes);
    // Reads one answer: head, then Content-Length bytes (none after HEAD), or
    // everything up to the close when there is no length.
    HttpAnswer Read(bool afterHead = false);
    // Everything until the server closes (empty when it did not within the wait).
    std::string ReadToClose(bool* closed = nullptr);
    // True when the server has closed (or reset) the connection within the wait.
    bool WaitClosed(int timeoutMs = 5000);
    int fd() const { return fd_.get(); }

private:
    bool Fill(int timeoutMs = 5000);
    UniqueFd fd_;
    std::string pending_;
    bool eof_ = false;
};

// One request on a fresh connection, one answer.
HttpAnswer Fetch(int port, const std::string& request, bool head = false);
// The number of open descriptors and threads of this process.
int OpenDescriptors();
int ThreadCount();

}  // namespace quilo::test
