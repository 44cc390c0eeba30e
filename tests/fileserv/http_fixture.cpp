/*
 * Provides the shared pieces of the HTTP tests. EventLog is a process-wide record that the
 * server's event callbacks append to, and HttpRoot fills a temporary directory with the files the
 * tests request. Callbacks can run on server threads while a test reads the log, so every access
 * to events_ takes mutex_. Events() returns a copy that callers can iterate without holding the
 * lock.
 */
#include "http_fixture.h"

#include <sys/stat.h>

namespace quilo::test {

EventLog& EventLog::Instance() {
    static EventLog log;
    return log;
}

void EventLog::Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

std::vector<std::pair<int, std::string>> EventLog::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool EventLog::Has(int code) const {
    for (const auto& [c, text] : Events())
        if (c == code) return true;
    return false;
}

// Being static, it can be handed over as a plain function pointer. It reaches the singleton and
// stores the code with the error text, or with an empty text when info is null.
void EventLog::OnServer(int code, const fileserv::ErrorInfo* info) {
    std::lock_guard lock(Instance().mutex_);
    Instance().events_.emplace_back(code, info ? info->text : "");
}

void EventLog::OnClient(int code, const fileserv::ClientContext*, const fileserv::ErrorInfo* info) {
    std::lock_guard lock(Instance().mutex_);
    Instance().events_.emplace_back(code, info ? info->text : "");
}

// Cycles through the alphabet, so LongName(28) is a through z followed by ab.
std::string HttpRoot::LongName(size_t length) {
    std::string name;
    for (size_t i = 0; i < length; ++i) name += static_cast<char>('a' + i % 26);
    return name;
}

// Besides ordinary files, the tree holds the edge cases tests ask for: a name with a space, an
// empty file, an empty directory, mixed-case names, a 64-character name, a FIFO, and symlinks to a
// path outside the root and inside it.
HttpRoot::HttpRoot() {
    dir_.Write("k.bin", Pattern(1000));
    dir_.Write("empty.txt", "");
    dir_.Write("a b.txt", "spaced");
    ::mkdir(dir_.File("docs").c_str(), 0755);
    dir_.Write("docs/index.htm", "<p>docs</p>");
    ::mkdir(dir_.File("plain").c_str(), 0755);
    dir_.Write("plain/one.txt", std::string(1536, 'x'));
    dir_.Write("plain/two.txt", std::string(1023, 'y'));
    ::mkdir(dir_.File("plain/sub").c_str(), 0755);
    ::mkdir(dir_.File("vacant").c_str(), 0755);
    ::mkdir(dir_.File("Case").c_str(), 0755);
    dir_.Write("Case/File.TXT", "case");
    ::mkdir(dir_.File("long").c_str(), 0755);
    dir_.Write("long/" + LongName(64), "truncated");
    ::mkfifo(dir_.File("pipe").c_str(), 0644);
    // The return values are ignored; if a link cannot be made, it is simply missing from the tree.
    [[maybe_unused]] int a = ::symlink("/etc", dir_.File("outside").c_str());
    [[maybe_unused]] int b = ::symlink("k.bin", dir_.File("inside.bin").c_str());
}

}  // namespace quilo::test
