// The control connection of one client: reading command lines, the login,
// and every command of the service.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <unordered_map>

#include "core/version.h"
#include "fileserv/ftp_client.h"
#include "fileserv/ftp_files.h"
#include "fileserv/ftp_transfer.h"
#include "platform/confined_open.h"
#include "platform/event.h"
#include "platform/mode_store.h"

namespace quilo::fileserv {

// Sends under sendLock, so replies from different threads never interleave. A short send resumes
// where it stopped, and EINTR retries. ReplySent is raised even when the send failed; the result
// tells whether every byte went out.
bool FtpClient::Reply(const std::string& text) {
    const std::string wire = text + "\r\n";
    bool sent = true;
    {
        std::lock_guard<std::mutex> guard(sendLock);
        const char* data = wire.data();
        size_t left = wire.size();
        while (left > 0) {
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
            const ssize_t n = ::send(control.get(), data, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                sent = false;
                break;
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
    }
    server.RaiseClient(FtpClientEvent::ReplySent, *this, text);
    return sent;
}

namespace {

using Argument = std::optional<std::string>;
// A command handler; false closes the connection.
using Handler = bool (*)(FtpClient&, const Argument&);

constexpr const char* kSyntaxError = "501 Syntax error in arguments.";
constexpr const char* kPermissionDenied = "550 Permission denied.";
constexpr const char* kNoSuchPath = "550 No such file or directory.";
constexpr int kReplySendSeconds = 60;

// An argument that is present but empty, as in "CWD ", counts as none.
bool HasArgument(const Argument& argument) { return argument && !argument->empty(); }

// The result is cut to fit the 330-byte buffer, so callers trim long values first.
std::string Formatted(const char* format, const std::string& value) {
    char text[330];
    std::snprintf(text, sizeof text, format, value.c_str());
    return text;
}

// Checks the privilege and the argument in the order every file command
// answers them; false when a reply was sent.
bool Allowed(FtpClient& client, uint8_t privilege, const Argument& argument, const char* denied = kPermissionDenied) {
    // A missing privilege is answered before a missing argument, so a client without rights gets
    // 550 even for a bare DELE.
    if (!client.Can(privilege)) {
        client.Reply(denied);
        return false;
    }
    if (!HasArgument(argument)) {
        client.Reply(kSyntaxError);
        return false;
    }
    return true;
}

// Uses the logged-in user's root. Every handler that calls this or ForCreate runs only after
// login, which Dispatch enforces.
std::optional<FtpPath> Existing(FtpClient& client, const Argument& argument) {
    return ResolveExisting(client.user->root, client.currentDirectory, argument);
}

std::optional<FtpPath> ForCreate(FtpClient& client, const Argument& argument) {
    return ResolveForCreate(client.user->root, client.currentDirectory, argument);
}

// --- login -----------------------------------------------------------------

bool LoginAs(FtpClient& client, const std::shared_ptr<FtpUser>& user) {
    // Fails when the user was disabled or has reached maxLogins. The 230 reply and the LoggedIn
    // event follow only after the count is raised.
    if (!client.server.Login(client, user)) return false;
    client.Reply("230 User Logged In.");
    client.server.RaiseClient(FtpClientEvent::LoggedIn, client, user->name);
    return true;
}

bool OnUser(FtpClient& client, const Argument& argument) {
    // Any USER ends the current login first and forgets the previously chosen user, so a client
    // can switch accounts.
    client.server.Logout(client);
    client.selected.reset();
    if (!HasArgument(argument)) return client.Reply("501 Invalid number of arguments."), true;
    auto user = client.server.FindUser(*argument);
    if (!user || !user->enabled) return client.Reply("430 Invalid username or password."), true;
    client.selected = user;
    // A user with an empty password is logged in at once; any other user waits in selected for
    // PASS.
    if (!user->password.empty()) return client.Reply("331 Password required for this user."), true;
    if (!LoginAs(client, user)) client.Reply("421 Too many users logged in for this account.");
    return true;
}

bool OnPass(FtpClient& client, const Argument& argument) {
    // Every PASS counts as a try, even one sent while logged in or with no USER before it.
    ++client.passwordTries;
    if (client.LoggedIn()) return client.Reply("230 User Logged In."), true;
    const auto& limits = client.server.limits();
    // The delay is spent before the check, on right and wrong passwords alike.
    if (limits.passwordDelayMs > 0) SleepMs(limits.passwordDelayMs);
    const auto& user = client.selected;
    if (user && user->enabled) {
        if (!argument && !user->password.empty()) {
            client.Reply("501 Invalid number of arguments.");
        } else if (user->password.empty() || argument.value_or("") == user->password) {
            if (LoginAs(client, user)) return true;
            client.Reply("421 Too many users logged in for this account.");
        }
    }
    // The connection closes on the try after the allowed ones, so a client
    // gets as many answers "incorrect" as it has tries.
    if (limits.maxPasswordTries > 0 && client.passwordTries > limits.maxPasswordTries) {
        client.server.RaiseClient(FtpClientEvent::TooManyTries, client, {});
        return false;
    }
    client.Reply("530 Login or password incorrect!");
    return true;
}

bool OnQuit(FtpClient& client, const Argument&) {
    // A running transfer is waited for before the goodbye; false then closes the connection.
    JoinTransfer(client);
    client.Reply("221 Goodbye.");
    return false;
}

// --- simple commands -------------------------------------------------------

bool OnNoop(FtpClient& client, const Argument&) { return client.Reply("200 NOOP Command Successful."), true; }
bool OnSyst(FtpClient& client, const Argument&) { return client.Reply("215 UNIX Type: L8"), true; }
bool OnHelp(FtpClient& client, const Argument&) { return client.Reply("500 No Help Available."), true; }

bool OnFeat(FtpClient& client, const Argument&) {
    // The whole multi-line reply is one text; Reply adds only the final CR LF.
    client.Reply("211-Features:\r\n CLNT\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n211 End");
    return true;
}

bool OnClnt(FtpClient& client, const Argument& argument) {
    if (!HasArgument(argument)) return client.Reply("501 Invalid number of arguments."), true;
    // The client's name is only passed to the event handler.
    client.server.RaiseClient(FtpClientEvent::ClntReceived, client, *argument);
    client.Reply("200 Ok.");
    return true;
}

bool OnOpts(FtpClient& client, const Argument& argument) {
    client.Reply(HasArgument(argument) ? "501 Option not understood." : "501 Invalid number of arguments.");
    return true;
}

bool OnStru(FtpClient& client, const Argument& argument) {
    if (!HasArgument(argument)) return client.Reply(kSyntaxError), true;
    // Only the file structure is accepted, in either case.
    const bool file = *argument == "F" || *argument == "f";
    client.Reply(file ? "200 STRU Command Successful." : "504 STRU failled. Parametre not implemented");
    return true;
}

bool OnMode(FtpClient& client, const Argument& argument) {
    if (!HasArgument(argument)) return client.Reply(kSyntaxError), true;
    if (*argument == "S" || *argument == "s") return client.Reply("200 MODE set to S."), true;
    if (*argument == "Z" || *argument == "z") return client.Reply("502 MODE Z non-implemented."), true;
    // The echoed argument is cut to 260 characters so the reply fits the buffer in Formatted.
    client.Reply(Formatted("504 \"%s\": Unsupported transfer MODE.", argument->substr(0, 260)));
    return true;
}

bool OnType(FtpClient& client, const Argument& argument) {
    if (!HasArgument(argument)) return client.Reply(kSyntaxError), true;
    // Only the first character counts: "I", "i" and "A N" are accepted, while "L 8" gets 550.
    const char kind = static_cast<char>(std::toupper(static_cast<unsigned char>((*argument)[0])));
    if (kind == 'A' || kind == 'I') {
        // Both types move the bytes as they are; the type is only recorded.
        client.asciiType = kind == 'A';
        client.Reply(kind == 'A' ? "200 ASCII transfer mode active." : "200 Binary transfer mode active.");
        return true;
    }
    client.Reply("550 Error - unknown binary mode.");
    return true;
}

// --- directories -----------------------------------------------------------

bool OnPwd(FtpClient& client, const Argument&) {
    // QuotePath doubles quotes, so the directory /a"b shows as "/a""b".
    client.Reply(Formatted("257 \"%s\" is current directory.", QuotePath(client.currentDirectory)));
    return true;
}

bool OnCwd(FtpClient& client, const Argument& argument) {
    if (!HasArgument(argument)) return client.Reply(kSyntaxError), true;
    auto path = Existing(client, argument);
    // The path must open with O_DIRECTORY, so a plain file is refused with 550; the descriptor is
    // only tested, then dropped.
    if (!path || !OpenBeneath(client.user->root, path->relative, O_RDONLY | O_DIRECTORY))
        return client.Reply(kNoSuchPath), true;
    client.currentDirectory = path->virtualPath;
    client.Reply("250 CWD command successful.");
    client.server.RaiseClient(FtpClientEvent::DirectoryChanged, client, client.currentDirectory);
    return true;
}

bool OnCdup(FtpClient& client, const Argument&) {
    // Works on the virtual path alone, and the parent is not checked on disk. Since normalisation
    // never climbs past "/", a CDUP at the top stays at "/".
    client.currentDirectory = NormalizeFtpPath(client.currentDirectory + "/..");
    client.Reply("250 CDUP command successful.");
    return true;
}

// RMD and DELE: the same checks with their own replies.
bool Remove(FtpClient& client, const Argument& argument, bool directory) {
    // DELE removes only regular files and RMD only directories, so each answers the other's kind
    // with its own not-found reply.
    struct Replies {
        uint8_t privilege;
        const char* missing;
        const char* done;
        const char* failed;
    };
    static constexpr Replies kFile{kFtpDeleteFile, "550 No such file.", "250 DELE command successful.",
                                   "550 Can't Remove or Access Error."};
    static constexpr Replies kDirectory{kFtpDeleteDirectory, "550 Directory not found.",
                                        "250 Directory deleted successfully.",
                                        "450 Internal error deleting the directory."};
    const Replies& replies = directory ? kDirectory : kFile;
    if (!Allowed(client, replies.privilege, argument)) return true;
    auto path = Existing(client, argument);
    auto info = path ? StatEntry(client.user->root, path->relative) : std::nullopt;
    const bool found = info && (directory ? S_ISDIR(info->st_mode) : S_ISREG(info->st_mode));
    if (!found) return client.Reply(replies.missing), true;
    client.Reply(RemoveEntry(client.user->root, path->relative, directory) ? replies.done : replies.failed);
    return true;
}

bool OnMkd(FtpClient& client, const Argument& argument) {
    if (!Allowed(client, kFtpCreateDirectory, argument)) return true;
    auto path = ForCreate(client, argument);
    if (!path) return client.Reply("550 MKD Error Creating DIR."), true;
    // Any existing entry, file or directory, blocks the create.
    if (StatEntry(client.user->root, path->relative)) return client.Reply("550 File Already Exists."), true;
    client.Reply(MakeDirectory(client.user->root, path->relative) ? "250 MKD command successful." : "550 MKD Error Creating DIR.");
    return true;
}

bool OnRmd(FtpClient& client, const Argument& argument) { return Remove(client, argument, true); }

// --- file facts ------------------------------------------------------------

bool OnMdtm(FtpClient& client, const Argument& argument) {
    if (!HasArgument(argument)) return client.Reply(kSyntaxError), true;
    auto path = Existing(client, argument);
    auto info = path ? StatBeneath(client.user->root, path->relative) : std::nullopt;
    if (!info) return client.Reply(kNoSuchPath), true;
    struct tm when {};
    // The time is shown in UTC: an mtime of 0 gives "213 19700101000000".
    gmtime_r(&info->st_mtime, &when);
    char reply[40];
    std::snprintf(reply, sizeof reply, "213 %04d%02d%02d%02d%02d%02d", when.tm_year + 1900, when.tm_mon + 1,
                  when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    client.Reply(reply);
    return true;
}

bool OnSize(FtpClient& client, const Argument& argument) {
    if (!HasArgument(argument)) return client.Reply(kSyntaxError), true;
    auto path = Existing(client, argument);
    auto info = path ? StatBeneath(client.user->root, path->relative) : std::nullopt;
    // Only regular files have a size here. It is the byte count on disk, whatever TYPE was chosen.
    if (!info || !S_ISREG(info->st_mode)) return client.Reply("550 No such file."), true;
    client.Reply("213 " + std::to_string(static_cast<long long>(info->st_size)));
    return true;
}

bool OnDele(FtpClient& client, const Argument& argument) { return Remove(client, argument, false); }

bool OnRnfr(FtpClient& client, const Argument& argument) {
    // An earlier RNFR is forgotten first, so a failed RNFR leaves nothing for RNTO.
    client.renameFrom.reset();
    if (!Allowed(client, kFtpDeleteFile, argument)) return true;
    auto path = Existing(client, argument);
    if (!path || !StatEntry(client.user->root, path->relative)) return client.Reply(kNoSuchPath), true;
    // The absolute virtual path is kept, not the resolved one.
    client.renameFrom = path->virtualPath;
    client.Reply("350 File or directory exists, ready for destination name.");
    return true;
}

bool OnRnto(FtpClient& client, const Argument& argument) {
    // The source is taken and cleared on every RNTO, whether the rename succeeds or not, so each
    // RNTO needs its own RNFR.
    const Argument from = std::move(client.renameFrom);
    client.renameFrom.reset();
    if (!from) return client.Reply("503 Bad sequence of commands"), true;
    if (!HasArgument(argument)) return client.Reply(kSyntaxError), true;
    const std::string& root = client.user->root;
    // renameFrom is absolute, so resolving it from "/" finds the same entry even after a CWD
    // between RNFR and RNTO.
    auto source = ResolveExisting(root, "/", from);
    auto target = ForCreate(client, argument);
    const bool renamed = source && target && RenameEntry(root, source->relative, target->relative);
    client.Reply(renamed ? "250 Rename successful." : "550 Rename failure.");
    return true;
}

bool OnSite(FtpClient& client, const Argument& argument) {
    const SiteChmod chmod = ParseSiteChmod(argument.value_or(""));
    // Only CHMOD exists. Other SITE words get 501 before rights are checked, and a CHMOD without
    // write rights gets 550 before its syntax is checked.
    if (chmod.status == SiteChmodStatus::NotChmod) return client.Reply("501 SITE Syntax error in arguments."), true;
    if (!client.Can(kFtpWriteFile)) return client.Reply("550 SITE CHMOD Permission denied."), true;
    if (chmod.status == SiteChmodStatus::SyntaxError)
        return client.Reply("501 SITE CHMOD Syntax error in arguments."), true;
    auto path = Existing(client, chmod.path);
    UniqueFd fd = path ? OpenForMode(client.user->root, path->relative) : UniqueFd();
    // Only the stored word changes: the host's own bits are never set from
    // the network (an upload made set-user-id root would be a hole).
    if (!fd || !SetStoredMode(fd.get(), chmod.mode)) {
        client.Reply("501 SITE CHMOD Failed.");
        // Reaching this point means the parser saw CHMOD, so the argument is present.
        client.server.RaiseClient(FtpClientEvent::SiteFailed, client, *argument);
        return true;
    }
    client.Reply("200 SITE CHMOD Successful.");
    return true;
}

// --- data connection set-up ------------------------------------------------

bool OnRest(FtpClient& client, const Argument& argument) {
    auto offset = HasArgument(argument) ? ParseRestOffset(*argument) : std::nullopt;
    // Refused while a transfer runs. The offset waits under dataLock for the next RETR or STOR;
    // APPE replaces it with the file's size.
    if (!offset || TransferRunning(client)) return client.Reply(kSyntaxError), true;
    {
        std::lock_guard<std::mutex> guard(client.dataLock);
        client.restartOffset = *offset;
    }
    client.Reply("350 REST command successful.");
    return true;
}

bool OnPort(FtpClient& client, const Argument& argument) {
    auto target = HasArgument(argument) ? ParsePortArgument(*argument) : std::nullopt;
    if (!target) return client.Reply(kSyntaxError), true;
    // The reply text comes from EnterActiveMode, whatever the outcome.
    client.Reply(EnterActiveMode(client, *target));
    return true;
}

bool OnPasv(FtpClient& client, const Argument&) { return client.Reply(EnterPassiveMode(client, false)), true; }
bool OnEpsv(FtpClient& client, const Argument&) { return client.Reply(EnterPassiveMode(client, true)), true; }

bool OnAbor(FtpClient& client, const Argument&) {
    AbortTransfer(client);
    return true;
}

// --- transfers -------------------------------------------------------------

uint64_t TakeRestartOffset(FtpClient& client) {
    // Reads the offset without clearing it; the failure paths clear it through ClearRestartOffset.
    std::lock_guard<std::mutex> guard(client.dataLock);
    return client.restartOffset;
}

void ClearRestartOffset(FtpClient& client) {
    std::lock_guard<std::mutex> guard(client.dataLock);
    client.restartOffset = 0;
}

bool Transfer(FtpClient& client, TransferJob job, const std::string& preliminary = {}) {
    // Only one transfer per client may run, so a second gets 425 without its data connection being
    // touched.
    if (TransferRunning(client)) return client.Reply("425 You're already connected."), true;
    if (!OpenDataConnection(client, preliminary)) {
        // The offset is cleared so it does not carry over to a later command after a failed
        // connection.
        ClearRestartOffset(client);
        return true;
    }
    StartTransfer(client, std::move(job));
    return true;
}

bool OnRetr(FtpClient& client, const Argument& argument) {
    if (!Allowed(client, kFtpReadFile, argument)) return true;
    auto path = Existing(client, argument);
    TransferJob job;
    job.kind = TransferState::Retrieving;
    // The file is opened before the data connection, so a missing file gets 550 without any
    // connection being made.
    if (path) job.file = OpenRegularBeneath(client.user->root, path->relative, O_RDONLY | O_NONBLOCK);
    if (!job.file) return client.Reply("550 File not found."), true;
    job.offset = TakeRestartOffset(client);
    // path is set whenever job.file is, so the dereference is valid here.
    client.server.RaiseClient(FtpClientEvent::DownloadStarts, client, path->virtualPath);
    return Transfer(client, std::move(job));
}

// Opens the file a store writes: created when missing, truncated without a
// restart offset, else written from the offset on.
UniqueFd OpenForStore(FtpClient& client, const FtpPath& path, uint64_t offset) {
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | (offset == 0 ? O_TRUNC : 0);
    UniqueFd file = OpenRegularBeneath(client.user->root, path.relative, flags, 0644);
    // Seeking past the end succeeds, so a restart offset beyond the file's size leaves a hole
    // before the new data.
    if (file && offset > 0 && ::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return {};
    return file;
}

bool Store(FtpClient& client, const Argument& argument, bool append) {
    if (!Allowed(client, kFtpWriteFile, argument)) return true;
    auto path = ForCreate(client, argument);
    if (!path) return client.Reply("550 Can't store file."), true;
    uint64_t offset = TakeRestartOffset(client);
    if (append) {
        // APPE ignores any REST offset and writes from the current size: a 1500-byte file gets the
        // new data from byte 1500, and a missing file starts at 0.
        auto info = StatBeneath(client.user->root, path->relative);
        offset = info && S_ISREG(info->st_mode) ? static_cast<uint64_t>(info->st_size) : 0;
    }
    TransferJob job;
    job.kind = TransferState::Storing;
    job.file = OpenForStore(client, *path, offset);
    if (!job.file) {
        ClearRestartOffset(client);
        return client.Reply("550 Can't store file."), true;
    }
    client.server.RaiseClient(FtpClientEvent::UploadStarts, client, path->virtualPath);
    return Transfer(client, std::move(job));
}

bool OnStor(FtpClient& client, const Argument& argument) { return Store(client, argument, false); }
bool OnAppe(FtpClient& client, const Argument& argument) { return Store(client, argument, true); }

bool OnStou(FtpClient& client, const Argument&) {
    if (!client.Can(kFtpWriteFile)) return client.Reply(kPermissionDenied), true;
    thread_local std::mt19937 generator{std::random_device{}()};
    // Names run from file.0 to file.9999998.
    std::uniform_int_distribution<int> draw(0, 9999998);
    // The name is created exclusively and drawn again when taken: an
    // existing file is never overwritten.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "file." + std::to_string(draw(generator));
        auto path = ForCreate(client, name);
        // A name that cannot resolve will not resolve on a later draw either, so the loop gives
        // up.
        if (!path) break;
        TransferJob job;
        job.kind = TransferState::Storing;
        job.file = OpenRegularBeneath(client.user->root, path->relative, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK,
                                      0644);
        // Only a name clash draws again, up to 100 times; any other open error ends with 550.
        if (!job.file && errno == EEXIST) continue;
        if (!job.file) break;
        // STOU never uses REST, so a pending offset is cleared.
        ClearRestartOffset(client);
        client.server.RaiseClient(FtpClientEvent::UploadStarts, client, path->virtualPath);
        return Transfer(client, std::move(job), "150 FILE: " + name);
    }
    client.Reply("550 Can't store file.");
    return true;
}

// LIST, NLST and STAT with a path: the listing text, or a 550 reply sent.
std::optional<std::string> Listing(FtpClient& client, const Argument& argument, bool nameOnly) {
    const ListOptions options = ParseListOptions(argument);
    auto path = Existing(client, options.path);
    // The time is read once, so every line uses the same now for the 180-day rule.
    auto text = path ? BuildListing(*client.user, *path, options, nameOnly, std::time(nullptr)) : std::nullopt;
    if (!text) {
        client.Reply(kNoSuchPath);
        return std::nullopt;
    }
    client.server.RaiseClient(FtpClientEvent::ListingStarts, client, path->virtualPath);
    return text;
}

bool List(FtpClient& client, const Argument& argument, bool nameOnly) {
    // The listing is built completely before the data connection opens, so a missing path answers
    // 550 without any connection.
    if (!client.Can(kFtpList)) return client.Reply(kPermissionDenied), true;
    auto text = Listing(client, argument, nameOnly);
    if (!text) return true;
    TransferJob job;
    job.kind = TransferState::Listing;
    job.listing = std::move(*text);
    return Transfer(client, std::move(job));
}

bool OnList(FtpClient& client, const Argument& argument) { return List(client, argument, false); }
bool OnNlst(FtpClient& client, const Argument& argument) { return List(client, argument, true); }

bool OnStat(FtpClient& client, const Argument& argument) {
    if (!HasArgument(argument)) {
        client.Reply(std::string("211 :: Quilo FTP server module ") + kProductWebAddress);
        return true;
    }
    if (!client.Can(kFtpList)) return client.Reply(kPermissionDenied), true;
    auto text = Listing(client, argument, false);
    if (!text) return true;
    client.Reply("213-Status follows:");
    {
        // The listing lines already end in CR LF, so they go out raw under sendLock; Reply would
        // add another line end and raise an event.
        std::lock_guard<std::mutex> guard(client.sendLock);
        ::send(client.control.get(), text->data(), text->size(), MSG_NOSIGNAL);
    }
    client.Reply("213 End of status");
    return true;
}

struct CommandEntry {
    // True only for USER, PASS and QUIT.
    Handler handler;
    bool beforeLogin;
};

const std::unordered_map<std::string, CommandEntry>& Commands() {
    // Built once on first use, as C++ guarantees for a function-local static, then only read by
    // every session. ALLO answers like NOOP, and the X forms share the standard handlers.
    static const std::unordered_map<std::string, CommandEntry> table = {
        {"USER", {OnUser, true}}, {"PASS", {OnPass, true}}, {"QUIT", {OnQuit, true}},
        {"NOOP", {OnNoop, false}}, {"ALLO", {OnNoop, false}}, {"SYST", {OnSyst, false}},
        {"HELP", {OnHelp, false}}, {"FEAT", {OnFeat, false}}, {"CLNT", {OnClnt, false}},
        {"OPTS", {OnOpts, false}}, {"STRU", {OnStru, false}}, {"MODE", {OnMode, false}},
        {"TYPE", {OnType, false}}, {"PWD", {OnPwd, false}}, {"XPWD", {OnPwd, false}},
        {"CWD", {OnCwd, false}}, {"XCWD", {OnCwd, false}}, {"CDUP", {OnCdup, false}},
        {"XCUP", {OnCdup, false}}, {"MDTM", {OnMdtm, false}}, {"SIZE", {OnSize, false}},
        {"REST", {OnRest, false}}, {"PORT", {OnPort, false}}, {"PASV", {OnPasv, false}},
        {"EPSV", {OnEpsv, false}}, {"LIST", {OnList, false}}, {"NLST", {OnNlst, false}},
        {"STAT", {OnStat, false}}, {"RETR", {OnRetr, false}}, {"STOR", {OnStor, false}},
        {"APPE", {OnAppe, false}}, {"STOU", {OnStou, false}}, {"DELE", {OnDele, false}},
        {"RNFR", {OnRnfr, false}}, {"RNTO", {OnRnto, false}}, {"MKD", {OnMkd, false}},
        {"XMKD", {OnMkd, false}}, {"RMD", {OnRmd, false}}, {"XRMD", {OnRmd, false}},
        {"ABOR", {OnAbor, false}}, {"SITE", {OnSite, false}},
    };
    return table;
}

// One command line; false closes the connection.
bool Dispatch(FtpClient& client, const std::string& line) {
    // The event gets the line with the PASS argument masked.
    client.server.RaiseClient(FtpClientEvent::CommandReceived, client, LoggableCommandLine(line));
    // A user deleted meanwhile logs its clients out.
    if (client.user && !client.user->enabled) client.server.Logout(client);
    const FtpCommand command = SplitFtpCommand(line);
    const auto& table = Commands();
    // The word is upper-cased, so lookups ignore case: "cwd" finds CWD.
    const auto found = table.find(command.word);
    // Unknown words get 500 even before login.
    if (found == table.end()) return client.Reply("500 Command not understood."), true;
    if (!found->second.beforeLogin && !client.LoggedIn())
        return client.Reply("530 Please login with USER and PASS."), true;
    return found->second.handler(client, command.argument);
}

// Seconds the client may stay silent now; 0 = no limit. A running transfer
// is activity of its own.
int SilenceLimit(FtpClient& client) {
    if (TransferRunning(client)) return 0;
    const auto& limits = client.server.limits();
    return client.LoggedIn() ? limits.idleTimeout : limits.noLoginTimeout;
}

// Reads and runs commands until the client leaves, is closed, or the server stops.
void ServeCommands(FtpClient& client) {
    char buffer[4096];
    std::vector<FtpLineReader::Line> lines;
    while (!client.server.stopping()) {
        const int limit = SilenceLimit(client);
        // With the service's 900 s idle limit, a logged-in client silent for more than 900000 ms
        // gets 421 and the session ends.
        if (limit > 0 && MonotonicMs() - client.lastActivityMs > int64_t{limit} * 1000) {
            client.Reply("421 Timeout: closing control connection.");
            return;
        }
        pollfd watch{client.control.get(), POLLIN, 0};
        // The 200 ms slice lets the loop notice a server stop and check the timeout without
        // waiting for input.
        const int ready = ::poll(&watch, 1, 200);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        const ssize_t received = ::recv(client.control.get(), buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        // A return of 0 is the peer's orderly close.
        if (received <= 0) return;
        // Any received bytes count as activity, even part of a line.
        client.lastActivityMs = MonotonicMs();
        lines.clear();
        // One recv may hold several lines or none. When a handler returns false, the rest of the
        // batch is dropped.
        client.reader.Feed(buffer, static_cast<size_t>(received), lines);
        for (const auto& line : lines) {
            if (line.tooLong) {
                // The too-long line is answered once, and the session reads on.
                client.Reply("500 Command line is too long !");
                continue;
            }
            if (!Dispatch(client, line.text)) return;
        }
    }
}

}  // namespace

void RunFtpSession(const std::shared_ptr<FtpClient>& shared) {
    FtpClient& client = *shared;
    int on = 1;
    // Urgent data (the Telnet DM before ABOR) is read in line with the rest.
    ::setsockopt(client.control.get(), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    ::setsockopt(client.control.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A client that stops reading its replies must not hold the thread that
    // writes them.
    timeval sendLimit{kReplySendSeconds, 0};
    ::setsockopt(client.control.get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    // The greeting is sent before any command is read.
    client.Reply("220 Browser Ftp Server.");
    ServeCommands(client);
    // A transfer still running ends first; a client gone meanwhile only
    // makes it fail sooner.
    JoinTransfer(client);
    DropDataSetup(client);
    // Gives back the login count that Login raised.
    client.server.Logout(client);
    client.selected.reset();
    ::shutdown(client.control.get(), SHUT_RDWR);
    client.server.RaiseClient(FtpClientEvent::ClientDisconnected, client, {});
    client.server.RaiseClient(FtpClientEvent::ClientDeleted, client, {});
    // Set last, after every use of the client's sockets and events, because the accept thread
    // joins the session once it sees this flag.
    client.finished = true;
}

}  // namespace quilo::fileserv
