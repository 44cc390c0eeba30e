/*
 * Checks that the share of one of three installer classes is set up for its clients, logs each
 * finding and returns 0 or -1. ProbeShare picks one of two paths. For the WIA_WDS and NWA_PXE
 * classes it only asks the platform for the local share by name and compares the directory that
 * share points to with the class directory under the TFTP root. For the WIA_RIS class it speaks
 * SMB to the target address: SmbSession frames requests and replies over one TCP connection with a
 * time limit per reply. RisProbe runs negotiate, session setup, the access tests on a stamp file
 * and a log-off in that order, and each step reads state that the step before it stored.
 */
#include "binl/smb_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "binl/smb_messages.h"
#include "core/log.h"
#include "platform/share_info.h"
#include "platform/unique_fd.h"

namespace quilo::binl {

namespace {

// Ties a share name to the directory below the TFTP root that the share must point to; kShares is
// indexed by the ShareClass value, so its order must follow that enum.
struct ShareEntry {
    const char* share;
    const char* classDirectory;
};
constexpr ShareEntry kShares[] = {
    {"WIA_RIS_SHARE", "WIA_RIS"},
    {"WIA_WDS_SHARE", "WIA_WDS"},
    {"NWA_PXE_SHARE", "NWA_PXE"},
};

// An out-of-range class aborts instead of returning, so every caller, ShareName included, either
// gets a valid entry or never returns.
const ShareEntry& Entry(int shareClass) {
    if (shareClass < kShareWiaRis || shareClass > kShareNwaPxe) std::abort();  // a caller's mistake, not input
    return kShares[shareClass];
}

// --- the share information of the two classes that only need the share to exist

std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// Resolved by the file system when it exists, so that "/srv/tftp/./WIA_WDS"
// and a link to the same place compare equal; compared exactly, since on
// this disk "wia_wds" is another directory.
std::string CanonicalPath(const std::string& path) {
    // Trailing separators go first, so "/srv/tftp/WIA_WDS/" and "/srv/tftp/WIA_WDS" match even
    // when realpath fails; the trimming loop stops at one character, which keeps a lone "/".
    std::string trimmed = WithoutTrailingSeparators(path);
    // realpath with a null buffer allocates its result, which is freed once copied; when the path
    // cannot be resolved, for example because it does not exist, the trimmed text is compared as
    // it stands.
    char* resolved = ::realpath(trimmed.c_str(), nullptr);
    if (!resolved) return trimmed;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Accepts the share only when the platform finds it and it points at the class directory; a Failed
// query returns -1 without a log line of its own.
int ProbeLocalShare(int shareClass, const ShareProbeTarget& target) {
    const ShareEntry& entry = Entry(shareClass);
    const char* address = target.address.c_str();
    std::string root = target.root;
    // Adds one separator unless the root already ends in one: root "/srv/tftp" with WIA_WDS
    // expects "/srv/tftp/WIA_WDS", and an empty root expects "/WIA_WDS".
    if (root.empty() || (root.back() != '/' && root.back() != '\\')) root += '/';
    const std::string expected = root + entry.classDirectory;
    LocalShareInfo info = QueryLocalShare(entry.share);
    switch (info.status) {
        case LocalShareInfo::Status::AccessDenied:
            LogLine(kLogEvent, "BINL Err: %s wrong setup; %s:445 SMB share doesn't have access rights", entry.share,
                    address);
            return -1;
        case LocalShareInfo::Status::NotFound:
            LogLine(kLogEvent, "BINL Err: %s wrong setup; %s:445 SMB share not found", entry.share, address);
            return -1;
        case LocalShareInfo::Status::Failed:
            return -1;
        case LocalShareInfo::Status::Found:
            break;
    }
    if (CanonicalPath(info.path) != CanonicalPath(expected)) {
        LogLine(kLogEvent, "BINL Err: %s wrong setup; %s:445 SMB share doesn't point to %s", entry.share, address,
                expected.c_str());
        return -1;
    }
    LogLine(kLogEvent, "BINL Inf: %s\tOK; %s:445", entry.share, address);
    return 0;
}

// --- the SMB conversation of the WIA_RIS probe

enum class Exchange { Ok, NotResponding, WrongSize, WrongProtocol, WrongCommand };

// Owns one TCP connection to the target's address and port; Connect must succeed before Call is
// used, and Reply holds only the body of the latest reply.
class SmbSession {
public:
    // Keeps a reference, so the target must outlive the session.
    SmbSession(const ShareProbeTarget& target) : target_(target) {}

    // errno of the failed connect, 0 when connected.
    int Connect() {
        // reset replaces any earlier socket, so a second Connect starts a fresh connection.
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_) return errno;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(target_.port);
        // A text address that is not IPv4 fails as EINVAL before any connect is tried.
        if (::inet_pton(AF_INET, target_.address.c_str(), &to.sin_addr) != 1) return EINVAL;
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return errno;
        return 0;
    }

    // Sends one request, then reads a four-byte header and the body it announces; the body is
    // judged by smb::CheckReply against the expected command, and reply_ is cleared first so that
    // a failed send or header leaves no earlier reply behind.
    Exchange Call(const std::vector<uint8_t>& request, uint8_t command) {
        reply_.clear();
        if (!SendAll(request)) return Exchange::NotResponding;
        uint8_t header[4];
        if (!ReceiveExactly(header, sizeof(header))) return Exchange::NotResponding;
        if (header[0] != 0) return Exchange::WrongProtocol;
        // The last three header bytes are a big-endian length: 00 00 01 2C announces a 300-byte
        // body.
        size_t length = (static_cast<size_t>(header[1]) << 16) | (header[2] << 8) | header[3];
        // Nothing longer is read: the rest of the stream is not ours to trust.
        if (length > smb::kMaxReply) return Exchange::WrongSize;
        reply_.resize(length);
        if (!ReceiveExactly(reply_.data(), length)) return Exchange::NotResponding;
        switch (smb::CheckReply(reply_, command)) {
            case smb::ReplyCheck::Ok:
                return Exchange::Ok;
            case smb::ReplyCheck::WrongSize:
                return Exchange::WrongSize;
            case smb::ReplyCheck::WrongProtocol:
                return Exchange::WrongProtocol;
            case smb::ReplyCheck::WrongCommand:
                return Exchange::WrongCommand;
        }
        // Reached only for a ReplyCheck value outside the listed cases.
        return Exchange::WrongProtocol;
    }

    const std::vector<uint8_t>& Reply() const { return reply_; }

private:
    bool SendAll(const std::vector<uint8_t>& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a peer that closed the connection into an error return instead of
            // SIGPIPE; short sends continue where they stopped and EINTR retries.
            ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // A server that accepts and then says nothing must not hold the
    // preparation cycle: every reply has its time limit.
    bool ReceiveExactly(uint8_t* into, size_t size) {
        // The deadline is set per call, so the header and the body of one reply each get the full
        // replyTimeoutMs.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(target_.replyTimeoutMs);
        size_t got = 0;
        while (got < size) {
            // The remaining time is recomputed on every pass, so EINTR retries and short reads
            // never extend the limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            ssize_t n = ::recv(fd_.get(), into + got, size - got, 0);
            if (n < 0 && errno == EINTR) continue;
            // A recv of 0 means the peer closed the connection, which counts as not responding.
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    const ShareProbeTarget& target_;
    UniqueFd fd_;
    std::vector<uint8_t> reply_;
};

// Runs the WIA_RIS check as one SMB conversation; each step logs its own failure, so Run only adds
// the success line.
class RisProbe {
public:
    explicit RisProbe(const ShareProbeTarget& target)
        : target_(target), session_(target), share_(kShares[kShareWiaRis].share), address_(target.address.c_str()) {}

    int Run() {
        if (int error = session_.Connect()) {
            LogLine(kLogEvent, "BINL Err: %s not found; Couldn't connect %s:445 Error=0x%08X", share_, address_,
                    static_cast<unsigned>(error));
            return -1;
        }
        // The short-circuit order matters: SessionSetup needs serverName_ from Negotiate, and
        // Tests needs uid_ and tid_ from SessionSetup.
        int result = Negotiate() && SessionSetup() && Tests() ? 0 : -1;
        // haveUid_ is set as soon as session setup returns a zero status, so a log-off is sent
        // even when the tree check or the tests fail later; its outcome does not change the
        // result.
        if (haveUid_) Logoff();
        // Give the server a moment to take the log-off before the connection goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (result == 0) LogLine(kLogEvent, "BINL Inf: %s\t\tOK; %s:445", share_, address_);
        return result;
    }

private:
    // The reply checks every step shares; true when the reply may be read.
    bool Checked(Exchange exchange, const char* command) {
        // An Ok exchange still fails when smb::HoldsWords rejects the reply and is then reported
        // as a wrong packet size; NotResponding logs its own message without the command name.
        const char* what = nullptr;
        switch (exchange) {
            case Exchange::Ok:
                if (smb::HoldsWords(session_.Reply())) return true;
                what = "answers wrong packet size";
                break;
            case Exchange::NotResponding:
                LogLine(kLogEvent, "BINL Err: %s not found; %s:445 SMB is not responding", share_, address_);
                return false;
            case Exchange::WrongSize:
                what = "answers wrong packet size";
                break;
            case Exchange::WrongProtocol:
                what = "answers wrong protocol";
                break;
            case Exchange::WrongCommand:
                what = "answers wrong command";
                break;
        }
        LogLine(kLogEvent, "BINL Err: %s not found; %s:445 %s %s", share_, address_, command, what);
        return false;
    }

    // Logs a nonzero NTSTATUS by the name smb::StatusName gives for that step, or as eight hex
    // digits when there is none; a file name, when given, follows the command.
    void LogStatus(const char* prefix, const char* command, const char* file, uint32_t status, smb::Step step) {
        std::optional<const char*> name = smb::StatusName(status, step);
        std::string middle = file ? std::string(command) + " " + file : std::string(command);
        if (name) {
            LogLine(kLogEvent, "BINL Err: %s %s; %s:445 %s NTSTATUS=%s", share_, prefix, address_, middle.c_str(), *name);
        } else {
            LogLine(kLogEvent, "BINL Err: %s %s; %s:445 %s NTSTATUS=0x%08X", share_, prefix, address_, middle.c_str(),
                    status);
        }
    }

    bool Negotiate() {
        const char* command = "SMB_COM_NEGOTIATE";
        if (!Checked(session_.Call(smb::NegotiateRequest(), smb::kNegotiate), command)) return false;
        if (uint32_t status = smb::Status(session_.Reply())) {
            LogStatus("wrong setup", command, nullptr, status, smb::Step::Negotiate);
            return false;
        }
        // serverName_ is stored only on Ok and is sent back in the session setup request.
        smb::NegotiateAnswer answer = smb::ReadNegotiate(session_.Reply());
        switch (answer.outcome) {
            case smb::NegotiateAnswer::Outcome::Ok:
                serverName_ = answer.serverName;
                return true;
            case smb::NegotiateAnswer::Outcome::WrongSize:
                LogLine(kLogEvent, "BINL Err: %s not found; %s:445 %s answers wrong packet size", share_, address_,
                        command);
                return false;
            case smb::NegotiateAnswer::Outcome::NoNtLm012:
                LogLine(kLogEvent, "BINL Err: %s not found; %s:445 SMB does not support \"NT LM 0.12\" dialect",
                        share_, address_);
                return false;
            case smb::NegotiateAnswer::Outcome::InvalidComputerName:
                LogLine(kLogEvent, "BINL Err: %s not found; %s:445 %s answers invalid COMPUTERNAME", share_,
                        address_, command);
                return false;
        }
        return false;
    }

    bool SessionSetup() {
        const char* command = "SMB_COM_SESSION_SETUP_ANDX";
        if (!Checked(session_.Call(smb::SessionSetupRequest(serverName_), smb::kSessionSetupAndX), command)) {
            return false;
        }
        const auto& reply = session_.Reply();
        if (uint32_t status = smb::Status(reply)) {
            LogStatus("wrong setup", command, nullptr, status, smb::Step::SessionSetup);
            return false;
        }
        // uid_ and tid_ come from the session setup reply and are carried in every later request.
        uid_ = smb::Uid(reply);
        tid_ = smb::Tid(reply);
        haveUid_ = true;
        switch (smb::ReadTreeService(reply)) {
            case smb::TreeService::Disk:
                return true;
            case smb::TreeService::NotDisk:
                LogLine(kLogEvent, "BINL Err: %s wrong setup; %s:445 SMB service is not a Disk Share", share_,
                        address_);
                return false;
            case smb::TreeService::WrongSize:
                LogLine(kLogEvent, "BINL Err: %s not found; %s:445 %s answers wrong packet size", share_, address_,
                        command);
                return false;
        }
        return false;
    }

    // Opens the stamp file with one access right. The file id when the
    // server granted it; none when it refused or the exchange failed.
    std::optional<uint16_t> Open(uint32_t access, uint16_t pid, uint16_t mid) {
        // A refused open (nonzero status) returns none without logging here, so Tests can word it
        // as a missing right; only a reply with no readable file id is logged here.
        const char* command = "SMB_COM_NT_CREATE_ANDX";
        auto request = smb::CreateRequest(uid_, tid_, pid, mid, access, smb::Utf16FromAscii(kStampFile));
        if (!Checked(session_.Call(request, smb::kNtCreateAndX), command)) return std::nullopt;
        if (smb::Status(session_.Reply()) != 0) return std::nullopt;
        std::optional<uint16_t> fid = smb::ReadFid(session_.Reply());
        if (!fid) LogLine(kLogEvent, "BINL Err: %s not found; %s:445 %s answers wrong packet size", share_, address_, command);
        return fid;
    }

    bool Close(uint16_t fid, uint16_t pid, uint16_t mid) {
        const char* command = "SMB_COM_CLOSE";
        if (!Checked(session_.Call(smb::CloseRequest(uid_, tid_, pid, mid, fid), smb::kClose), command)) return false;
        if (uint32_t status = smb::Status(session_.Reply())) {
            LogStatus("", command, kStampFile, status, smb::Step::Close);
            return false;
        }
        return true;
    }

    // Opens kStampFile three times: read and execute must be granted and are closed again, while
    // write must be refused. Open returns none both for a refusal and for a failed exchange, so
    // either one gives the rights message. Each open and its close share one pid and mid pair:
    // 8/16, 9/17 and 10/18.
    bool Tests() {
        std::optional<uint16_t> fid = Open(smb::kAccessRead, 8, 16);
        if (!fid) {
            LogLine(kLogEvent, "BINL ERR: %s wrong setup; %s:445 does not have \"read\" rigths", share_, address_);
            return false;
        }
        if (!Close(*fid, 8, 16)) return false;
        fid = Open(smb::kAccessExecute, 9, 17);
        if (!fid) {
            LogLine(kLogEvent, "BINL ERR: %s wrong setup; %s:445 does not have \"execute\" rigths", share_, address_);
            return false;
        }
        if (!Close(*fid, 9, 17)) return false;
        fid = Open(smb::kAccessWrite, 10, 18);
        // A granted write is a wrong setup; its handle is closed before returning, and the outcome
        // of that close is not used.
        if (fid) {
            LogLine(kLogEvent, "BINL ERR: %s wrong setup; %s:445 does have \"write\" rigths", share_, address_);
            Close(*fid, 10, 18);
            return false;
        }
        return true;
    }

    void Logoff() {
        const char* command = "SMB_COM_LOGOFF_ANDX";
        if (!Checked(session_.Call(smb::LogoffRequest(uid_, tid_), smb::kLogoffAndX), command)) return;
        if (uint32_t status = smb::Status(session_.Reply())) {
            LogStatus("", command, nullptr, status, smb::Step::Logoff);
        }
    }

    static constexpr const char* kStampFile = "astamp.dat";
    const ShareProbeTarget& target_;
    SmbSession session_;
    const char* share_;
    const char* address_;
    std::u16string serverName_;
    // Stays 0 until session setup returns a zero status.
    uint16_t uid_ = 0;
    uint16_t tid_ = 0;
    bool haveUid_ = false;
};

}  // namespace

const char* ShareName(int shareClass) { return Entry(shareClass).share; }

int ProbeShare(int shareClass, const ShareProbeTarget& target) {
    // Entry returns &kShares[shareClass], so the pointers are equal only for kShareWiaRis; that
    // class gets the SMB conversation and the other two get the local share lookup. The RisProbe
    // lives only for the Run call.
    if (Entry(shareClass).share == kShares[kShareWiaRis].share) return RisProbe(target).Run();
    return ProbeLocalShare(shareClass, target);
}

}  // namespace quilo::binl
