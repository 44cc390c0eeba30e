// The NFS record as a running service in a private network namespace: the
// portmapper on port 111 and test programs in the MOUNT and NFS slots, asked
// by rpcinfo and by hand-made calls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <random>
#include <sstream>

#include "core/service_table.h"
#include "core/settings.h"
#include "fileserv/nfs_service.h"
#include "rpc_test_client.h"
#include "testkit/test_environment.h"

namespace quilo::fileserv {
namespace {

using namespace test;
using quilo::test::CommandOutput;
using quilo::test::RunCommand;
using quilo::test::TempDir;
using quilo::test::WaitUntil;

// Stands in for the real NFS and MOUNT programs, so every call reaches a program that only echoes.
// The two numbers after the program read as a version range: the listing test expects NFS in
// version 3 only and MOUNT in versions 1, 2 and 3, which matches these arguments. The settings
// image is ignored.
NfsPrograms EchoPrograms(const SettingsImage&) {
    NfsPrograms programs;
    programs.nfs = std::make_unique<EchoProgram>(kNfsProgram, 3, 3);
    programs.mount = std::make_unique<EchoProgram>(kMountProgram, 1, 3);
    return programs;
}

// Builds a portmapper mapping of program, version, protocol and port. The port is sent as 0
// because GETPORT and UNSET only look up the first three fields. The protocol is the IP protocol
// number: 6 for TCP and 17 for UDP.
Bytes Mapping(uint32_t program, uint32_t version, uint32_t protocol) {
    return Xdr().U32(program).U32(version).U32(protocol).U32(0).bytes;
}

class NfsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The private namespace has its own loopback, so the fixed ports 111, 1058 and 2049 cannot
        // clash with services on the host.
        if (!quilo::test::EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
        quilo::test::ResetProcessSettings();
        // The log goes into the temporary directory so that Log() can read back the warnings this
        // run writes.
        UpdateSettings([&](SettingsImage& s) { CopySettingText(s.QUILO_LogFile, logDir_.File("quilo.log").c_str()); });
        SetServiceEntry(kNfs, NfsServiceThread);
        // The entry and the factory must be set before StartService; otherwise the service would
        // build its real programs instead of the echo ones.
        SetNfsProgramFactory(EchoPrograms);
    }
    void TearDown() override {
        if (ServiceRunning(kNfs)) StopServices(true);
        // Clears the factory so that a later test does not inherit the echo programs.
        SetNfsProgramFactory(nullptr);
    }

    // Starts the service and waits until the portmapper answers over TCP.
    void Start() {
        ASSERT_TRUE(StartService(kNfs));
        // A NULL call to portmapper version 2 with xid 1. TcpCall has a value only once a full
        // reply has come back, so the wait ends when the service is actually answering, not merely
        // listening.
        ASSERT_TRUE(WaitUntil([] { return TcpCall(111, Call(1, kPortmapProgram, 2, 0)).has_value(); }, 10000));
    }

    // Reads the whole file again on each call, so it can be polled inside WaitUntil while the
    // service is still writing.
    std::string Log() const {
        std::ifstream in(logDir_.File("quilo.log"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // NULL calls over TCP and UDP to every endpoint.
    static void ExpectAllSixEndpoints() {
        // Three ports on two transports make the six endpoints. The portmapper is asked in version
        // 2; NFS and MOUNT are both asked in version 3. TCP and UDP use different xids, so a reply
        // cannot be matched to the wrong call.
        const std::pair<uint16_t, uint32_t> endpoints[] = {{111, 100000}, {1058, 100005}, {2049, 100003}};
        for (const auto& [port, program] : endpoints) {
            SCOPED_TRACE(port);
            const uint32_t version = program == kPortmapProgram ? 2 : 3;
            EXPECT_EQ(TcpCall(port, Call(2, program, version, 0)), Accepted(2, 0));
            EXPECT_EQ(UdpCall(port, Call(3, program, version, 0)), Accepted(3, 0));
        }
    }

    TempDir logDir_;
};

TEST_F(NfsServiceTest, RpcinfoListsEveryRegistrationInOrderAndReachesThePortmapper) {
    ASSERT_EQ(RunCommand("command -v rpcinfo >/dev/null"), 0) << "rpcinfo (package rpcbind) is missing";
    Start();
    std::istringstream listing(CommandOutput("rpcinfo -p 127.0.0.1 2>&1"));
    std::string line;
    // Skips the header row; only data rows are compared.
    std::getline(listing, line);  // "   program vers proto   port  service"
    std::vector<std::string> rows;
    while (std::getline(listing, line)) {
        std::istringstream words(line);
        std::string program, version, protocol, port;
        // Keeps the first four columns and drops the service name column.
        words >> program >> version >> protocol >> port;
        rows.push_back(program + " " + version + " " + protocol + " " + port);
    }
    const std::vector<std::string> expected = {
        "100000 2 tcp 111",  "100000 2 udp 111",  "100003 3 tcp 2049", "100003 3 udp 2049",
        "100005 1 tcp 1058", "100005 1 udp 1058", "100005 2 tcp 1058", "100005 2 udp 1058",
        "100005 3 tcp 1058", "100005 3 udp 1058",
    };
    // The order is the portmapper, then NFS, then MOUNT by rising version. TCP comes before UDP
    // within each entry.
    EXPECT_EQ(rows, expected);

    // rpcinfo asks rpcbind versions 4 and 3 first; PROG_MISMATCH 2..2 makes it
    // fall back to the portmapper's GETPORT, then it calls the program.
    const std::pair<const char*, const char*> probes[] = {
        {"rpcinfo -t 127.0.0.1 100000 2", "program 100000 version 2 ready and waiting"},
        {"rpcinfo -u 127.0.0.1 100000 2", "program 100000 version 2 ready and waiting"},
        {"rpcinfo -t 127.0.0.1 100005 3", "program 100005 version 3 ready and waiting"},
        {"rpcinfo -u 127.0.0.1 100003 3", "program 100003 version 3 ready and waiting"},
        {"rpcinfo -T tcp 127.0.0.1 100003 3", "program 100003 version 3 ready and waiting"},
    };
    for (const auto& [command, answer] : probes) {
        const std::string output = CommandOutput(std::string(command) + " 2>&1");
        EXPECT_NE(output.find(answer), std::string::npos) << command << ": " << output;
    }
    // The summary lists MOUNT versions in falling order, 3,2,1, and its netids as udp,tcp.
    std::istringstream summary(CommandOutput("rpcinfo -s 127.0.0.1 2>&1"));
    std::getline(summary, line);
    rows.clear();
    while (std::getline(summary, line)) {
        std::istringstream words(line);
        std::string program, versions, netids;
        words >> program >> versions >> netids;
        rows.push_back(program + " " + versions + " " + netids);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"100000 2 udp,tcp", "100003 3 udp,tcp", "100005 3,2,1 udp,tcp"}));
}

TEST_F(NfsServiceTest, PortmapperAnswersByTheTransportsConfigured) {
    struct Case {
        int transport;
        uint32_t nfsTcp, nfsUdp;
    };
    // Transport 3 registers both protocols, 2 registers only UDP and 1 registers only TCP. GETPORT
    // answers port 0 for a protocol that is not registered.
    for (const Case c : {Case{3, 2049, 2049}, Case{2, 0, 2049}, Case{1, 2049, 0}}) {
        SCOPED_TRACE(c.transport);
        UpdateSettings([&](SettingsImage& s) { s.NFS_Transport = c.transport; });
        Start();
        EXPECT_EQ(TcpCall(111, Call(1, 100000, 2, 3, Mapping(100003, 3, 6))), Accepted(1, 0, {c.nfsTcp}));
        EXPECT_EQ(UdpCall(111, Call(2, 100000, 2, 3, Mapping(100003, 3, 17))), Accepted(2, 0, {c.nfsUdp}));
        // NFS version 2 is never registered, so the answer is 0 whatever the transport setting.
        EXPECT_EQ(UdpCall(111, Call(3, 100000, 2, 3, Mapping(100003, 2, 17))), Accepted(3, 0, {0}));
        // Stops the service so that the next case starts fresh under its own setting.
        StopServices(true);
    }
}

TEST_F(NfsServiceTest, PortmapperProceduresVersionsAndUnknownPrograms) {
    Start();
    // Each DUMP entry is a value-follows word of 1, then program, version, protocol and port. Ten
    // entries are expected: 2 for the portmapper, 2 for NFS and 6 for MOUNT. That gives 50 words,
    // plus the closing 0 added below.
    Words dump{1, 100000, 2, 6, 111, 1, 100000, 2, 17, 111, 1, 100003, 3, 6, 2049, 1, 100003, 3, 17, 2049};
    for (uint32_t v = 1; v <= 3; ++v) {
        const Words mount{1, 100005, v, 6, 1058, 1, 100005, v, 17, 1058};
        dump.insert(dump.end(), mount.begin(), mount.end());
    }
    dump.push_back(0);
    // CALLIT arguments are program, version, procedure 0 and an opaque argument block. The
    // expected reply is a success with an empty body.
    const Bytes callit = Xdr().U32(100003).U32(3).U32(0).Opaque({1, 2, 3, 4, 5}).bytes;
    struct Case {
        const char* name;
        Bytes call;
        Words reply;
    };
    // Accept status 1 is PROG_UNAVAIL, 2 is PROG_MISMATCH followed by the low and high versions, 3
    // is PROC_UNAVAIL and 4 is GARBAGE_ARGS. Procedures 0 to 5 are NULL, SET, UNSET, GETPORT, DUMP
    // and CALLIT.
    const Case cases[] = {
        {"NULL", Call(1, 100000, 2, 0), Accepted(1, 0)},
        {"DUMP, once per version and protocol", Call(2, 100000, 2, 4), Accepted(2, 0, dump)},
        {"SET answers false", Call(3, 100000, 2, 1, Xdr().U32(100021).U32(1).U32(6).U32(999).bytes),
         Accepted(3, 0, {0})},
        {"UNSET answers false", Call(4, 100000, 2, 2, Mapping(100003, 3, 6)), Accepted(4, 0, {0})},
        {"GETPORT of MOUNT 1 over UDP", Call(5, 100000, 2, 3, Mapping(100005, 1, 17)), Accepted(5, 0, {1058})},
        {"GETPORT cut short", Call(6, 100000, 2, 3, Xdr().U32(100005).bytes), Accepted(6, 4)},
        {"CALLIT forwards nothing", Call(7, 100000, 2, 5, callit), Accepted(7, 0)},
        {"procedure 6", Call(8, 100000, 2, 6), Accepted(8, 3)},
        {"version 3: PROG_MISMATCH 2..2", Call(9, 100000, 3, 3, Mapping(100003, 3, 6)), Accepted(9, 2, {2, 2})},
        {"version 4 DUMP", Call(10, 100000, 4, 4), Accepted(10, 2, {2, 2})},
        {"program 100001", Call(11, 100001, 1, 0), Accepted(11, 1)},
        {"program 99999", Call(12, 99999, 1, 0), Accepted(12, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both transports must give word for word the same reply, since each call carries the same
        // xid.
        EXPECT_EQ(TcpCall(111, c.call), c.reply);
        EXPECT_EQ(UdpCall(111, c.call), c.reply);
    }
    ExpectAllSixEndpoints();
}

TEST_F(NfsServiceTest, AConnectionBeyondTheThirtyNfsSlotsIsDisconnected) {
    Start();
    std::vector<RpcTcpClient> clients(kNfsStreamSlots);
    for (auto& client : clients) {
        ASSERT_TRUE(client.Connect(2049));
        ASSERT_TRUE(client.Send(Record(Call(1, kNfsProgram, 3, 0))));
        // The NULL reply shows that each connection has taken a slot and is being served, not
        // merely queued by the kernel.
        ASSERT_TRUE(client.ReadRecord());
    }
    RpcTcpClient extra;
    ASSERT_TRUE(extra.Connect(2049));
    // The kernel completes the handshake, so the connect succeeds; the service then closes the
    // connection because no NFS slot is free.
    EXPECT_TRUE(extra.ClosedByPeer());
    // MOUNT and the portmapper have their own slots.
    EXPECT_EQ(TcpCall(1058, Call(2, kMountProgram, 1, 0)), Accepted(2, 0));
    EXPECT_EQ(TcpCall(111, Call(3, kPortmapProgram, 2, 0)), Accepted(3, 0));
}

TEST_F(NfsServiceTest, AJunkStormOnAllPortsLeavesTheDescriptorCountAndEveryEndpoint) {
    Start();
    ExpectAllSixEndpoints();
    // The count is taken after the endpoint checks, so the service's own sockets are already open
    // and included.
    const int before = OpenDescriptors();
    // A fixed seed makes the junk the same on every run. Each round sends between 1 and 200 random
    // bytes to one of the three ports in turn.
    std::mt19937 rng(5);
    for (int round = 0; round < 150; ++round) {
        const uint16_t port = std::array<uint16_t, 3>{111, 1058, 2049}[round % 3];
        Bytes junk(1 + rng() % 200);
        for (auto& b : junk) b = static_cast<uint8_t>(rng());
        RpcTcpClient client;
        if (client.Connect(port)) client.Send(junk);
        // Junk is not expected to draw an answer, so the UDP wait is kept very short.
        UdpCall(port, junk, "127.0.0.1", 1);
    }
    // Connections of the probe above may still be closing: none may be added.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }, 10000))
        << OpenDescriptors() << " > " << before;
    // Junk still queued for accepting may fill the slots for a moment.
    EXPECT_TRUE(WaitUntil([] { return TcpCall(2049, Call(1, kNfsProgram, 3, 0)).has_value(); }, 10000));
    ExpectAllSixEndpoints();
}

TEST_F(NfsServiceTest, SuspendAndStartCyclesRebindAllSixEndpointsAtOnce) {
    quilo::test::TraceCapture trace;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        Start();
        ExpectAllSixEndpoints();
        // A connection in the middle of a record must not hold the stop up.
        RpcTcpClient stalled;
        ASSERT_TRUE(stalled.Connect(2049));
        // 0x80000100 is a record mark with the last-fragment bit set and a length of 256 bytes.
        // Only 4 bytes of the record follow, so the service is left waiting for the rest of the
        // record.
        ASSERT_TRUE(stalled.Send(Xdr().U32(0x80000100).U32(1).bytes));
        StopServices(true);
        // StopServices waits at most its second: the thread had ended by then.
        EXPECT_TRUE(trace.Contains("Thread Inf: NFS thread ends here\n"));
        EXPECT_TRUE(stalled.ClosedByPeer(1000));
        // Once stopped, the portmapper no longer answers, and TcpCall returns an empty result.
        EXPECT_FALSE(TcpCall(111, Call(1, kPortmapProgram, 2, 0)));
    }
}

TEST_F(NfsServiceTest, ATakenPortIsNamedInTheLogAndTheOtherProgramsServe) {
    UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(111);
    // The zeroed address binds TCP 111 on every interface, so the service's own TCP portmapper
    // cannot bind.
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(held.get(), 1), 0);
    ASSERT_TRUE(StartService(kNfs));
    // Polls over UDP because a TCP call to 111 would reach the test's held socket, not the
    // service.
    ASSERT_TRUE(WaitUntil([] { return UdpCall(111, Call(1, kPortmapProgram, 2, 0), "127.0.0.1", 200).has_value(); },
                          10000));
    EXPECT_TRUE(WaitUntil([&] {
        return Log().find("NFS  Warn: cannot open the portmapper on TCP port 111: Address already in use") !=
               std::string::npos;
    }));
    // The portmapper lists only what is open.
    const auto dump = UdpCall(111, Call(2, kPortmapProgram, 2, 4));
    ASSERT_TRUE(dump);
    // A reply header of 6 words, nine entries of 5 words, and the closing 0: the DUMP is one entry
    // short of the ten because the TCP portmapper is missing.
    EXPECT_EQ(dump->size(), 6u + 5 * 9 + 1);
    EXPECT_EQ(TcpCall(2049, Call(3, kNfsProgram, 3, 0)), Accepted(3, 0));
}

TEST_F(NfsServiceTest, EndpointsListenOnlyOnTheConfiguredAddress) {
    UpdateSettings([&](SettingsImage& s) { CopySettingText(s.NFS_LocalIP, "127.0.0.1"); });
    Start();
    EXPECT_EQ(TcpCall(2049, Call(1, kNfsProgram, 3, 0), "127.0.0.1"), Accepted(1, 0));
    EXPECT_FALSE(TcpCall(2049, Call(2, kNfsProgram, 3, 0), "127.0.0.2"));
    EXPECT_FALSE(UdpCall(111, Call(3, kPortmapProgram, 2, 0), "127.0.0.2", 300));
}

}  // namespace
}  // namespace quilo::fileserv
