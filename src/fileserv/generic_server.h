#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/event.h"
#include "platform/unique_fd.h"

namespace quilo::fileserv {

class CGenericServer;

// What a failure report carries: the system text, the reporting function and
// the site within it.
struct ErrorInfo {
    char text[100] = {};
    char function[40] = {};
    int32_t line = 0;
};

// One accepted connection, owned by its connection thread.
struct ClientContext {
    CGenericServer* server = nullptr;
    UniqueFd socket;
    char address[16] = {};  // dotted decimal of the peer
    uint16_t port = 0;      // the peer's port as its socket address holds it (network order)
    uint64_t threadId = 0;  // the connection thread's entry in the lists
};

// A connection thread as the lists keep it. The thread runs with a small
// stack of its own (pthread), and its body sets `done` as its very last
// step, so a join can be bounded in time.
struct ThreadEntry {
    struct Completion {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Where a connection thread that has ended its connection waits a while
    // for the next one, so that a stream of short connections does not pay a
    // thread start (and a stack) for each.
    struct Handoff {
        std::mutex mutex;
        std::condition_variable cv;
        ClientContext* next = nullptr;
        bool quit = false;
    };
    pthread_t handle{};
    uint64_t id = 0;
    std::shared_ptr<Completion> completion;
    std::shared_ptr<Handoff> handoff;
};

// Event codes of the two handlers. The HTTP server adds 26 to 36.
enum GenericServerEvent : int {
    kEvThreadCreate = 0,
    kEvClientEvent = 1,
    kEvClientSelect = 2,
    kEvClientWait = 3,
    kEvClientEnum = 4,
    kEvTransmit = 6,
    kEvReceive = 7,
    kEvThreadNotFound = 8,
    kEvRunFailed = 9,
    kEvWaitTimeout = 10,
    kEvShutdownWait = 11,
    kEvTerminate = 12,
    kEvSocketLibrary = 13,
    kEvSocketVersion = 14,
    kEvSocketCreate = 15,
    kEvBindNotAvailable = 16,
    kEvBindInUse = 17,
    kEvBindOther = 18,
    kEvListen = 19,
    kEvCreateEvent = 20,
    kEvSelectAccept = 21,
    kEvAcceptWait = 22,
    kEvAcceptEnum = 23,
    kEvAccept = 24,
};

inline constexpr unsigned kThreadExitCode = 4660;
// A request head may not grow beyond this; the connection is closed unanswered.
inline constexpr size_t kMaxRequestHead = 64 * 1024;
// Connections served at once; the accept thread waits for a free slot.
inline constexpr size_t kMaxConnections = 4096;
inline constexpr size_t kConnectionStack = 256 * 1024;
inline constexpr size_t kReceiveChunk = 100000;
// How long a connection thread waits for another connection before it ends.
inline constexpr int kThreadParkMs = 2000;

using ServerEventHandler = void (*)(int code, const ErrorInfo* info);
using ClientEventHandler = void (*)(int code, const ClientContext* client, const ErrorInfo* info);

// What ParseRequest hands back besides the response text: an open file whose
// content (or a range of it) follows the text.
struct FileAnswer {
    UniqueFd file;
    uint64_t size = 0;
    uint64_t rangeStart = UINT64_MAX;  // all ones: no range
    uint64_t rangeEnd = UINT64_MAX;    // all ones: to the end of the file
};

// A TCP server that knows nothing of the protocol it serves: one accept
// thread, one thread per connection and a helper thread that joins finished
// connection threads. A derived class says when a request head is whole and
// turns it into an answer.
class CGenericServer {
public:
    CGenericServer() = default;
    virtual ~CGenericServer();
    CGenericServer(const CGenericServer&) = delete;
    CGenericServer& operator=(const CGenericServer&) = delete;

    virtual int OnNewClient(const char* address, uint16_t port) = 0;
    virtual int OnDataSent(uint64_t bytes) = 0;
    virtual bool IsComplete(std::string_view request) = 0;
    // False: close without an answer. True: send `response`, then the file
    // when `answer.file` is open. `keepAlive` comes in as the request asks
    // and goes out as the answer allows.
    virtual bool ParseRequest(std::string_view request, std::string& response, bool& keepAlive,
                              ClientContext& client, FileAnswer& answer) = 0;

    // `bindAddress` in network order (0: every interface); `idleTimeoutMs` 0: no limit.
    bool Run(uint32_t bindAddress, uint16_t port, uint32_t idleTimeoutMs);
    bool Shutdown();
    bool AddClient(UniqueFd socket, const char* address, uint16_t port);

    void SetServerEventHandler(ServerEventHandler handler) { serverHandler_ = handler; }
    void SetClientEventHandler(ClientEventHandler handler) { clientHandler_ = handler; }
    bool running() const { return running_; }
    // The port the listening socket is bound to (the one asked for, or the
    // one the system chose for port 0).
    uint16_t boundPort() const { return boundPort_.load(); }
    size_t runningConnections();
    // Connection threads waiting for their next connection.
    size_t IdleThreads();

protected:
    void ReportServer(int code, const char* function, int line, std::string_view text) const;
    void ReportClient(int code, const ClientContext* client, const char* function, int line,
                      std::string_view text) const;

private:
    static void* AcceptThread(void* server);
    static void* HelperThread(void* server);

    void AcceptLoop();
    // Accepts what is queued; false when the accept thread must end.
    bool AcceptPending(int listener, bool& outOfDescriptors);
    void HelperLoop();
    void ServeConnection(ClientContext& client);
    // Frees the context and moves the thread's entry out of the running
    // list: to the idle list when it will wait for another connection
    // (`park`), else to the finished list.
    // Returns whether the thread parks.
    bool CleanupThread(ClientContext* client, uint64_t threadId, bool park = false);
    ClientContext* WaitForNextClient(ThreadEntry::Handoff& handoff, uint64_t threadId);
    // The body of a connection thread: serves its connection, then those
    // handed to it while it waits.
    void ClientThread(ClientContext* client, std::shared_ptr<ThreadEntry::Handoff> handoff);
    bool WaitForFreeSlot();
    void WakeIdleThreads();
    void JoinFinished();
    bool StartServerThread(void* (*body)(void*), ThreadEntry& entry);
    bool WaitEnded(ThreadEntry& entry, int timeoutMs);
    // Joins an ended thread, or lets one that did not end run out (code 12
    // when even that fails).
    void Release(ThreadEntry& entry, bool ended, const char* function);
    // A finished connection thread: waited for, reported (10) when late.
    bool JoinWithin(ThreadEntry& entry, int timeoutMs);
    bool EnterStarted();

    enum class Step { Next, Close };
    Step ReadHead(ClientContext& client, std::string& buffer, char* chunk, size_t& headLength);
    Step Answer(ClientContext& client, std::string_view head, bool& keepAlive);
    bool SendAll(ClientContext& client, const char* data, size_t length, int flags);
    bool SendFile(ClientContext& client, int fd, uint64_t offset, uint64_t length);
    bool WaitWritable(int fd);
    void LingeringClose(ClientContext& client, bool unread);

    ThreadEntry acceptThread_;
    ThreadEntry helperThread_;
    uint32_t bindAddress_ = 0;
    Event stopEvent_{true};
    Event startedEvent_{false};
    std::atomic<bool> acceptFailed_{false};
    std::list<ThreadEntry> runningList_;
    std::list<ThreadEntry> finishedList_;
    std::list<ThreadEntry> idleList_;  // threads waiting for a connection
    std::atomic<bool> stopping_{false};
    std::mutex clientLock_;
    std::mutex listLock_;
    std::condition_variable slotFreed_;
    uint16_t port_ = 0;
    std::atomic<uint16_t> boundPort_{0};
    uint32_t idleTimeoutMs_ = 0;
    bool running_ = false;
    ServerEventHandler serverHandler_ = nullptr;
    ClientEventHandler clientHandler_ = nullptr;
};

// The refusal applied to a request head before it is parsed: ".." not
// followed by a space, or "%2e%2e" followed by neither a space nor "%20".
bool TraversalGuard(std::string_view request);

// The request-parser check: the head must be one whole request that
// announces no body. Sets `keepAlive` as the request asks.
bool CheckRequestHead(std::string_view head, bool& keepAlive);

// Length of the first request head in `buffer` (through its blank line), or 0.
size_t RequestHeadLength(std::string_view buffer);

}  // namespace quilo::fileserv
