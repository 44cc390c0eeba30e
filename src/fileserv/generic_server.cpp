/*
 * Serves HTTP requests over IPv4 TCP, answering each with a response head and, when there is one,
 * a byte range of a file sent with sendfile. Run starts an accept thread, which binds, listens and
 * hands each accepted socket to a connection thread, and a helper thread that joins finished
 * connection threads. A connection thread loops in ServeConnection: it reads a request head, vets
 * it, answers, and repeats while keep-alive holds. It then parks on the idle list, where AddClient
 * can hand it the next connection, or it retires to the finished list. listLock_ guards the
 * running, idle and finished lists, and every wait also watches stopEvent_, which is how Shutdown
 * ends all threads.
 */
#include "fileserv/generic_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/system_info.h"

namespace quilo::fileserv {
namespace {

// How long Run waits for each started signal: once for the accept thread, then once for the helper
// thread.
constexpr int kStartWaitMs = 30000;
// The bound on each wait for a thread's end, used by Run on failure, by the helper's joins and by
// Shutdown.
constexpr int kJoinWaitMs = 1000;
// Period of the helper's joins; it also sets how often a full connection table and Shutdown look
// at the stop event again.
constexpr int kHelperPeriodMs = 100;
constexpr int kAcceptRetryMs = 100;
// The longest a closing connection reads and drops what the peer still sends,
// so that our close does not reset the connection under the answer's tail.
constexpr int kLingerMs = 2000;
// One sendfile call never moves more than this; the kernel caps a call at
// 0x7ffff000 bytes anyway.
constexpr uint64_t kTransmitChunk = 2147418111;

// Thread ids come from one process-wide counter that starts at 1, so ids stay distinct across the
// accept, helper and connection threads of every server.
std::atomic<uint64_t> g_nextThreadId{1};

// Handed to a new thread through pthread_create's single pointer; the trampoline owns it once
// creation succeeds.
struct ThreadStart {
    std::function<void()> body;
    std::shared_ptr<ThreadEntry::Completion> completion;
};

// Takes ownership of the start block, so it is freed when the body returns. The completion
// outlives the block because the ThreadEntry holds its own reference to it.
void* ThreadTrampoline(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    // sendfile has no MSG_NOSIGNAL: a peer that went away must give EPIPE
    // on this thread, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    start->body();
    {
        // done is set under the mutex before notifying, so a WaitEnded that checks its predicate
        // cannot miss the wake-up.
        std::lock_guard lock(start->completion->mutex);
        start->completion->done = true;
    }
    start->completion->cv.notify_all();
    return reinterpret_cast<void*>(static_cast<uintptr_t>(kThreadExitCode));
}

// Starts a thread with a small stack; fills the entry on success and sets errno on failure.
bool SpawnThread(std::function<void()> body, ThreadEntry& entry) {
    // The completion is shared by the entry and the start block, so whichever of them is released
    // last frees it.
    auto start = std::make_unique<ThreadStart>();
    start->body = std::move(body);
    start->completion = std::make_shared<ThreadEntry::Completion>();
    entry.completion = start->completion;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kConnectionStack);
    const int error = pthread_create(&entry.handle, &attributes, ThreadTrampoline, start.get());
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        // Without a completion, WaitEnded reports the entry as ended and Release does nothing, so
        // a failed spawn is never joined.
        entry.completion.reset();
        return false;
    }
    // Ownership passes to the new thread only now; on failure the unique_ptr frees the block here.
    start.release();
    return true;
}

// Truncates to size - 1 bytes and always terminates, so size must be at least 1: with size 4,
// "abcdef" becomes "abc".
void CopyCut(char* field, size_t size, std::string_view text) {
    const size_t length = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

ErrorInfo MakeErrorInfo(const char* function, int line, std::string_view text) {
    ErrorInfo info;
    CopyCut(info.text, sizeof info.text, text);
    CopyCut(info.function, sizeof info.function, function);
    info.line = line;
    return info;
}

std::string SystemText(int error) { return ErrorText(error).substr(0, 99); }

// EINVAL is grouped with EADDRINUSE, so both are reported as the address being in use.
int BindFailureCode(int error) {
    if (error == EADDRNOTAVAIL) return kEvBindNotAvailable;
    if (error == EADDRINUSE || error == EINVAL) return kEvBindInUse;
    return kEvBindOther;
}

// A negative deadline means no limit and gives -1, an endless wait; otherwise the result is
// clamped at 0. A deadline of 1500 gives 300 at time 1200 and 0 at time 1600.
int RemainingMs(int64_t deadline) {
    if (deadline < 0) return -1;
    return static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs()));
}

}  // namespace

// Accepts a request unless ".." or "%2e%2e" appears without a following separator. Each form is
// looked for only at its first place: "GET /a/.. HTTP/1.1" passes because a space follows "..",
// while "GET /../x" fails on the '/', and ".." at the very end fails too.
bool TraversalGuard(std::string_view request) {
    // The text is read as a C string: what follows a NUL is not looked at.
    request = request.substr(0, request.find('\0'));
    const size_t dots = request.find("..");
    if (dots != std::string_view::npos && (dots + 2 >= request.size() || request[dots + 2] != ' ')) return false;
    const size_t encoded = request.find("%2e%2e");
    if (encoded == std::string_view::npos) return true;
    std::string_view after = request.substr(encoded + 6);
    return after.starts_with(' ') || after.starts_with("%20");
}

// Returns the head's length including the blank line, or 0 while that line has not arrived; "GET /
// HTTP/1.1\r\n\r\n" gives 14 + 4 = 18.
size_t RequestHeadLength(std::string_view buffer) {
    const size_t end = buffer.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : end + 4;
}

// The head must parse without error as exactly one complete message that uses every byte;
// keepAlive is written only on success.
bool CheckRequestHead(std::string_view head, bool& keepAlive) {
    struct State {
        int complete = 0;
    } state;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &state;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    // A lambda without captures converts to the plain function pointer that http_parser expects;
    // the count comes back through parser.data.
    settings.on_message_complete = [](http_parser* p) {
        ++static_cast<State*>(p->data)->complete;
        return 0;
    };
    const size_t parsed = http_parser_execute(&parser, &settings, head.data(), head.size());
    if (HTTP_PARSER_ERRNO(&parser) != HPE_OK) return false;
    // A head that announces a body never completes here: we take no bodies.
    if (state.complete != 1 || parsed != head.size()) return false;
    keepAlive = http_should_keep_alive(&parser) != 0;
    return true;
}

// Shutdown returns at once when the server is not running, so destroying a server that never ran
// does nothing.
CGenericServer::~CGenericServer() { Shutdown(); }

// The ErrorInfo lives on this stack frame, so the pointer handed to the handler is valid only
// during the call.
void CGenericServer::ReportServer(int code, const char* function, int line, std::string_view text) const {
    if (!serverHandler_) return;
    const ErrorInfo info = MakeErrorInfo(function, line, text);
    serverHandler_(code, &info);
}

void CGenericServer::ReportClient(int code, const ClientContext* client, const char* function, int line,
                                  std::string_view text) const {
    if (!clientHandler_) return;
    const ErrorInfo info = MakeErrorInfo(function, line, text);
    clientHandler_(code, client, &info);
}

// Lock order is listLock_ first, then each handoff mutex. A parked thread woken with quit and no
// connection finds itself on the idle list and moves to the finished list.
void CGenericServer::WakeIdleThreads() {
    std::lock_guard lock(listLock_);
    for (ThreadEntry& entry : idleList_) {
        {
            std::lock_guard handoffLock(entry.handoff->mutex);
            entry.handoff->quit = true;
        }
        entry.handoff->cv.notify_one();
    }
}

size_t CGenericServer::IdleThreads() {
    std::lock_guard lock(listLock_);
    return idleList_.size();
}

size_t CGenericServer::runningConnections() {
    std::lock_guard lock(listLock_);
    return runningList_.size();
}

// The thread gets the server as its void* argument, as the static thread functions expect.
bool CGenericServer::StartServerThread(void* (*body)(void*), ThreadEntry& entry) {
    entry.id = g_nextThreadId.fetch_add(1);
    return SpawnThread([this, body] { body(this); }, entry);
}

// Returns true for an entry without a thread, false when the timeout passes before the thread sets
// done.
bool CGenericServer::WaitEnded(ThreadEntry& entry, int timeoutMs) {
    if (!entry.completion) return true;
    std::unique_lock lock(entry.completion->mutex);
    return entry.completion->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                         [&] { return entry.completion->done; });
}

// The completion is dropped first, so a second Release of the same entry is a no-op. pthread_join
// runs only for a thread already seen to end, so it does not block for long.
void CGenericServer::Release(ThreadEntry& entry, bool ended, const char* function) {
    if (!entry.completion) return;
    entry.completion.reset();
    if (ended) {
        pthread_join(entry.handle, nullptr);
        return;
    }
    // No thread is killed: one that did not end is left to run out on its
    // own, as a closed handle leaves a thread running.
    if (const int error = pthread_detach(entry.handle); error != 0)
        ReportServer(kEvTerminate, function, __LINE__, SystemText(error));
}

// Used by the helper for finished connection threads; a thread that overruns is reported and
// detached rather than joined.
bool CGenericServer::JoinWithin(ThreadEntry& entry, int timeoutMs) {
    const bool ended = WaitEnded(entry, timeoutMs);
    if (!ended) ReportServer(kEvWaitTimeout, "CGenericServer::HelperThread", __LINE__, "WAIT_TIMEOUT");
    Release(entry, ended, "CGenericServer::HelperThread");
    return ended;
}

// The accept thread sets the started event on success and on failure alike, so acceptFailed_ tells
// the two apart.
bool CGenericServer::EnterStarted() {
    if (!startedEvent_.Wait(kStartWaitMs)) {
        ReportServer(kEvWaitTimeout, "CGenericServer::Run", __LINE__, "WAIT_TIMEOUT");
        return false;
    }
    return !acceptFailed_.load();
}

bool CGenericServer::Run(uint32_t bindAddress, uint16_t port, uint32_t idleTimeoutMs) {
    bindAddress_ = bindAddress;
    if (running_) {
        ReportServer(kEvRunFailed, "CGenericServer::Run", __LINE__, SystemText(EBUSY));
        return false;
    }
    port_ = port;
    idleTimeoutMs_ = idleTimeoutMs;
    // An event without a descriptor could never be waited for: a stop would
    // go unnoticed. Descriptors running out is what makes eventfd fail.
    if (stopEvent_.fd() < 0 || startedEvent_.fd() < 0) {
        ReportServer(kEvCreateEvent, "CGenericServer::Run", __LINE__, SystemText(EMFILE));
        return false;
    }
    // Cleared so that a stop or started signal left from an earlier run is not taken for one of
    // this run.
    stopEvent_.Reset();
    startedEvent_.Reset();
    acceptFailed_ = false;
    stopping_ = false;
    // The accept thread starts first, so the helper is started only once the port is known to be
    // listening.
    if (!StartServerThread(AcceptThread, acceptThread_)) {
        ReportServer(kEvRunFailed, "CGenericServer::Run", __LINE__, SystemText(errno));
        return false;
    }
    // The accept thread reports its own failure (bind, listen) and ends; it
    // then signals the started event too, so that Run does not sit out its
    // whole wait for a thread that is already gone.
    if (!EnterStarted()) {
        // Setting stop lets a thread that is merely slow leave its loop at its next wait.
        stopEvent_.Set();
        Release(acceptThread_, WaitEnded(acceptThread_, kJoinWaitMs), "CGenericServer::Run");
        return false;
    }
    if (!StartServerThread(HelperThread, helperThread_)) {
        ReportServer(kEvRunFailed, "CGenericServer::Run", __LINE__, SystemText(errno));
        stopEvent_.Set();
        Release(acceptThread_, WaitEnded(acceptThread_, kJoinWaitMs), "CGenericServer::Run");
        return false;
    }
    // The helper signals the same started event when it begins.
    if (!EnterStarted()) {
        stopEvent_.Set();
        Release(acceptThread_, WaitEnded(acceptThread_, kJoinWaitMs), "CGenericServer::Run");
        Release(helperThread_, WaitEnded(helperThread_, kJoinWaitMs), "CGenericServer::Run");
        return false;
    }
    // Set only once both threads are up; until then Shutdown returns false and does nothing.
    running_ = true;
    return true;
}

void* CGenericServer::AcceptThread(void* server) {
    static_cast<CGenericServer*>(server)->AcceptLoop();
    return nullptr;
}

void CGenericServer::AcceptLoop() {
    const char* kFunction = "CGenericServer::AcceptThread";
    // Records the failure, marks acceptFailed_ and wakes Run; returning through it ends the
    // thread, and UniqueFd closes the listener.
    auto fail = [&](int code, int line, int error) {
        ReportServer(code, kFunction, line, SystemText(error));
        acceptFailed_ = true;
        startedEvent_.Set();
    };
    // The listener is non-blocking so AcceptPending can tell from EAGAIN that the backlog is
    // empty.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return fail(kEvSocketCreate, __LINE__, errno);
    // A restarted service must be able to bind while old connections linger
    // in TIME_WAIT; this does not let two listeners share the port.
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // s_addr is in network byte order and the value is stored as it stands, so callers pass
    // bindAddress in that order; only the port is converted here.
    address.sin_addr.s_addr = bindAddress_;
    address.sin_port = htons(port_);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        return fail(BindFailureCode(error), __LINE__, error);
    }
    if (::listen(listener.get(), 65535) != 0) return fail(kEvListen, __LINE__, errno);
    // Reads back the real port, which is what boundPort_ needs when port_ is 0 and the kernel
    // picks one.
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
        boundPort_ = ntohs(address.sin_port);
    // Signalled only after listen, so a true from Run means connections can already queue.
    startedEvent_.Set();

    bool outOfDescriptors = false;
    // At the connection limit the thread does not accept at all, and new connections wait in the
    // backlog.
    while (WaitForFreeSlot()) {
        // WaitForAny gives the index of the ready item, so 1 here means the listener and 0 means
        // stop.
        const int ready = WaitForAny({Waitable::Of(stopEvent_), Waitable::Readable(listener.get())}, -1);
        if (ready == kWaitFailed) {
            ReportServer(kEvAcceptWait, kFunction, __LINE__, SystemText(errno));
            break;
        }
        if (ready != 1 || !AcceptPending(listener.get(), outOfDescriptors)) break;
    }
}

// Returns false only when a stop is seen, and true to go back to waiting on the listener.
bool CGenericServer::AcceptPending(int listener, bool& outOfDescriptors) {
    const char* kFunction = "CGenericServer::AcceptThread";
    // A burst of connections is taken in one wake-up, a bounded number at a
    // time so that the stop and the connection limit are looked at in between.
    for (int taken = 0; taken < 64; ++taken) {
        // The slot is checked again before each accept after the first, since AcceptLoop has just
        // checked it.
        if (taken > 0 && !WaitForFreeSlot()) return false;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        UniqueFd connection(
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return true;
            // These errors concern one pending connection only, so the next accept is tried at
            // once; each still counts toward the bound.
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EMFILE || error == ENFILE) {
                // The pending connection stays queued; retrying at once would spin.
                if (!outOfDescriptors) ReportServer(kEvAccept, kFunction, __LINE__, SystemText(error));
                outOfDescriptors = true;
                // Only the first failure of a run is reported. stopEvent_.Wait returns true on
                // stop, which ends the accept loop.
                return !stopEvent_.Wait(kAcceptRetryMs);
            }
            ReportServer(kEvAccept, kFunction, __LINE__, SystemText(error));
            return true;
        }
        outOfDescriptors = false;
        const int on = 1;
        ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        char text[16];
        const auto* bytes = reinterpret_cast<const uint8_t*>(&peer.sin_addr.s_addr);
        std::snprintf(text, sizeof text, "%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
        // The port is passed as it stands, in network byte order.
        AddClient(std::move(connection), text, peer.sin_port);
    }
    return true;
}

// slotFreed_ is notified by CleanupThread; the timed wait makes the stop event get checked each
// period while the table is full. Returns false only on stop.
bool CGenericServer::WaitForFreeSlot() {
    std::unique_lock lock(listLock_);
    while (runningList_.size() >= kMaxConnections) {
        slotFreed_.wait_for(lock, std::chrono::milliseconds(kHelperPeriodMs));
        if (stopEvent_.Wait(0)) return false;
    }
    return true;
}

// The heap context passes to the serving thread, which deletes it in CleanupThread. The most
// recently parked thread, at the back of the idle list, is reused first.
bool CGenericServer::AddClient(UniqueFd socket, const char* address, uint16_t port) {
    OnNewClient(address, port);
    // CleanupThread deletes contexts under the same lock.
    std::lock_guard clientLock(clientLock_);
    auto* context = new ClientContext;
    context->server = this;
    context->socket = std::move(socket);
    CopyCut(context->address, sizeof context->address, address);
    context->port = port;
    {
        // A thread that has ended its last connection takes this one.
        std::unique_lock listLock(listLock_);
        if (!idleList_.empty()) {
            auto it = std::prev(idleList_.end());
            context->threadId = it->id;
            std::shared_ptr<ThreadEntry::Handoff> handoff = it->handoff;
            // The entry moves to the running list before the handoff, so a parked thread whose
            // wait times out does not find itself idle and waits for this connection instead of
            // retiring.
            runningList_.splice(runningList_.end(), idleList_, it);
            // The list lock is dropped before the handoff mutex is taken, so the listLock_ then
            // handoff order is kept.
            listLock.unlock();
            {
                std::lock_guard lock(handoff->mutex);
                handoff->next = context;
            }
            handoff->cv.notify_one();
            return true;
        }
    }
    ThreadEntry entry;
    entry.id = g_nextThreadId.fetch_add(1);
    entry.handoff = std::make_shared<ThreadEntry::Handoff>();
    context->threadId = entry.id;
    auto handoff = entry.handoff;
    // The lambda keeps its own copy of the handoff pointer, so the Handoff lives as long as the
    // thread.
    if (!SpawnThread([context, handoff] { context->server->ClientThread(context, handoff); }, entry)) {
        // Nothing was started: the context goes with the failed attempt.
        const int error = errno;
        delete context;
        ReportClient(kEvThreadCreate, nullptr, "CGenericServer::AddClient", __LINE__, SystemText(error));
        return true;
    }
    std::lock_guard listLock(listLock_);
    runningList_.push_back(std::move(entry));
    return true;
}

// Frees the context, then moves the thread's entry to the idle list when parking is asked and
// Shutdown has not begun, else to the finished list for the helper to join. Returns whether the
// thread should wait for another connection.
bool CGenericServer::CleanupThread(ClientContext* client, uint64_t threadId, bool park) {
    {
        std::lock_guard lock(clientLock_);
        delete client;
    }
    std::lock_guard lock(listLock_);
    auto it = std::find_if(runningList_.begin(), runningList_.end(),
                           [&](const ThreadEntry& e) { return e.id == threadId; });
    // A thread without an entry simply ends.
    if (it == runningList_.end()) {
        ReportClient(kEvThreadNotFound, nullptr, "CGenericServer::CleanupThread", __LINE__, "");
        return false;
    }
    park = park && !stopping_;
    auto& next = park ? idleList_ : finishedList_;
    next.splice(next.end(), runningList_, it);
    slotFreed_.notify_one();
    return park;
}

// Waits up to kThreadParkMs for a connection or a quit. With neither, the thread retires by
// leaving the idle list under listLock_, the lock AddClient holds to take an idle thread, so
// exactly one of the two succeeds.
ClientContext* CGenericServer::WaitForNextClient(ThreadEntry::Handoff& handoff, uint64_t threadId) {
    {
        std::unique_lock lock(handoff.mutex);
        handoff.cv.wait_for(lock, std::chrono::milliseconds(kThreadParkMs),
                            [&] { return handoff.next || handoff.quit; });
        if (handoff.next) return std::exchange(handoff.next, nullptr);
    }
    {
        std::lock_guard lock(listLock_);
        // Found on the idle list: no AddClient took it, so it retires to the finished list.
        auto it = std::find_if(idleList_.begin(), idleList_.end(), [&](const ThreadEntry& e) { return e.id == threadId; });
        if (it != idleList_.end()) {
            finishedList_.splice(finishedList_.end(), idleList_, it);
            return nullptr;
        }
    }
    // AddClient took this thread off the idle list just now: its connection
    // is on the way.
    std::unique_lock lock(handoff.mutex);
    handoff.cv.wait(lock, [&] { return handoff.next != nullptr; });
    return std::exchange(handoff.next, nullptr);
}

// One thread serves connections one after another under the same id, and ends when CleanupThread
// declines to park it or no connection arrives in time.
void CGenericServer::ClientThread(ClientContext* client, std::shared_ptr<ThreadEntry::Handoff> handoff) {
    while (client) {
        ServeConnection(*client);
        const uint64_t id = client->threadId;
        if (!CleanupThread(client, id, true)) return;
        client = WaitForNextClient(*handoff, id);
    }
}

void* CGenericServer::HelperThread(void* server) {
    static_cast<CGenericServer*>(server)->HelperLoop();
    return nullptr;
}

// Signals Run first, then joins finished connection threads every period until stop.
void CGenericServer::HelperLoop() {
    startedEvent_.Set();
    while (!stopEvent_.Wait(kHelperPeriodMs)) JoinFinished();
}

void CGenericServer::JoinFinished() {
    // Taken out of the list first, so that connections ending meanwhile do
    // not wait for the joins.
    std::list<ThreadEntry> finished;
    {
        std::lock_guard lock(listLock_);
        finished.swap(finishedList_);
    }
    // Each join waits at most kJoinWaitMs; a thread that has not ended is detached in Release.
    for (ThreadEntry& entry : finished) JoinWithin(entry, kJoinWaitMs);
}

// stopping_ is set first so CleanupThread parks no more threads. The two thread waits share one
// deadline: if the accept thread takes 400 ms, the helper gets the remaining 600 ms.
bool CGenericServer::Shutdown() {
    if (!running_) return false;
    stopping_ = true;
    stopEvent_.Set();
    WakeIdleThreads();
    const int64_t deadline = MonotonicMs() + kJoinWaitMs;
    const bool acceptEnded = WaitEnded(acceptThread_, kJoinWaitMs);
    const bool helperEnded = WaitEnded(helperThread_, RemainingMs(deadline));
    const bool ended = acceptEnded && helperEnded;
    if (!ended) ReportServer(kEvShutdownWait, "CGenericServer::Shutdown", __LINE__, "WAIT_TIMEOUT | WAIT_FAILED");
    Release(acceptThread_, acceptEnded, "CGenericServer::Shutdown");
    Release(helperThread_, helperEnded, "CGenericServer::Shutdown");
    // Every wait of a connection watches the stop event, so this ends soon.
    while (runningConnections() > 0 || IdleThreads() > 0) {
        WakeIdleThreads();
        SleepMs(kHelperPeriodMs);
    }
    // The helper has already stopped, so the remaining finished threads are joined here.
    JoinFinished();
    running_ = false;
    return ended;
}

// --- one connection -------------------------------------------------------

void CGenericServer::ServeConnection(ClientContext& client) {
    // Holds bytes received past one head, which become the start of the next pipelined request.
    std::string buffer;
    // One receive buffer per thread, kept while the thread serves
    // connections; left uninitialised, so that only what a receive writes
    // ever becomes resident.
    thread_local std::unique_ptr<char[]> chunk(new char[kReceiveChunk]);
    for (;;) {
        size_t headLength = 0;
        if (ReadHead(client, buffer, chunk.get(), headLength) == Step::Close) return;
        const std::string_view head(buffer.data(), headLength);
        bool keepAlive = false;
        // A head that fails either check closes the connection without an answer.
        if (!TraversalGuard(head) || !CheckRequestHead(head, keepAlive)) return;
        const Step step = Answer(client, head, keepAlive);
        // Erased only after answering, because head points into the buffer.
        buffer.erase(0, headLength);
        if (step == Step::Close) return;
        if (!keepAlive) {
            ::shutdown(client.socket.get(), SHUT_WR);
            LingeringClose(client, !buffer.empty());
            return;
        }
    }
}

CGenericServer::Step CGenericServer::ReadHead(ClientContext& client, std::string& buffer, char* chunk,
                                              size_t& headLength) {
    const int fd = client.socket.get();
    // The idle time counts from the head's first byte: a head that arrives a
    // byte at a time cannot hold the connection for ever.
    int64_t deadline = idleTimeoutMs_ ? MonotonicMs() + idleTimeoutMs_ : -1;
    // Bytes left from the previous request mean the head has already begun, so the deadline is not
    // restarted for them.
    bool started = !buffer.empty();
    for (;;) {
        headLength = RequestHeadLength(buffer);
        // A head longer than kMaxRequestHead closes the connection even when it is complete.
        if (headLength > kMaxRequestHead) return Step::Close;
        if (headLength > 0) return IsComplete(std::string_view(buffer.data(), headLength)) ? Step::Next : Step::Close;
        // Without a blank line, the buffer may grow past the cap by at most one received chunk
        // before the connection closes.
        if (buffer.size() > kMaxRequestHead) return Step::Close;
        const int ready = WaitForAny({Waitable::Readable(fd), Waitable::Of(stopEvent_)}, RemainingMs(deadline));
        if (ready == kWaitFailed) {
            ReportClient(kEvClientWait, &client, "CGenericServer::ClientThread", __LINE__, SystemText(errno));
            return Step::Close;
        }
        // Index 0 is the socket; the stop event, the deadline passing or any other result closes
        // the connection.
        if (ready != 0) return Step::Close;
        const ssize_t received = ::recv(fd, chunk, kReceiveChunk, 0);
        if (received > 0) buffer.append(chunk, static_cast<size_t>(received));
        if (received == 0) return Step::Close;
        if (received < 0) {
            // Nothing to read after all, or interrupted: go back to waiting under the same
            // deadline.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            // A reset by the peer closes the connection without a report.
            if (errno != ECONNRESET)
                ReportClient(kEvReceive, &client, "CGenericServer::ClientThread", __LINE__, SystemText(errno));
            return Step::Close;
        }
        // The first byte restarts the deadline, so the wait for a request and the arrival of its
        // head each get a full idle time.
        if (!started && idleTimeoutMs_) deadline = MonotonicMs() + idleTimeoutMs_;
        started = true;
    }
}

CGenericServer::Step CGenericServer::Answer(ClientContext& client, std::string_view head, bool& keepAlive) {
    std::string response;
    FileAnswer answer;
    // ParseRequest fills in the response head and the file to send; false closes the connection
    // without sending anything.
    if (!ParseRequest(head, response, keepAlive, client, answer)) return Step::Close;
    uint64_t offset = 0;
    uint64_t length = answer.size;
    // rangeStart of UINT64_MAX means no range. With size 1000, rangeStart 200 and rangeEnd 499:
    // offset 200, available 800, length 300. An open end gives 800, and a start past the size
    // gives offset 1000 and length 0.
    if (answer.file && answer.rangeStart != UINT64_MAX) {
        offset = std::min(answer.rangeStart, answer.size);
        const uint64_t available = answer.size - offset;
        length = answer.rangeEnd == UINT64_MAX ? available
                                               : std::min(available, answer.rangeEnd - offset + 1);
    }
    // With no file or nothing to send, only the head goes, without MSG_MORE, so it is not held
    // back.
    if (!answer.file || length == 0) {
        return SendAll(client, response.data(), response.size(), 0) ? Step::Next : Step::Close;
    }
    // The head waits for the first file bytes, so a small answer leaves in one segment.
    if (!SendAll(client, response.data(), response.size(), MSG_MORE)) return Step::Close;
    return SendFile(client, answer.file.get(), offset, length) ? Step::Next : Step::Close;
}

bool CGenericServer::WaitWritable(int fd) {
    // The stop event is polled next to the socket, so a stop ends a blocked send.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopEvent_.fd(), POLLIN, 0}};
    // An idle time of 0 waits without limit; each call, and each EINTR retry, starts the full time
    // again.
    const int timeout = idleTimeoutMs_ ? static_cast<int>(idleTimeoutMs_) : -1;
    for (;;) {
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) continue;
        // A reader that takes nothing for a whole idle time is let go.
        if (ready <= 0 || fds[1].revents) return false;
        // An error or hang-up without POLLOUT ends the send.
        return (fds[0].revents & POLLOUT) != 0;
    }
}

bool CGenericServer::SendAll(ClientContext& client, const char* data, size_t length, int flags) {
    const int fd = client.socket.get();
    while (length > 0) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of SIGPIPE; the socket is
        // non-blocking, so a full send buffer gives EAGAIN and a wait.
        const ssize_t sent = ::send(fd, data, length, flags | MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitWritable(fd)) continue;
            return false;
        }
        ReportClient(kEvTransmit, &client, "CGenericServer::ClientThread", __LINE__, SystemText(errno));
        return false;
    }
    return true;
}

bool CGenericServer::SendFile(ClientContext& client, int file, uint64_t offset, uint64_t length) {
    const int fd = client.socket.get();
    // sendfile advances position itself, so the loop only counts down length.
    off_t position = static_cast<off_t>(offset);
    while (length > 0) {
        // Each call is capped at kTransmitChunk and the loop sends the rest.
        const size_t chunk = static_cast<size_t>(std::min(length, kTransmitChunk));
        const ssize_t sent = ::sendfile(fd, file, &position, chunk);
        if (sent > 0) {
            length -= static_cast<uint64_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (WaitWritable(fd)) continue;
            return false;
        }
        // Zero bytes: the file became shorter than the length we announced;
        // the only honest end is to close the connection.
        const int error = sent == 0 ? ESPIPE : errno;
        ReportClient(kEvTransmit, &client, "CGenericServer::ClientThread", __LINE__, SystemText(error));
        return false;
    }
    return true;
}

void CGenericServer::LingeringClose(ClientContext& client, bool unread) {
    const int fd = client.socket.get();
    int pending = 0;
    // With no unread bytes buffered and none pending in the kernel, a plain close is enough; if
    // ioctl fails, the close lingers anyway.
    if (!unread && ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0) return;
    // Closing with unread bytes resets the connection, and a reset can
    // overtake the answer's tail; read and drop until the peer closes.
    const int64_t deadline = MonotonicMs() + kLingerMs;
    char scratch[4096];
    for (;;) {
        const int ready = WaitForAny({Waitable::Readable(fd), Waitable::Of(stopEvent_)}, RemainingMs(deadline));
        // The stop event, an error or the deadline passing ends the lingering.
        if (ready != 0) return;
        const ssize_t received = ::recv(fd, scratch, sizeof scratch, 0);
        if (received == 0) return;
        // Received bytes are dropped; EAGAIN and EINTR go back to waiting until the peer closes or
        // the deadline passes.
        if (received < 0 && errno != EAGAIN && errno != EINTR) return;
    }
}

}  // namespace quilo::fileserv
