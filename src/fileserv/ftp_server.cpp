/*
 * Runs the server's shared side: a user table guarded by usersLock_, a listening socket, an accept
 * thread, and the list of client sessions guarded by clientsLock_. StartListening must succeed
 * before StartAccepting, which starts AcceptLoop. That loop polls the listener in 200 ms slices,
 * wraps each accepted socket in an FtpClient, lists it and runs RunFtpSession on the client's own
 * thread. A session sets its finished flag when it ends, and a later pass of the loop joins it and
 * drops it. Stop sets stopping_, joins the accept thread, closes the listener, then shuts every
 * client socket down and joins each control thread.
 */
#include "fileserv/ftp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "fileserv/ftp_client.h"
#include "fileserv/ftp_protocol.h"
#include "platform/event.h"

namespace quilo::fileserv {
namespace {

std::string Dotted(uint32_t networkAddress) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{networkAddress};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// A lone "/" survives: "/srv/ftp//" becomes "/srv/ftp", while "/" stays "/".
std::string WithoutTrailingSlash(std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// True only when stat succeeds on an entry that is a directory; stat follows symbolic links, so a
// link to a directory passes.
bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

CFtpServer::CFtpServer(FtpEventHandlers handlers, FtpServerLimits limits)
    : handlers_(std::move(handlers)), limits_(limits) {}

CFtpServer::~CFtpServer() {
    Stop();
    DeleteAllUsers();
}

// A zero first port, a zero count, or a sum above 65535 is refused, and the previous range stays
// in place.
bool CFtpServer::SetDataPortRange(uint32_t first, uint32_t count) {
    if (first == 0 || count == 0 || first + count > 65535) return false;
    firstDataPort_ = first;
    dataPortCount_ = count;
    return true;
}

bool CFtpServer::AddUser(const std::string& name, const std::string& password, const std::string& root,
                         uint8_t privileges, int maxLogins) {
    // Length checks run before the lock is taken. An empty password is allowed and lets the user
    // log in on USER alone.
    if (name.empty() || name.size() > kFtpMaxUserName || password.size() > kFtpMaxPassword ||
        root.empty() || root.size() > kFtpMaxPath)
        return false;
    // The duplicate scan and the push_back share one hold of the lock, so two concurrent calls
    // with the same name cannot both succeed.
    std::lock_guard<std::mutex> guard(usersLock_);
    for (const auto& user : users_)
        if (user->name == name) return false;
    if (!IsDirectory(root)) {
        if (handlers_.user) handlers_.user(FtpUserEvent::InvalidRoot, {name, password, root});
        return false;
    }
    auto user = std::make_shared<FtpUser>();
    user->name = name;
    user->password = password;
    // The stored root loses its trailing slashes, while the events report the root exactly as it
    // was passed.
    user->root = WithoutTrailingSlash(root);
    // Bits outside the six privilege flags are dropped: 255 becomes 63.
    user->privileges = privileges & kFtpAllPrivileges;
    user->maxLogins = maxLogins;
    users_.push_back(user);
    if (handlers_.user) handlers_.user(FtpUserEvent::Created, {name, password, root});
    return true;
}

bool CFtpServer::DeleteUser(const std::string& name) {
    std::shared_ptr<FtpUser> removed;
    {
        std::lock_guard<std::mutex> guard(usersLock_);
        auto it = std::find_if(users_.begin(), users_.end(), [&](const auto& user) { return user->name == name; });
        if (it == users_.end()) return false;
        removed = *it;
        // Cleared under the same lock that Login tests it under, so no login can succeed on this
        // record once it has been erased.
        removed->enabled = false;
        users_.erase(it);
    }
    // Clients logged in as the user are logged out: their next command finds
    // the record disabled. The record itself goes with the last reference.
    if (handlers_.user) handlers_.user(FtpUserEvent::Deleted, {removed->name, removed->password, removed->root});
    return true;
}

// Copies the names first because DeleteUser takes usersLock_ itself. A name that another thread
// deletes in between only makes DeleteUser return false.
void CFtpServer::DeleteAllUsers() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(usersLock_);
        for (const auto& user : users_) names.push_back(user->name);
    }
    for (const auto& name : names) DeleteUser(name);
}

size_t CFtpServer::UserCount() const {
    std::lock_guard<std::mutex> guard(usersLock_);
    return users_.size();
}

// The returned pointer keeps the record alive for a session after DeleteUser erases it; such a
// record has enabled cleared.
std::shared_ptr<FtpUser> CFtpServer::FindUser(const std::string& name) const {
    std::lock_guard<std::mutex> guard(usersLock_);
    for (const auto& user : users_)
        if (user->name == name) return user;
    return nullptr;
}

bool CFtpServer::Login(FtpClient& client, const std::shared_ptr<FtpUser>& user) {
    {
        std::lock_guard<std::mutex> guard(usersLock_);
        if (!user->enabled) return false;
        // A maxLogins of 0 or less means no cap. With maxLogins 2 and two sessions already in,
        // loggedIn is 2 and a third login fails.
        if (user->maxLogins > 0 && user->loggedIn >= user->maxLogins) return false;
        ++user->loggedIn;
    }
    {
        std::lock_guard<std::mutex> guard(client.identityLock);
        client.user = user;
    }
    client.currentDirectory = "/";
    return true;
}

// A client without a user returns at once, so this can run on every USER and again at session end
// without lowering the count twice.
void CFtpServer::Logout(FtpClient& client) {
    if (!client.user) return;
    {
        std::lock_guard<std::mutex> guard(usersLock_);
        --client.user->loggedIn;
    }
    std::lock_guard<std::mutex> guard(client.identityLock);
    client.user.reset();
}

bool CFtpServer::StartListening(uint32_t address, uint16_t port) {
    FtpServerEventInfo info{address ? Dotted(address) : "INADDR_ANY", port};
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) {
        RaiseServer(FtpServerEvent::BindFailed);
        return false;
    }
    int on = 1;
    // A restart must not wait for the old connections' TIME_WAIT to pass.
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = address;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        FtpServerEvent event = FtpServerEvent::BindFailed;
        // EACCES, which bind returns for a privileged port without the right to use it, is
        // reported like an address in use.
        if (error == EADDRINUSE || error == EACCES) event = FtpServerEvent::BindInUse;
        if (error == EADDRNOTAVAIL) event = FtpServerEvent::BindNotAvailable;
        if (handlers_.server) handlers_.server(event, info);
        return false;
    }
    // Linux reads a backlog of 0 as one pending connection, so a burst of
    // clients would wait a second for their SYN to be sent again.
    if (::listen(sock.get(), SOMAXCONN) != 0) {
        if (handlers_.server) handlers_.server(FtpServerEvent::BindFailed, info);
        return false;
    }
    // With port 0 the kernel chooses the port, and getsockname reads it back so ListeningPort
    // gives the real number.
    socklen_t length = sizeof local;
    ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &length);
    boundAddress_ = address;
    boundPort_ = ntohs(local.sin_port);
    listener_ = std::move(sock);
    return true;
}

// Fails without a listener or while the accept thread runs. stopping_ is cleared first, so a loop
// started after an earlier Stop does not exit at once.
bool CFtpServer::StartAccepting() {
    if (!listener_ || acceptThread_.joinable()) return false;
    stopping_ = false;
    try {
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::system_error&) {
        RaiseServer(FtpServerEvent::NoThread);
        return false;
    }
    RaiseServer(FtpServerEvent::Accepting);
    return true;
}

void CFtpServer::RaiseServer(FtpServerEvent event) {
    if (handlers_.server)
        handlers_.server(event, {boundAddress_ ? Dotted(boundAddress_) : "INADDR_ANY", boundPort_});
}

void CFtpServer::RaiseClient(FtpClientEvent event, const FtpClient& client, const std::string& text) {
    if (handlers_.client) handlers_.client(event, {client.clientText, client.serverText, client.UserName(), text});
}

void CFtpServer::AcceptLoop() {
    while (!stopping_) {
        pollfd watch{listener_.get(), POLLIN, 0};
        // The poll slice lets Stop end the loop without closing a descriptor
        // that another thread still waits on.
        const int ready = ::poll(&watch, 1, 200);
        // Finished sessions are reaped on every slice, with or without a new connection, so their
        // threads are joined within about 200 ms.
        ReapFinishedClients();
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) break;
            continue;
        }
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        UniqueFd sock(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC));
        if (!sock) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            // Running out of descriptors or memory raises NoMemory and waits 100 ms, so the loop
            // does not spin on a listener that stays readable.
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
                RaiseServer(FtpServerEvent::NoMemory);
                SleepMs(100);
                continue;
            }
            break;
        }
        sockaddr_in local{};
        socklen_t localLength = sizeof local;
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &localLength);
        auto client = std::make_shared<FtpClient>(*this);
        client->control = std::move(sock);
        client->clientAddress = peer.sin_addr.s_addr;
        client->serverAddress = local.sin_addr.s_addr;
        client->clientText = Dotted(peer.sin_addr.s_addr);
        client->serverText = Dotted(local.sin_addr.s_addr);
        client->lastActivityMs = MonotonicMs();
        // The lock is held from the push_back through the thread start, so the pop_back on failure
        // removes this same client.
        std::lock_guard<std::mutex> guard(clientsLock_);
        clients_.push_back(client);
        RaiseClient(FtpClientEvent::NewClient, *client, {});
        try {
            client->controlThread = std::thread([client] { RunFtpSession(client); });
        } catch (const std::system_error&) {
            RaiseServer(FtpServerEvent::NoThread);
            clients_.pop_back();
        }
    }
    RaiseServer(FtpServerEvent::StoppedAccepting);
}

// Finished clients are moved out under the lock and joined after it is released, so a join never
// runs while clientsLock_ is held.
void CFtpServer::ReapFinishedClients() {
    std::list<std::shared_ptr<FtpClient>> done;
    {
        std::lock_guard<std::mutex> guard(clientsLock_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            if ((*it)->finished) {
                done.push_back(*it);
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& client : done)
        if (client->controlThread.joinable()) client->controlThread.join();
}

size_t CFtpServer::ClientCount() const {
    std::lock_guard<std::mutex> guard(clientsLock_);
    return clients_.size();
}

void CFtpServer::Stop() {
    if (!listener_ && !acceptThread_.joinable()) return;
    stopping_ = true;
    if (acceptThread_.joinable()) acceptThread_.join();
    if (listener_) {
        listener_.reset();
        RaiseServer(FtpServerEvent::StoppedListening);
    }
    std::list<std::shared_ptr<FtpClient>> all;
    {
        std::lock_guard<std::mutex> guard(clientsLock_);
        // Swapping the list out under the lock leaves the reaper nothing to join twice.
        all.swap(clients_);
    }
    // Shutting the sockets down wakes the threads that wait on them; each
    // thread closes its own descriptors.
    for (auto& client : all) {
        ::shutdown(client->control.get(), SHUT_RDWR);
        std::lock_guard<std::mutex> guard(client->dataLock);
        if (client->dataSocket) ::shutdown(client->dataSocket.get(), SHUT_RDWR);
    }
    for (auto& client : all)
        if (client->controlThread.joinable()) client->controlThread.join();
}

}  // namespace quilo::fileserv
