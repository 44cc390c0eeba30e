#include "tftp/request_decoder.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/confined_open.h"
#include "platform/system_info.h"
#include "tftp/directory_list.h"
#include "tftp/name_security.h"
#include "tftp/request_parser.h"

namespace quilo::tftp {
namespace {

// Path names as the platform limits them.
constexpr size_t kMaxPath = 260;

DecodeResult Refuse(TransferRecord& record, int code) {
    SendTftpError(record, code);
    return kRefused;
}

// Mode names a client may send; data always travels as stored.
const char* ModeName(const std::string& mode) {
    if (::strcasecmp(mode.c_str(), "netascii") == 0 || ::strcasecmp(mode.c_str(), "ascii") == 0) return "netascii";
    if (::strcasecmp(mode.c_str(), "mail") == 0) return "mail";
    if (::strcasecmp(mode.c_str(), "octet") == 0 || ::strcasecmp(mode.c_str(), "binary") == 0) return "octet";
    return nullptr;
}

// Opens a file to move; only regular files are served (a FIFO would block the
// worker, a directory reads as nothing). Below a confined root the resolved
// name is opened beneath a descriptor of the root in one step, so a link
// swapped in after the name was resolved and checked cannot lead out of it.
UniqueFd OpenRegular(const std::string& root, const std::string& path, bool confined, int flags) {
    flags |= O_NONBLOCK;
    UniqueFd fd;
    if (confined) {
        // The resolver joined the request's components onto the root.
        const std::string base = root.empty() ? "." : root;
        if (path.compare(0, base.size(), base) != 0) {
            errno = EACCES;
            return {};
        }
        fd = OpenRegularBeneath(base, path.substr(base.size()), flags);
    } else {
        fd = UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) != 0) return {};
        if (fd && !S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return {};
        }
    }
    if (fd) ::fcntl(fd.get(), F_SETFL, 0);
    return fd;
}

UniqueFd OpenForTransfer(const std::string& root, const std::string& path, bool confined, bool isRead) {
    if (!isRead) return OpenRegular(root, path, confined, O_WRONLY | O_CREAT | O_TRUNC);
    UniqueFd fd = OpenRegular(root, path, confined, O_RDONLY);
    if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

// The TFTP error that tells the client what really failed: a missing file is
// not the same as a server out of descriptors.
int OpenErrorCode(int error, bool isRead) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
        case ENAMETOOLONG: return isRead ? kErrFileNotFound : kErrAccessViolation;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case ENOSPC:
        case EDQUOT: return kErrDiskFull;
        default: return kErrAccessViolation;
    }
}

int LocalPort(int sock) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (sock < 0 || ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    return ntohs(local.sin_port);
}

}  // namespace

int FileError(TransferRecord& record, int code, const char* operation) {
    const int error = errno;
    LogLine(kLogError, "TFTP Err: File <%s> : error %d in %s; %s", record.requestedName.c_str(), error, operation,
            ErrorText(error).c_str());
    SendTftpError(record, code);
    return 0;
}

DecodeResult DecodeRequest(TransferRecord& record) {
    const SettingsImage& settings = *record.settings;
    record.windowMinusOne = 0;
    record.windowed = false;
    ParsedRequest request = ParseRequest(std::span<const uint8_t>(record.request.data(), record.requestLength));
    if (request.opcode != kRrq && request.opcode != kWrq) {
        LogLine(kLogError, "TFTP Err: Unexpected request %d from peer; returning EBADOP", request.opcode);
        return Refuse(record, kErrIllegalOperation);
    }
    const bool isRead = request.opcode == kRrq;
    record.opcode = request.opcode;
    if (request.name.size() >= kMaxPath) {
        LogLine(kLogError, "TFTP Err: File name too long; returning EBADOP");
        return Refuse(record, kErrIllegalOperation);
    }
    // Shown in log lines and console records: a client's newline or escape
    // sequence must not reach them raw.
    record.requestedName = PrintableText(request.name);
    if (request.name.find('%') != std::string::npos) {
        LogLine(kLogEvent, "TFTP Err: unable to handle filenames with a percent sign");
        return Refuse(record, kErrAccessViolation);
    }
    LogLine(kLogThread, "TFTP Inf: FileName is <%s>", record.requestedName.c_str());
    if (isRead && settings.TFTP_DirTextFile) WriteDirectoryList();
    const char* mode = ModeName(request.mode);
    if (!mode) {
        LogLine(kLogError, "TFTP Err: Uncorrect message");
        return Refuse(record, kErrIllegalOperation);
    }
    LogLine(kLogPacket, "TFTP Inf: Mode is <%s>", PrintableText(request.mode).c_str());
    LogLine(kLogEvent, "TFTP Inf: %s file <%s>. Mode %s", isRead ? "Read" : "Write", record.requestedName.c_str(),
            PrintableText(request.mode).c_str());

    const std::string name = TranslateRequestName(request.name, settings);
    const int level = settings.TFTP_SecurityLevel;
    const std::string root = WorkingDirectory();
    std::optional<std::string> path = ResolveRequestPath(root, name, level);
    SecurityVerdict verdict = CheckSecurity(level, !isRead, name, path);
    if (!verdict.allowed) {
        LogLine(kLogEvent, "TFTP Err: EACCESS on file %s. Ext error %s", PrintableText(name).c_str(),
                ErrorText(verdict.error).c_str());
        return Refuse(record, kErrAccessViolation);
    }
    if (!path) {
        // Only level 0 gets here, where nothing is confined.
        LogLine(kLogEvent, "TFTP Err: EACCESS on file %s. Ext error %s", PrintableText(name).c_str(),
                ErrorText(ENOENT).c_str());
        return Refuse(record, kErrAccessViolation);
    }
    record.finalPath = *path;
    LogLine(kLogProtocol, "TFTP Inf: final name : <%s>", PrintableText(record.finalPath).c_str());
    if (record.finalPath.size() >= kMaxPath) {
        LogLine(kLogError, "TFTP Err: File name too long, returning EBADOP");
        return Refuse(record, kErrIllegalOperation);
    }

    record.file = OpenForTransfer(root, record.finalPath, level != 0, isRead);
    if (!record.file) {
        FileError(record, OpenErrorCode(errno, isRead), "CreateFile");
        return kRefused;
    }
    uint64_t size = 0;
    if (isRead) {
        struct stat st;
        if (::fstat(record.file.get(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
    }

    NegotiationInput input;
    input.isRead = isRead;
    input.fileSize = size;
    input.transferPort = LocalPort(record.socket.get());
    input.defaultTimeout = record.timeoutSeconds;
    input.limits = NegotiationLimitsOf(settings);
    NegotiationResult negotiated = NegotiateOptions(request.options, input);
    record.blockSize = negotiated.blockSize;
    record.timeoutSeconds = negotiated.timeoutSeconds;
    record.windowMinusOne = negotiated.windowMinusOne;
    record.windowed = negotiated.windowed;
    record.portOption = negotiated.portOption;
    record.fileSize = negotiated.fileSize;
    record.oack = std::move(negotiated.oack);

    const bool accepted = negotiated.accepted > 0;
    record.windowStart = isRead && !accepted ? 1 : 0;
    record.nextBlock = 1;
    // A file whose size is a multiple of the block size ends with an empty DATA.
    const uint64_t lastBlock = record.fileSize / record.blockSize + 1;
    record.lastBlock = static_cast<uint32_t>(std::min<uint64_t>(lastBlock, UINT32_MAX));
    if (!record.windowed) {
        // A setting below 1 would open an unbounded window; it means lock-step.
        const int enforced = std::max(1, settings.TFTP_EnforceWindowsize);
        record.windowMinusOne = static_cast<uint32_t>(enforced - 1);
    }
    if (isRead) return accepted ? kReadWithOack : kReadPlain;
    return accepted ? kWriteWithOack : kWritePlain;
}

bool SendOptionAck(TransferRecord& record) {
    LogLine(kLogProtocol, "TFTP Inf: send OACK %d bytes", static_cast<int>(record.oack.size()));
    ssize_t sent = -1;
    if (!record.portOption) {
        sent = ::send(record.socket.get(), record.oack.data(), record.oack.size(), MSG_NOSIGNAL);
    } else {
        // The client learns the transfer port from the option value and must
        // see the OACK come from the port it wrote to.
        UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int on = 1;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(record.portOption));
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (sock && ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
            sent = ::sendto(sock.get(), record.oack.data(), record.oack.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&record.peer), sizeof record.peer);
    }
    if (sent != static_cast<ssize_t>(record.oack.size())) {
        LogLine(kLogError, "TFTP Err: send : Error %d", errno);
        return false;
    }
    return true;
}

}  // namespace quilo::tftp
