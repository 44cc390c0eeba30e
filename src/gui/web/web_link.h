#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "gui/console_client.h"
#include "gui/web/web_model.h"
#include "gui/web/web_server.h"

namespace quilo::web {

// The one thread that owns the console link: it connects and reconnects
// (every second, backing off to five while refused), feeds the model with
// decoded records and runs the commands the HTTP side submits, one at a time.
class LinkThread : public CommandSink {
public:
    LinkThread(WebModel& model, uint16_t port, std::string key);
    ~LinkThread() override;
    void Start();
    void Stop();
    void Submit(const Route& route, Json body, CommandReply reply) override;

private:
    struct Pending { Route route; Json body; CommandReply reply; };
    void Run();
    bool Connect();
    void ServeLink();
    CommandResult Execute(const Pending& command);
    CommandResult AskRunning();
    void Apply(const ConsoleFrame& frame);
    void SeedFromLogFile(const std::string& path);
    void FailPending(const std::string& why);
    bool WaitMs(int ms);

    WebModel& model_;
    uint16_t fixedPort_;
    std::string key_;
    console::ConsoleClient client_;
    bool connected_ = false;
    bool seeded_ = false;
    int backoffMs_ = 1000;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> pending_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace quilo::web
