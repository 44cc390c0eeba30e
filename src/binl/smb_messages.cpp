#include "binl/smb_messages.h"

namespace quilo::binl::smb {

namespace {

constexpr uint8_t kFlags = 0x18;
constexpr uint16_t kNegotiateFlags2 = 0xC053;
constexpr uint16_t kFlags2 = 0xC007;
constexpr uint16_t kProbePid = 0xFE57;

// The fixed responses of the session setup. With an empty account name the
// server takes the session as an anonymous one whatever they hold, which is
// exactly the client the installers are: what it may open is what the
// probe wants to know.
constexpr uint8_t kLmResponse[24] = {0x51, 0x55, 0x49, 0x4C, 0x4F, 0x2D, 0x4C, 0x4D, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kNtResponse[24] = {0x51, 0x55, 0x49, 0x4C, 0x4F, 0x2D, 0x4E, 0x54, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

class Writer {
public:
    void U8(uint8_t v) { bytes_.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v));
        U16(static_cast<uint16_t>(v >> 16));
    }
    void Bytes(const uint8_t* data, size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
    void Ascii(const char* text) {
        while (*text) U8(static_cast<uint8_t>(*text++));
        U8(0);
    }
    void Utf16(const std::u16string& text) {
        for (char16_t c : text) U16(static_cast<uint16_t>(c));
        U16(0);
    }
    // Pads so that the next byte sits at an even offset from the SMB header,
    // which follows the 4-byte session header.
    void AlignFromHeader() {
        if ((bytes_.size() - 4) % 2) U8(0);
    }
    void PatchU16(size_t at, uint16_t v) {
        bytes_[at] = static_cast<uint8_t>(v);
        bytes_[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    size_t Size() const { return bytes_.size(); }
    // Offset from the start of the SMB header.
    uint16_t HeaderOffset() const { return static_cast<uint16_t>(bytes_.size() - 4); }
    std::vector<uint8_t> Finish() {
        size_t length = bytes_.size() - 4;
        bytes_[1] = static_cast<uint8_t>(length >> 16);
        bytes_[2] = static_cast<uint8_t>(length >> 8);
        bytes_[3] = static_cast<uint8_t>(length);
        return std::move(bytes_);
    }

private:
    std::vector<uint8_t> bytes_;
};

struct HeaderFields {
    uint8_t command;
    uint8_t flags = kFlags;
    uint16_t flags2 = kFlags2;
    uint16_t tid = 0;
    uint16_t pid = kProbePid;
    uint16_t uid = 0;
    uint16_t mid = 0;
};

Writer Start(const HeaderFields& h) {
    Writer w;
    w.U32(0);  // session header, length patched by Finish
    w.U8(0xFF);
    w.U8('S');
    w.U8('M');
    w.U8('B');
    w.U8(h.command);
    w.U32(0);  // status
    w.U8(h.flags);
    w.U16(h.flags2);
    w.U16(0);  // PID high
    for (int i = 0; i < 8; ++i) w.U8(0);
    w.U16(0);  // reserved
    w.U16(h.tid);
    w.U16(h.pid);
    w.U16(h.uid);
    w.U16(h.mid);
    return w;
}

uint16_t Le16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

uint32_t Le32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A zero-terminated UTF-16 string starting at `at` that must end before `end`.
std::optional<std::u16string> ReadUtf16(std::span<const uint8_t> b, size_t at, size_t end) {
    std::u16string text;
    while (at + 1 < end) {
        char16_t c = static_cast<char16_t>(Le16(b, at));
        at += 2;
        if (c == 0) return text;
        text.push_back(c);
    }
    return std::nullopt;
}

struct StatusEntry {
    uint32_t value;
    const char* name;
};
constexpr StatusEntry kStatusNames[] = {
    {0x00010002, "STATUS_INVALID_SMB"},
    {0x00050002, "STATUS_SMB_BAD_TID"},
    {0x00060001, "STATUS_SMB_BAD_FID"},
    {0x005B0002, "STATUS_SMB_BAD_UID"},
    {0xC0000022, "STATUS_ACCESS_DENIED"},
    {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {0xC000006D, "STATUS_LOGON_FAILURE"},
    {0xC00000CB, "STATUS_BAD_DEVICE_TYPE"},
    {0xC00000CC, "STATUS_BAD_NETWORK_NAME"},
    {0xC00000CE, "STATUS_TOO_MANY_SESSIONS"},
    {0xC00000CF, "STATUS_SHARING_PAUSED"},
    {0xC00000D0, "STATUS_REQUEST_NOT_ACCEPTED"},
    {0xC0000205, "STATUS_INSUFF_SERVER_RESOURCES"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
};

bool Recognised(uint32_t status, Step step) {
    switch (step) {
        case Step::Negotiate:
            return status == 0x00010002;
        case Step::SessionSetup:
            return status != 0x00050002 && status != 0x00060001 && status != 0xC0000008;
        case Step::Close:
            return status == 0x00010002 || status == 0x00050002 || status == 0x00060001 || status == 0x005B0002 ||
                   status == 0xC00000CB || status == 0xC0000008;
        case Step::Logoff:
            return status == 0x005B0002 || status == 0x00010002;
        case Step::Create:
            return status != 0xC0000008;
    }
    return false;
}

}  // namespace

std::vector<uint8_t> NegotiateRequest() {
    Writer w = Start({.command = kNegotiate, .flags2 = kNegotiateFlags2});
    static const char* const kDialects[] = {"PC NETWORK PROGRAM 1.0", "LANMAN1.0", "Windows for Workgroups 3.1a",
                                            "LM1.2X002",              "LANMAN2.1", "NT LM 0.12"};
    w.U8(0);  // word count
    size_t countAt = w.Size();
    w.U16(0);
    for (const char* dialect : kDialects) {
        w.U8(0x02);
        w.Ascii(dialect);
    }
    w.PatchU16(countAt, static_cast<uint16_t>(w.Size() - countAt - 2));
    return w.Finish();
}

std::vector<uint8_t> SessionSetupRequest(const std::u16string& serverName) {
    Writer w = Start({.command = kSessionSetupAndX, .mid = 1});
    w.U8(13);
    w.U8(kTreeConnectAndX);
    w.U8(0);
    size_t andxAt = w.Size();
    w.U16(0);
    w.U16(0x1104);  // max buffer
    w.U16(5);       // max multiplex
    w.U16(0);       // VC
    w.U32(0);       // session key
    w.U16(sizeof(kLmResponse));
    w.U16(sizeof(kNtResponse));
    w.U32(0);
    w.U32(0xD4);  // capabilities: unicode, NT status, NT SMBs, large files
    size_t countAt = w.Size();
    w.U16(0);
    w.Bytes(kLmResponse, sizeof(kLmResponse));
    w.Bytes(kNtResponse, sizeof(kNtResponse));
    w.AlignFromHeader();
    w.Utf16(u"");  // account: anonymous
    w.Utf16(u"");  // domain
    w.Utf16(u"");  // native OS
    w.Utf16(u"");  // native LAN manager
    w.PatchU16(countAt, static_cast<uint16_t>(w.Size() - countAt - 2));

    w.AlignFromHeader();
    w.PatchU16(andxAt, w.HeaderOffset());
    w.U8(4);
    w.U8(0xFF);  // no further command
    w.U8(0);
    w.U16(0);
    w.U16(0x0008);  // extended response
    w.U16(1);       // password length
    countAt = w.Size();
    w.U16(0);
    w.U8(0);  // password
    w.AlignFromHeader();
    w.Utf16(u"\\\\" + serverName + u"\\WIA_RIS_SHARE");
    w.Ascii("?????");
    w.PatchU16(countAt, static_cast<uint16_t>(w.Size() - countAt - 2));
    return w.Finish();
}

std::vector<uint8_t> CreateRequest(uint16_t uid, uint16_t tid, uint16_t pid, uint16_t mid, uint32_t access,
                                   const std::u16string& fileName) {
    Writer w = Start({.command = kNtCreateAndX, .tid = tid, .pid = pid, .uid = uid, .mid = mid});
    w.U8(24);
    w.U8(0xFF);  // no further command
    w.U8(0);
    w.U16(0);
    w.U8(0);  // reserved
    w.U16(static_cast<uint16_t>(fileName.size() * 2));
    w.U32(0x10);  // extended response
    w.U32(0);     // root directory
    w.U32(access);
    w.U32(0);  // allocation size, 64 bits
    w.U32(0);
    w.U32(0);  // attributes
    w.U32(1);  // share access: read
    w.U32(1);  // disposition: open existing
    w.U32(0);  // create options
    w.U32(2);  // impersonation
    w.U8(0);   // security flags
    size_t countAt = w.Size();
    w.U16(0);
    w.U8(0);  // pad: the name starts at an even offset
    w.Utf16(fileName);
    w.PatchU16(countAt, static_cast<uint16_t>(w.Size() - countAt - 2));
    return w.Finish();
}

std::vector<uint8_t> CloseRequest(uint16_t uid, uint16_t tid, uint16_t pid, uint16_t mid, uint16_t fid) {
    Writer w = Start({.command = kClose, .tid = tid, .pid = pid, .uid = uid, .mid = mid});
    w.U8(3);
    w.U16(fid);
    w.U32(0xFFFFFFFF);  // leave the write time alone
    w.U16(0);
    return w.Finish();
}

std::vector<uint8_t> LogoffRequest(uint16_t uid, uint16_t tid) {
    Writer w = Start({.command = kLogoffAndX, .flags = 0, .flags2 = 0, .tid = tid, .uid = uid});
    w.U8(2);
    w.U8(0xFF);
    w.U8(0);
    w.U16(0);
    w.U16(0);
    return w.Finish();
}

ReplyCheck CheckReply(std::span<const uint8_t> reply, uint8_t command) {
    if (reply.size() < kHeaderSize + 1 || reply.size() > kMaxReply) return ReplyCheck::WrongSize;
    if (reply[0] != 0xFF || reply[1] != 'S' || reply[2] != 'M' || reply[3] != 'B') return ReplyCheck::WrongProtocol;
    if (reply[4] != command) return ReplyCheck::WrongCommand;
    return ReplyCheck::Ok;
}

uint32_t Status(std::span<const uint8_t> reply) { return Le32(reply, 5); }
uint16_t Tid(std::span<const uint8_t> reply) { return Le16(reply, 24); }
uint16_t Uid(std::span<const uint8_t> reply) { return Le16(reply, 28); }
uint8_t WordCount(std::span<const uint8_t> reply) { return reply[kHeaderSize]; }

bool HoldsWords(std::span<const uint8_t> reply) {
    return reply.size() >= kHeaderSize + 1 + 2u * WordCount(reply);
}

std::optional<const char*> StatusName(uint32_t status, Step step) {
    if (!Recognised(status, step)) return std::nullopt;
    for (const StatusEntry& entry : kStatusNames) {
        if (entry.value == status) return entry.name;
    }
    return std::nullopt;
}

// The NT LM 0.12 answer without extended security:
//
//   words (17)  dialect index (2), security mode (1), max multiplex (2),
//               max VCs (2), max buffer (4), max raw (4), session key (4),
//               capabilities (4), system time (8), time zone (2),
//               challenge length (1)
//   bytes       challenge, domain name (UTF-16, zero-terminated),
//               server name (UTF-16, zero-terminated)
NegotiateAnswer ReadNegotiate(std::span<const uint8_t> reply) {
    NegotiateAnswer answer;
    if (!HoldsWords(reply)) return answer;
    const size_t words = kHeaderSize + 1;
    const uint8_t wordCount = WordCount(reply);
    if (wordCount < 1 || Le16(reply, words) != 5 || wordCount != 17) {
        answer.outcome = NegotiateAnswer::Outcome::NoNtLm012;
        return answer;
    }
    const size_t countAt = words + 34;
    if (reply.size() < countAt + 2) return answer;
    const size_t dataAt = countAt + 2;
    const size_t dataEnd = dataAt + Le16(reply, countAt);
    if (dataEnd > reply.size()) return answer;
    const size_t challengeLength = reply[words + 33];
    std::optional<std::u16string> domain = ReadUtf16(reply, dataAt + challengeLength, dataEnd);
    if (!domain) return answer;
    std::optional<std::u16string> server =
        ReadUtf16(reply, dataAt + challengeLength + 2 * (domain->size() + 1), dataEnd);
    if (!server) return answer;
    if (server->size() >= 16) {
        answer.outcome = NegotiateAnswer::Outcome::InvalidComputerName;
        return answer;
    }
    answer.outcome = NegotiateAnswer::Outcome::Ok;
    answer.serverName = *server;
    return answer;
}

// The session-setup words hold the chain offset of the tree-connect answer:
// its word count (7 with the extended response), fourteen bytes of words, the
// byte count, then the service, at 17 bytes from the chain offset.
TreeService ReadTreeService(std::span<const uint8_t> reply) {
    if (!HoldsWords(reply) || WordCount(reply) < 2) return TreeService::WrongSize;
    const size_t words = kHeaderSize + 1;
    if (reply[words] != kTreeConnectAndX) return TreeService::NotDisk;
    const size_t chain = Le16(reply, words + 2);
    const size_t service = chain + 17;
    if (chain < kHeaderSize || service + 3 > reply.size()) return TreeService::WrongSize;
    if (reply[service] == 'A' && reply[service + 1] == ':' && reply[service + 2] == 0) return TreeService::Disk;
    return TreeService::NotDisk;
}

// The open answer: and-x block (4), oplock level (1), then the file id.
std::optional<uint16_t> ReadFid(std::span<const uint8_t> reply) {
    const size_t at = kHeaderSize + 1 + 5;
    if (!HoldsWords(reply) || WordCount(reply) < 4 || reply.size() < at + 2) return std::nullopt;
    return Le16(reply, at);
}

std::u16string Utf16FromAscii(const std::string& text) {
    std::u16string out;
    for (unsigned char c : text) out.push_back(c);
    return out;
}

std::string AsciiFromUtf16(const std::u16string& text) {
    std::string out;
    for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

}  // namespace quilo::binl::smb
