#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quilo::test {

// Stands in for a verified console: takes every message the services queue for
// the console, acknowledges synchronous ones, and keeps them for the test.
class ConsoleRecorder {
public:
    struct Message {
        uint32_t type;
        std::vector<uint8_t> data;
    };

    ConsoleRecorder();
    ~ConsoleRecorder();
    ConsoleRecorder(const ConsoleRecorder&) = delete;
    ConsoleRecorder& operator=(const ConsoleRecorder&) = delete;

    std::vector<Message> OfType(uint32_t type) const;
    // Log lines (kind 1) without their time prefix.
    std::vector<std::string> LogLines() const;
    bool HasLogLine(const std::string& text) const;

private:
    void Run();

    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quilo::test
