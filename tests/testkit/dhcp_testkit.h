#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "testkit/test_environment.h"

namespace quilo::test {

// Log lines written while alive (through the log file setting), at every level.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> Lines() const;
    // Number of lines containing the text.
    int Count(const std::string& text) const;
    bool Contains(const std::string& text) const { return Count(text) > 0; }

private:
    TempDir dir_;
};

// The DHCP clock, frozen at a settable second.
struct FakeDhcpClock {
    FakeDhcpClock(int64_t start = 1'800'000'000);
    ~FakeDhcpClock();
    void Set(int64_t now);
    void Advance(int64_t seconds);
    int64_t Now() const;
};

uint32_t Ip(const char* dotted);  // network order

// A BOOTREQUEST laid out byte by byte; options are added in the order called.
class DhcpPacketBuilder {
public:
    DhcpPacketBuilder();
    DhcpPacketBuilder& Op(uint8_t op);
    DhcpPacketBuilder& Mac(const std::string& colonText);
    DhcpPacketBuilder& Xid(uint32_t xid);
    DhcpPacketBuilder& Broadcast(bool on);
    DhcpPacketBuilder& Ciaddr(const char* dotted);
    DhcpPacketBuilder& Yiaddr(const char* dotted);
    DhcpPacketBuilder& Giaddr(const char* dotted);
    DhcpPacketBuilder& Sname(const std::string& text);
    DhcpPacketBuilder& NoCookie();
    DhcpPacketBuilder& Type(uint8_t messageType);                // option 53
    DhcpPacketBuilder& Requested(const char* dotted);            // option 50
    DhcpPacketBuilder& ClassId(const std::string& text);         // option 60
    DhcpPacketBuilder& Arch(uint16_t arch);                      // option 93
    DhcpPacketBuilder& UserClass(const std::string& text);       // option 77
    DhcpPacketBuilder& Option(uint8_t code, const std::vector<uint8_t>& payload);
    DhcpPacketBuilder& Raw(const std::vector<uint8_t>& bytes);  // appended as is
    DhcpPacketBuilder& NoEnd();
    // The datagram: header, cookie, options, END (unless NoEnd).
    std::vector<uint8_t> Build() const;

private:
    std::vector<uint8_t> header_;
    std::vector<uint8_t> options_;
    bool cookie_ = true;
    bool end_ = true;
};

// One option of a built answer (code -> payload), walking from offset 240.
struct ParsedOption {
    uint8_t code;
    std::vector<uint8_t> payload;
};
std::vector<ParsedOption> AnswerOptions(const std::vector<uint8_t>& answer);
const ParsedOption* FindAnswerOption(const std::vector<ParsedOption>& options, uint8_t code);
uint32_t AnswerAddressAt(const std::vector<uint8_t>& answer, size_t offset);  // network order

}  // namespace quilo::test
