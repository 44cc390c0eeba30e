#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "fileserv/http_server.h"
#include "testkit/test_environment.h"

namespace quilo::test {

// Events the server raised, in order (code and text).
class EventLog {
public:
    static EventLog& Instance();
    void Clear();
    std::vector<std::pair<int, std::string>> Events() const;
    bool Has(int code) const;
    static void OnServer(int code, const fileserv::ErrorInfo* info);
    static void OnClient(int code, const fileserv::ClientContext* client, const fileserv::ErrorInfo* info);

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> events_;
};

inline std::string Pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 509) & 0xFF);
    return text;
}

// A small served tree: files of known sizes, a folder with a default page,
// one without, an empty one, odd names, a FIFO and links in and out.
class HttpRoot {
public:
    HttpRoot();
    const std::string& path() const { return dir_.path(); }
    std::string File(const std::string& name) const { return dir_.File(name); }
    void Write(const std::string& name, const std::string& content) const { dir_.Write(name, content); }
    std::string Read(const std::string& name) const { return dir_.Read(name); }
    static std::string LongName(size_t length);

private:
    TempDir dir_;
};

}  // namespace quilo::test
