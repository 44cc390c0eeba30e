#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fileserv/ftp_protocol.h"
#include "fileserv/ftp_server.h"
#include "platform/unique_fd.h"

namespace quilo::fileserv {

// The records shared by the server, the control threads and the transfer
// threads of the FTP service.

struct FtpUser {
    std::string name;
    std::string password;  // empty: no password
    std::string root;      // without a trailing "/" (except "/" itself)
    std::atomic<bool> enabled{true};
    uint8_t privileges = 0;
    int maxLogins = 0;     // 0 = unlimited
    int loggedIn = 0;      // guarded by the server's user lock
};

enum class DataKind { None, Passive, Active };
enum class TransferState { None, Listing, Storing, Retrieving };

struct FtpClient {
    explicit FtpClient(CFtpServer& owner) : server(owner) {}

    CFtpServer& server;
    UniqueFd control;
    uint32_t clientAddress = 0;  // network order
    uint32_t serverAddress = 0;  // network order, the address the client reached
    std::string clientText;
    std::string serverText;

    // Control-thread state.
    std::shared_ptr<FtpUser> selected;  // named by USER
    std::shared_ptr<FtpUser> user;      // logged in as
    std::string currentDirectory = "/";
    std::optional<std::string> renameFrom;  // virtual path kept by RNFR
    int passwordTries = 0;
    bool asciiType = false;
    int64_t lastActivityMs = 0;
    FtpLineReader reader;

    // Replies come from the control thread and from the transfer thread.
    std::mutex sendLock;

    // Data connection and transfer, shared with the transfer thread: ABOR
    // and the end of a transfer must never close the socket twice.
    std::mutex dataLock;
    DataKind dataKind = DataKind::None;
    UniqueFd passiveListener;
    sockaddr_in portTarget{};
    UniqueFd dataSocket;
    TransferState transfer = TransferState::None;
    uint64_t restartOffset = 0;
    bool aborted = false;
    std::thread transferThread;

    std::thread controlThread;
    std::atomic<bool> finished{false};

    // The name shown with events; replies of the transfer thread read it
    // while the control thread may log the client in or out.
    std::string UserName() const {
        std::lock_guard<std::mutex> guard(identityLock);
        return user ? user->name : std::string();
    }
    mutable std::mutex identityLock;  // guards writes of `user`
    bool LoggedIn() const { return static_cast<bool>(user); }
    bool Can(uint8_t privilege) const { return user && (user->privileges & privilege); }
    // Sends one reply (CR LF added) in one piece and raises the reply event.
    bool Reply(const std::string& text);
};

// The control thread of one client.
void RunFtpSession(const std::shared_ptr<FtpClient>& client);

}  // namespace quilo::fileserv
