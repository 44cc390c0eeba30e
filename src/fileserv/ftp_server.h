#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace quilo::fileserv {

// What a user may do; a user's privilege byte holds only these six bits.
enum FtpPrivilege : uint8_t {
    kFtpReadFile = 1,        // RETR
    kFtpWriteFile = 2,       // STOR, APPE, STOU, SITE CHMOD
    kFtpDeleteFile = 4,      // DELE, RNFR
    kFtpList = 8,            // LIST, NLST, STAT with an argument
    kFtpCreateDirectory = 16,// MKD, XMKD
    kFtpDeleteDirectory = 32,// RMD, XRMD
};
inline constexpr uint8_t kFtpAnonymousPrivileges = kFtpReadFile | kFtpList;
inline constexpr uint8_t kFtpAllPrivileges = 63;

inline constexpr size_t kFtpMaxUserName = 16;
inline constexpr size_t kFtpMaxPassword = 16;

enum class FtpClientEvent {
    NewClient,
    ClientDeleted,
    ClientDisconnected,
    LoggedIn,
    UploadStarts,
    DownloadStarts,
    ListingStarts,
    DirectoryChanged,
    CommandReceived,
    ReplySent,
    TooManyTries,
    ClntReceived,
    SiteFailed,
};
enum class FtpUserEvent { Created, Deleted, InvalidRoot };
enum class FtpServerEvent {
    StoppedListening,
    Accepting,
    StoppedAccepting,
    NoMemory,
    NoThread,
    BindInUse,
    BindNotAvailable,
    BindFailed,
};

// What an event is about. Texts are empty where the event has none.
struct FtpClientEventInfo {
    std::string clientAddress;
    std::string serverAddress;
    std::string userName;  // "" before login
    std::string text;      // command line, reply, path or CLNT name
};
struct FtpUserEventInfo {
    std::string name;
    std::string password;
    std::string root;
};
struct FtpServerEventInfo {
    std::string address;  // dotted local address, or "INADDR_ANY"
    uint16_t port = 0;
};

struct FtpEventHandlers {
    std::function<void(FtpServerEvent, const FtpServerEventInfo&)> server;
    std::function<void(FtpUserEvent, const FtpUserEventInfo&)> user;
    std::function<void(FtpClientEvent, const FtpClientEventInfo&)> client;
};

// Limits of the server. Timeouts in seconds, 0 = none.
struct FtpServerLimits {
    int maxPasswordTries = 3;  // 0 = unlimited
    int passwordDelayMs = 0;
    int noLoginTimeout = 0;
    int idleTimeout = 0;
    int dataTimeout = 0;       // a data connection without progress
    int passiveWaitMs = 10000;
    size_t storeBuffer = 32768;
};

struct FtpUser;
struct FtpClient;

// The FTP server: a listening socket, an accept thread, one control thread
// per client and at most one transfer thread per client.
class CFtpServer {
public:
    explicit CFtpServer(FtpEventHandlers handlers, FtpServerLimits limits = {});
    ~CFtpServer();
    CFtpServer(const CFtpServer&) = delete;
    CFtpServer& operator=(const CFtpServer&) = delete;

    // Fails when the first port or the count is 0 or they pass 65535.
    bool SetDataPortRange(uint32_t first, uint32_t count);
    // Fails silently on a name or password above 16 characters, a root above
    // 260, a name already taken, or a root that is no existing directory
    // (that one raises the invalid-root event).
    bool AddUser(const std::string& name, const std::string& password, const std::string& root,
                 uint8_t privileges, int maxLogins = 0);
    // Logs out the clients of that user; the record goes with the last one.
    bool DeleteUser(const std::string& name);
    void DeleteAllUsers();
    size_t UserCount() const;

    // Binds and listens (address in network order, 0 = every interface).
    // A bind failure raises its event and returns false.
    bool StartListening(uint32_t address, uint16_t port);
    bool StartAccepting();
    uint16_t ListeningPort() const { return boundPort_; }
    // Closes the listening socket and every client, and waits for all threads.
    void Stop();
    size_t ClientCount() const;

    // Used by the client threads.
    void RaiseClient(FtpClientEvent event, const FtpClient& client, const std::string& text);
    void RaiseServer(FtpServerEvent event);
    std::shared_ptr<FtpUser> FindUser(const std::string& name) const;
    bool Login(FtpClient& client, const std::shared_ptr<FtpUser>& user);
    void Logout(FtpClient& client);
    const FtpServerLimits& limits() const { return limits_; }
    uint32_t firstDataPort() const { return firstDataPort_; }
    uint32_t dataPortCount() const { return dataPortCount_; }
    bool stopping() const { return stopping_.load(); }

private:
    void AcceptLoop();
    void ReapFinishedClients();

    FtpEventHandlers handlers_;
    FtpServerLimits limits_;
    uint32_t firstDataPort_ = 100;
    uint32_t dataPortCount_ = 900;
    mutable std::mutex usersLock_;
    std::list<std::shared_ptr<FtpUser>> users_;
    mutable std::mutex clientsLock_;
    std::list<std::shared_ptr<FtpClient>> clients_;
    UniqueFd listener_;
    uint32_t boundAddress_ = 0;
    uint16_t boundPort_ = 0;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
};

}  // namespace quilo::fileserv
