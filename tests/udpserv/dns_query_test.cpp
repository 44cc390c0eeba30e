// The relay's query handling without sockets: which datagrams get a reply,
// what the reply holds, and which address the subnet rule picks.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console_recorder.h"
#include "core/console_messages.h"
#include "core/settings.h"
#include "platform/event.h"
#include "testkit/test_environment.h"
#include "udpserv/dns_question.h"
#include "udpserv/dns_relay.h"

namespace quilo {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Ip(const char* dotted) { return ::inet_addr(dotted); }

// Writes each dot-separated part as a length byte followed by its characters, then a zero:
// "host.lan" becomes 4 h o s t 3 l a n 0, and the empty string becomes the lone zero of the root
// name.
Bytes EncodeName(const std::string& dotted) {
    Bytes out;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out.push_back(static_cast<uint8_t>(dot - start));
        out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// A query as a stub resolver sends it: ID 0xBEEF, RD set, one question.
Bytes Query(const Bytes& encodedName, uint16_t qtype = 1, uint16_t qclass = 1) {
    // The counts are big-endian 16-bit fields, so byte 5 is the low byte of QDCOUNT and byte 11
    // the low byte of ARCOUNT, the bytes the tests below change.
    Bytes q = {0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    q.insert(q.end(), encodedName.begin(), encodedName.end());
    q.insert(q.end(), {static_cast<uint8_t>(qtype >> 8), static_cast<uint8_t>(qtype),
                       static_cast<uint8_t>(qclass >> 8), static_cast<uint8_t>(qclass)});
    return q;
}

Bytes Query(const std::string& name, uint16_t qtype = 1) { return Query(EncodeName(name), qtype); }

TEST(DnsQuestion, AcceptsOnlySimpleQuestionsOfTypeANsCnameInClassIn) {
    struct Case {
        const char* what;
        Bytes datagram;
        bool accepted;
    };
    Bytes withOpt = Query("host.lan");
    withOpt[11] = 1;  // ARCOUNT 1
    // The appended 11 bytes are an OPT record: root name, type 41, class 4096 as the UDP payload
    // size, zero TTL and zero RDLENGTH.
    withOpt.insert(withOpt.end(), {0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    Bytes withOptOption = Query("host.lan");
    withOptOption[11] = 1;
    // RDLENGTH 4 covers exactly the option's code and length fields, so dropping the last byte
    // below leaves the record short.
    withOptOption.insert(withOptOption.end(), {0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x04,
                                               0x00, 0x0A, 0x00, 0x00});  // DO bit, an empty cookie option
    Bytes optCut = withOptOption;
    optCut.pop_back();
    Bytes optAndMore = withOpt;
    optAndMore.push_back(0);
    // Keeps the OPT bytes but sets ARCOUNT to zero, so they become uncounted trailing bytes after
    // the question.
    Bytes optUncounted = withOpt;
    optUncounted[11] = 0;
    Bytes notOpt = withOpt;
    // The 11-byte OPT record starts at size - 11 with its root name, so size - 9 is the low byte
    // of its type.
    notOpt[withOpt.size() - 9] = 0x01;  // type 1 instead of 41
    // The name is a compression pointer to offset 12, where the pointer itself sits.
    Bytes compressed = {0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01};
    Bytes pointerAfterLabel = Query(Bytes{4, 'h', 'o', 's', 't', 0xC0, 0x0C, 0});
    Bytes runsOff = Query(Bytes{3, 'a', 'b', 0});  // the label would swallow the terminator
    Bytes lengthPastEnd = Query(Bytes{60, 'a', 'b', 'c', 0});
    Bytes noTerminator = {0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 4, 'h', 'o', 's', 't'};
    Bytes typeCut = Query("host.lan");
    typeCut.pop_back();
    // Adds 60 x's and a dot until the string reaches 1100 characters: 19 rounds give 1159, the
    // last dot is dropped, and the encoded name is 19 × 61 + 1 = 1160 bytes.
    std::string longName;
    while (longName.size() < 1100) longName += std::string(60, 'x') + ".";
    longName.pop_back();
    Bytes headerOnly = Query("a");
    headerOnly.resize(12);

    // AAAA is accepted like A, NS and CNAME, while MX and class CH are not; an OPT record is
    // accepted only when it is counted, complete and last.
    const Case cases[] = {
        {"A", Query("host.lan", 1), true},
        {"NS", Query("host.lan", 2), true},
        {"CNAME", Query("host.lan", 5), true},
        {"root name", Query(Bytes{0}), true},
        {"MX", Query("host.lan", 15), false},
        {"AAAA", Query("host.lan", 28), true},
        {"class CH", Query(EncodeName("host.lan"), 1, 3), false},
        {"EDNS OPT record", withOpt, true},
        {"EDNS OPT record with an option", withOptOption, true},
        {"OPT record cut short", optCut, false},
        {"OPT record and more", optAndMore, false},
        {"OPT record not counted", optUncounted, false},
        {"additional record of another type", notOpt, false},
        {"compressed name", compressed, false},
        {"pointer after a label", pointerAfterLabel, false},
        {"label swallowing the terminator", runsOff, false},
        {"label length past the end", lengthPastEnd, false},
        {"no terminating zero", noTerminator, false},
        {"QCLASS cut short", typeCut, false},
        {"name over 1024 bytes", Query(longName), false},
        {"header only", headerOnly, false},
        {"empty datagram", Bytes{}, false},
    };
    for (const auto& c : cases) {
        auto question = ParseDnsQuestion(c.datagram);
        EXPECT_EQ(question.has_value(), c.accepted) << c.what;
    }
    // The parsed name comes back in dotted form, without length bytes or a trailing dot, with
    // QTYPE and QCLASS as numbers.
    auto question = ParseDnsQuestion(Query("pxe.boot.lan", 2));
    ASSERT_TRUE(question);
    EXPECT_EQ(question->name, "pxe.boot.lan");
    EXPECT_EQ(question->qtype, 2);
    EXPECT_EQ(question->qclass, 1);
}

TEST(DnsQuestion, HeaderCheckWantsOpcodeZeroAndOneQuestion) {
    Bytes query = Query("host.lan");
    EXPECT_TRUE(IsSimpleDnsQuery(query));
    Bytes status = query;
    status[2] = 0x10;  // OPCODE 2
    EXPECT_FALSE(IsSimpleDnsQuery(status));
    Bytes two = query;
    two[5] = 2;
    EXPECT_FALSE(IsSimpleDnsQuery(two));
    Bytes none = query;
    none[5] = 0;
    EXPECT_FALSE(IsSimpleDnsQuery(none));
    EXPECT_FALSE(IsSimpleDnsQuery(Bytes(11, 0)));
    Bytes response = query;
    response[2] |= 0x80;  // QR
    EXPECT_FALSE(IsSimpleDnsQuery(response));
}

TEST(DnsReply, AnswerAppendsOneARecordAndKeepsTheHeader) {
    // An NS question (type 2) is still answered with an A record.
    Bytes query = Query("host.lan", 2);
    query[3] = 0x20;  // AD bit, kept
    Bytes reply = BuildDnsReply(query, Ip("192.168.7.9"));
    ASSERT_EQ(reply.size(), query.size() + 16);
    EXPECT_EQ(reply[0], 0xBE);
    EXPECT_EQ(reply[1], 0xEF);
    EXPECT_EQ(reply[2], 0x81);
    EXPECT_EQ(reply[3], 0x20);
    EXPECT_EQ(reply[5], 1);
    EXPECT_EQ(reply[7], 1);
    EXPECT_TRUE(std::equal(query.begin() + 12, query.end(), reply.begin() + 12));
    // Answer record: pointer C0 0C to the question name at offset 12, type A, class IN, TTL 0x012C
    // = 300 seconds, RDLENGTH 4, then the address.
    const Bytes record = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4, 192, 168, 7, 9};
    EXPECT_EQ(Bytes(reply.end() - 16, reply.end()), record);
}

TEST(DnsReply, NoUsableAddressGivesRcode4WithoutAnswers) {
    // Both 0 and 0xFFFFFFFF count as no address: the reply keeps the query's own length and has
    // ANCOUNT 0.
    for (uint32_t address : {0u, 0xFFFFFFFFu}) {
        Bytes query = Query("host.lan");
        query[3] = 0xAB;  // RA, Z, AD and stray RCODE bits
        Bytes reply = BuildDnsReply(query, address);
        ASSERT_EQ(reply.size(), query.size());
        EXPECT_EQ(reply[2], 0x81);
        // 0xAB & 0xF4 keeps 0xA0 from the query's flag bits and RCODE becomes 4, so the expected
        // byte is 0xA4.
        EXPECT_EQ(reply[3], (0xAB & 0xF4) | 0x04);
        EXPECT_EQ(reply[7], 0);
    }
}

TEST(DnsSubnetRule, PicksTheLastResultInTheSendersSubnetElseTheFirst) {
    const InterfaceSubnet interfaces[] = {{Ip("127.0.0.1"), Ip("255.0.0.0")},
                                          {Ip("10.1.0.1"), Ip("255.255.255.0")},
                                          {Ip("10.2.0.1"), Ip("255.255.0.0")}};
    const std::vector<uint32_t> mixed = {Ip("172.16.0.5"), Ip("10.1.0.7"), Ip("10.2.3.8"), Ip("10.1.0.9"),
                                         Ip("172.16.0.6")};
    struct Case {
        const char* sender;
        std::vector<uint32_t> results;
        const char* expected;  // nullptr: no address
    };
    const Case cases[] = {
        {"10.1.0.50", mixed, "10.1.0.9"},
        {"10.2.200.1", mixed, "10.2.3.8"},
        {"127.0.0.1", mixed, "172.16.0.5"},
        {"10.1.0.50", {Ip("172.16.0.5"), Ip("10.2.3.8")}, "172.16.0.5"},
        {"192.168.9.9", mixed, nullptr},
        {"10.1.0.50", {}, nullptr},
    };
    for (const auto& c : cases) {
        const uint32_t chosen = ChooseAnswerAddress(Ip(c.sender), interfaces, c.results);
        EXPECT_EQ(chosen, c.expected ? Ip(c.expected) : 0u) << c.sender;
    }
}

class DnsHandling : public ::testing::Test {
protected:
    void SetUp() override { test::ResetProcessSettings(); }
    std::optional<Bytes> Handle(const Bytes& datagram, const char* sender = "10.1.0.50") {
        return HandleDnsQuery(datagram, Ip(sender), resolve, interfaces);
    }
    const std::vector<InterfaceSubnet> interfaces = {{Ip("10.1.0.1"), Ip("255.255.255.0")}};
    DnsResolver resolve = [this](const std::string& name) {
        resolved.push_back(name);
        return name == "known.lan" ? std::vector<uint32_t>{Ip("10.1.0.20")} : std::vector<uint32_t>{};
    };
    std::vector<std::string> resolved;
};

TEST_F(DnsHandling, AnswerIsLoggedAndReportedAsThe1089ByteRecord) {
    test::ConsoleRecorder console;
    auto reply = Handle(Query("known.lan"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), Query("known.lan").size() + 16);
    // The recorder takes messages on its own thread, so the event is waited for rather than read
    // at once.
    ASSERT_TRUE(test::WaitUntil([&] { return !console.OfType(kMsgDnsAnswer).empty(); }));
    const auto event = console.OfType(kMsgDnsAnswer).front().data;
    // The event holds the name as a NUL-terminated string at offset 0 and the address text at
    // offset 1025, which leaves 64 bytes for the address in its 1089 bytes.
    ASSERT_EQ(event.size(), 1089u);
    EXPECT_STREQ(reinterpret_cast<const char*>(event.data()), "known.lan");
    EXPECT_STREQ(reinterpret_cast<const char*>(event.data() + 1025), "10.1.0.20");
    EXPECT_TRUE(test::WaitUntil([&] { return console.HasLogLine("DNS  Inf: Answered [known.lan] = [10.1.0.20]"); }));
}

TEST_F(DnsHandling, UnresolvableNameOrForeignSenderGetsRcode4Silently) {
    test::ConsoleRecorder console;
    auto unknown = Handle(Query("unknown.lan"));
    auto foreign = Handle(Query("known.lan"), "192.168.50.1");
    ASSERT_TRUE(unknown && foreign);
    EXPECT_EQ((*unknown)[3] & 0x0F, 4);
    EXPECT_EQ((*foreign)[3] & 0x0F, 4);
    EXPECT_EQ((*foreign)[7], 0);
    // Waits so that any message the handling queued has reached the recorder before its absence is
    // checked.
    SleepMs(50);
    EXPECT_TRUE(console.OfType(kMsgDnsAnswer).empty());
    EXPECT_TRUE(console.LogLines().empty());
}

// What ordinary resolvers send beside plain A queries gets an answer at
// once: AAAA (NODATA for a known name), queries with an EDNS OPT record
// (answered as without it); responses are dropped without a word.
TEST_F(DnsHandling, AaaaOptAndResponsesGetTheRightTreatment) {
    test::ConsoleRecorder console;
    Bytes withOpt = Query("known.lan");
    withOpt[11] = 1;
    // The same 11-byte OPT layout with a payload size of 1232.
    withOpt.insert(withOpt.end(), {0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    Bytes response = Query("known.lan");
    response[2] |= 0x80;
    struct Case {
        const char* what;
        Bytes query;
        bool replied;
        int rcode;
        int answers;
        size_t size;  // of the reply
    } cases[] = {
        {"AAAA, known name: NODATA", Query("known.lan", 28), true, 0, 0, Query("known.lan", 28).size()},
        {"AAAA, unknown name", Query("unknown.lan", 28), true, 4, 0, Query("unknown.lan", 28).size()},
        {"A with OPT: answered without OPT", withOpt, true, 0, 1, Query("known.lan").size() + 16},
        {"a response", response, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = Handle(c.query);
        ASSERT_EQ(reply.has_value(), c.replied);
        if (!reply) continue;
        EXPECT_EQ((*reply)[3] & 0x0F, c.rcode);
        EXPECT_EQ((*reply)[7], c.answers);
        EXPECT_EQ((*reply)[11], 0) << "no additional record";
        EXPECT_EQ(reply->size(), c.size);
        EXPECT_EQ((*reply)[2] & 0x80, 0x80);
    }
    SleepMs(50);
    EXPECT_EQ(console.OfType(kMsgDnsAnswer).size(), 1u) << "only the A answer is reported";
}

TEST_F(DnsHandling, ANameWithControlBytesIsLoggedEscaped) {
    test::ConsoleRecorder console;
    DnsResolver anything = [](const std::string&) { return std::vector<uint32_t>{Ip("10.1.0.20")}; };
    // The name's CR, LF and ESC bytes reach both the log line and the event as \xHH escapes, with
    // the printable rest unchanged.
    auto reply = HandleDnsQuery(Query("evil\r\n\x1b[2J.lan"), Ip("10.1.0.50"), anything, interfaces);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(test::WaitUntil(
        [&] { return console.HasLogLine("DNS  Inf: Answered [evil\\x0D\\x0A\\x1B[2J.lan] = [10.1.0.20]"); }));
    ASSERT_TRUE(test::WaitUntil([&] { return !console.OfType(kMsgDnsAnswer).empty(); }));
    EXPECT_STREQ(reinterpret_cast<const char*>(console.OfType(kMsgDnsAnswer).front().data.data()),
                 "evil\\x0D\\x0A\\x1B[2J.lan");
}

TEST_F(DnsHandling, ComplexRequestsAreLoggedRefusedQuestionsAreNot) {
    test::ConsoleRecorder console;
    UpdateSettings([&](SettingsImage& s) { s.LogLevel = 5; });
    Bytes status = Query("known.lan");
    status[2] = 0x10;
    EXPECT_FALSE(Handle(status));
    EXPECT_FALSE(Handle(Query("known.lan", 15)));
    // The array includes its terminating NUL, so the datagram is 8 bytes, shorter than a DNS
    // header.
    const uint8_t wakeUp[] = "wake up";
    EXPECT_FALSE(HandleDnsQuery(wakeUp, Ip("127.0.0.1"), resolve, interfaces));
    EXPECT_TRUE(resolved.empty());
    ASSERT_TRUE(test::WaitUntil([&] { return !console.LogLines().empty(); }));
    // After the first line arrives, waiting longer lets any further lines arrive, so the
    // comparison proves there is exactly one.
    SleepMs(50);
    EXPECT_EQ(console.LogLines(), std::vector<std::string>{"DNS  Warn: Complex request ignored"});
}

}  // namespace
}  // namespace quilo
