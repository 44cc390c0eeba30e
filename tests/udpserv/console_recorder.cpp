/*
 * Keeps every message queued for the console so tests can inspect them. The constructor sets up
 * the console queue, marks the console channel's link verified and starts a thread that polls the
 * queue. The thread stores each message under the mutex and sets the channel's acknowledge event
 * when the flags ask for it. The destructor marks the link not connected, then stops and joins the
 * thread. OfType copies matching messages under the lock, and LogLines and HasLogLine build on it.
 */
#include "console_recorder.h"

#include "core/console_channel.h"
#include "core/message_queue.h"
#include "platform/event.h"

namespace quilo::test {

ConsoleRecorder::ConsoleRecorder() {
    QueueInit(kConsoleQueue, 200);
    TheConsoleChannel().linkState = kLinkVerified;
    thread_ = std::thread([this] { Run(); });
}

ConsoleRecorder::~ConsoleRecorder() {
    TheConsoleChannel().linkState = kLinkNotConnected;
    stop_ = true;
    thread_.join();
}

void ConsoleRecorder::Run() {
    while (!stop_) {
        auto message = QueueTake(kConsoleQueue);
        if (!message) {
            SleepMs(2);
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            // The type is the low 16 bits of flags: flags 0x10001 are recorded as type 1.
            messages_.push_back({message->flags & 0xFFFF, std::move(message->data)});
        }
        if (message->flags & kAcknowledgeFlag) TheConsoleChannel().acknowledge.Set();
    }
}

std::vector<ConsoleRecorder::Message> ConsoleRecorder::OfType(uint32_t type) const {
    std::lock_guard lock(mutex_);
    std::vector<Message> found;
    for (const auto& message : messages_)
        if (message.type == type) found.push_back(message);
    return found;
}

std::vector<std::string> ConsoleRecorder::LogLines() const {
    std::vector<std::string> lines;
    for (const auto& message : OfType(1)) {
        std::string line(message.data.begin(), message.data.end());
        if (!line.empty() && line.back() == '\0') line.pop_back();
        // "[MM/DD hh:mm:ss.mmm] " is 21 characters.
        lines.push_back(line.size() > 21 ? line.substr(21) : line);
    }
    return lines;
}

bool ConsoleRecorder::HasLogLine(const std::string& text) const {
    for (const auto& line : LogLines())
        if (line == text) return true;
    return false;
}

}  // namespace quilo::test
