#include "platform/trace_channel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace quilo {
namespace {

std::mutex g_traceMutex;
std::function<void(std::string_view)> g_sink;
std::atomic<bool> g_hasSink{false};

// Developer traces are for developers: nothing unless QUILO_TRACE asks for
// them ("-" for standard error, else a file), so that an operator's terminal
// or journal shows the log lines alone.
bool DefaultChannelOff() {
    const char* target = std::getenv("QUILO_TRACE");
    return !target || !*target || std::strcmp(target, "off") == 0;
}

void WriteDefault(std::string_view line) {
    if (DefaultChannelOff()) return;
    const char* target = std::getenv("QUILO_TRACE");
    if (std::strcmp(target, "-") == 0) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    if (FILE* f = std::fopen(target, "a")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

}  // namespace

void WriteTrace(std::string_view line) {
    std::lock_guard lock(g_traceMutex);
    if (g_sink) {
        g_sink(line);
        return;
    }
    WriteDefault(line);
}

void SetTraceSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_traceMutex);
    g_sink = std::move(sink);
    g_hasSink = static_cast<bool>(g_sink);
}

bool TraceWanted() { return g_hasSink.load(std::memory_order_relaxed) || !DefaultChannelOff(); }

}  // namespace quilo
