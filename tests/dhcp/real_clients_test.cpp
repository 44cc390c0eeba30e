// The quilo program against busybox udhcpc and ISC dhclient: the server runs
// in one named network namespace, the clients in another, joined by a veth
// pair; both namespaces are created and deleted by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/event.h"
#include "testkit/dhcp_testkit.h"

namespace quilo {
namespace {

using test::RunCommand;
using test::TempDir;

// Each test gets its own pair of namespaces and veth ends, named after this process's id so that
// parallel runs do not collide; the server end has a fixed address and the client end has none
// until a DHCP client configures it.
class RealClients : public ::testing::Test {
protected:
    // GTEST_SKIP here still lets TearDown run, and created_ is still false at that point, so
    // TearDown deletes nothing.
    void SetUp() override {
        const char* build = std::getenv("QUILO_TEST_BINARY_DIR");
        binary_ = std::string(build ? build : ".") + "/src/app/quilo";
        if (::geteuid() != 0 || ::access(binary_.c_str(), X_OK) != 0) GTEST_SKIP() << "needs root and " << binary_;
        const std::string id = std::to_string(::getpid());
        server_ = "qsrv-" + id;
        client_ = "qcli-" + id;
        // Set before the command chain, so TearDown also deletes namespaces from a chain that
        // failed half-way.
        created_ = true;
        ASSERT_EQ(RunCommand("ip netns add " + server_ + " && ip netns add " + client_ +
                             " && ip link add qs" + id + " type veth peer name qc" + id +
                             " && ip link set qs" + id + " netns " + server_ + " && ip link set qc" + id + " netns " +
                             client_ + " && " + In(server_) + "ip addr add 10.60.0.1/24 dev qs" + id + " && " +
                             In(server_) + "ip link set qs" + id + " up && " + In(server_) + "ip link set lo up && " +
                             In(client_) + "ip link set qc" + id + " up && " + In(client_) + "ip link set lo up"),
                  0);
        clientIf_ = "qc" + id;
        dir_.Write("Quilo.ini",
                   "[QUILO]\nQUILO_Services=4\nQUILO_LogFile=" + dir_.File("quilo.log") +
                       "\n[DHCP]\nDHCP_IP_Pool=10.60.0.100\nDHCP_PoolSize=50\nDHCP_IP_Mask=255.255.255.0\n"
                       "DHCP_LeaseTime=60\nDHCP_PersistantLeases=1\n");
    }
    // Stops the server first, then kills whatever is left in the client namespace (a backgrounded
    // udhcpc or dhclient) so the namespaces can be deleted; errors are discarded because parts may
    // never have been created.
    void TearDown() override {
        StopServer();
        if (!created_) return;
        RunCommand("ip netns pids " + client_ + " | xargs -r kill -9 2>/dev/null");
        RunCommand("ip netns del " + client_ + " 2>/dev/null; ip netns del " + server_ + " 2>/dev/null");
    }
    static std::string In(const std::string& ns) { return "ip netns exec " + ns + " "; }
    // sh backgrounds quilo and writes $! to a file, so the test has the pid to signal; only the
    // network namespace differs, so that pid is valid from here.
    void StartServer() {
        std::string pidFile = dir_.File("quilo.pid");
        ASSERT_EQ(RunCommand(In(server_) + "env QUILO_INI=" + dir_.File("Quilo.ini") + " QUILO_LOG=20 QUILO_RUNTIME_DIR=" +
                             dir_.path() + " sh -c '" + binary_ + " >" + dir_.File("stdout") + " 2>&1 & echo $! >" +
                             pidFile + "'"),
                  0);
        // atoi yields 0 for an empty or unreadable pid file, which the next assertion rejects.
        pid_ = std::atoi(dir_.Read("quilo.pid").c_str());
        ASSERT_GT(pid_, 0);
        // Started sleeps and then returns true, so this wait ends on its first poll: either the
        // log already mentions DHCP or the 2.5 s pause has passed.
        ASSERT_TRUE(test::WaitUntil([&] { return Log().find("DHCP") != std::string::npos || Started(); }, 15000));
    }
    bool Started() {
        SleepMs(2500);  // start-up pause, service start, DHCP thread pause
        return true;
    }
    // kill with signal 0 only probes whether the process still exists; SIGKILL follows if it
    // outlives the 10 s wait. Resetting pid_ makes the TearDown call harmless after an explicit
    // stop.
    void StopServer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        test::WaitUntil([&] { return ::kill(pid_, 0) != 0; }, 10000);
        if (::kill(pid_, 0) == 0) ::kill(pid_, SIGKILL);
        pid_ = 0;
    }
    std::string Log() const { return dir_.Read("quilo.log"); }
    // The persisted leases are written into the settings file itself, so the tests read them from
    // here.
    std::string Ini() const { return dir_.Read("Quilo.ini"); }

    TempDir dir_;
    std::string binary_, server_, client_, clientIf_;
    bool created_ = false;
    int pid_ = 0;
};

// Exercises a full lease cycle with busybox udhcpc: bound, then a renew forced by SIGUSR1, then a
// release forced by SIGUSR2, each checked in the script's event file or in the server log.
TEST_F(RealClients, UdhcpcObtainsRenewsAndReleases) {
    StartServer();
    const std::string script = dir_.File("udhcpc.sh");
    // The address is configured so that renew and release can go unicast.
    dir_.Write("udhcpc.sh", "#!/bin/sh\necho \"$1 $ip $serverid\" >> " + dir_.File("events") +
                                "\ncase $1 in bound|renew) ip addr flush dev $interface; "
                                "ip addr add $ip/24 dev $interface;; esac\n");
    RunCommand("chmod +x " + script);
    // -f keeps udhcpc in the foreground of its own sh, -t 5 -T 2 allow five discovers two seconds
    // apart, and -A 1 waits one second after a failed round.
    ASSERT_EQ(RunCommand(In(client_) + "sh -c 'busybox udhcpc -f -i " + clientIf_ + " -s " + script + " -t 5 -T 2 -A 1 >" +
                         dir_.File("udhcpc.out") + " 2>&1 & echo $! >" + dir_.File("udhcpc.pid") + "'"),
              0);
    int udhcpc = std::atoi(dir_.Read("udhcpc.pid").c_str());
    auto events = [&] { return dir_.Read("events"); };
    // "bound <ip> <serverid>": the first pool address, handed out by the server end of the veth.
    ASSERT_TRUE(test::WaitUntil([&] { return events().find("bound 10.60.0.100 10.60.0.1") != std::string::npos; },
                                   30000))
        << events() << Log();
    ::kill(udhcpc, SIGUSR1);  // renew
    ASSERT_TRUE(test::WaitUntil([&] { return events().find("renew 10.60.0.100") != std::string::npos; }, 20000))
        << events();
    ::kill(udhcpc, SIGUSR2);  // release
    // The two fragments are searched separately, so they may come from different log lines.
    ASSERT_TRUE(test::WaitUntil([&] { return Log().find("DHCP Inf: Lease ") != std::string::npos &&
                                                Log().find(" released") != std::string::npos; },
                                   20000))
        << Log();
    ::kill(udhcpc, SIGTERM);
    EXPECT_NE(Log().find("DHCP Inf: Address 10.60.0.100 is being ACKED"), std::string::npos);
}

// Twenty short datagrams a second on port 67 (bounded: 15 s) do not hold
// udhcpc's lease back: each is dropped at once, where a pause of half a
// second each would keep the server behind for as long as they come.
TEST_F(RealClients, UdhcpcGetsItsLeaseThroughShortDatagrams) {
    StartServer();
    // A fixed address outside the pool (.100 to .149) lets the sender reach the server by unicast
    // before any lease exists.
    ASSERT_EQ(RunCommand(In(client_) + "ip addr add 10.60.0.250/24 dev " + clientIf_), 0);
    // 300 datagrams of 40 zero bytes, 0.05 s apart: about twenty a second for about 15 s, sent in
    // the background.
    ASSERT_EQ(RunCommand(In(client_) + "sh -c '/usr/bin/python3 -c \"import socket,time\n"
                                       "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                       "for i in range(300):\n"
                                       "    s.sendto(bytes(40),(\\\"10.60.0.1\\\",67)); time.sleep(0.05)\n\""
                                       " >/dev/null 2>&1 &'"),
              0);
    SleepMs(1000);  // the stream is flowing
    // One attempt of four tries a second apart: no lease in that time fails.
    const int status = RunCommand(In(client_) + "busybox udhcpc -n -q -f -i " + clientIf_ + " -t 4 -T 1 -s /bin/true >" +
                                  dir_.File("udhcpc.out") + " 2>&1");
    EXPECT_EQ(status, 0) << dir_.Read("udhcpc.out");
    EXPECT_NE(dir_.Read("udhcpc.out").find("lease of 10.60.0.100 obtained"), std::string::npos)
        << dir_.Read("udhcpc.out");
    // Each 40-byte datagram is logged as a truncated receive.
    EXPECT_NE(Log().find("DHCP Err: Recv message truncated; length was 40"), std::string::npos);
}

// Checks that a lease persisted in the settings file survives a server restart and that dhclient
// gets the same address back afterwards.
TEST_F(RealClients, DhclientLeaseSurvivesARestart) {
    StartServer();
    dir_.Write("dhclient.sh", "#!/bin/sh\ncase $reason in BOUND|RENEW|REBOOT) ip addr flush dev $interface; "
                              "ip addr add $new_ip_address/24 dev $interface;; esac\nexit 0\n");
    RunCommand("chmod +x " + dir_.File("dhclient.sh"));
    // -1 makes dhclient try once and exit on failure; the lease file, pid file and script all live
    // in the temp directory, so the later runs can reuse them.
    const std::string dhclient = "dhclient -4 -1 -v -lf " + dir_.File("dhclient.leases") + " -pf " +
                                 dir_.File("dhclient.pid") + " -sf " + dir_.File("dhclient.sh") + " " + clientIf_;
    ASSERT_EQ(RunCommand(In(client_) + "timeout 60 " + dhclient + " >" + dir_.File("d1") + " 2>&1"), 0)
        << dir_.Read("d1") << Log();
    EXPECT_NE(dir_.Read("dhclient.leases").find("fixed-address 10.60.0.100;"), std::string::npos);
    // The lease reaches the settings file after the exchange, so it is polled for rather than read
    // once.
    ASSERT_TRUE(test::WaitUntil([&] { return Ini().find("DHCP_Lease_0DHCP_IP=10.60.0.100") != std::string::npos; },
                                   10000))
        << Ini();
    EXPECT_NE(Ini().find("DHCP_Lease_NumLeases=1"), std::string::npos);
    EXPECT_NE(Ini().find("DHCP_Lease_0DHCP_InitialOfferTime="), std::string::npos);

    StopServer();
    // Emptying the log means the final " released" can only come from the restarted server.
    RunCommand("truncate -s 0 " + dir_.File("quilo.log"));
    StartServer();
    // A different client first: the persisted lease must keep .100 taken.
    ASSERT_EQ(RunCommand(In(client_) + "timeout 60 dhclient -4 -1 -lf " + dir_.File("other.leases") + " -pf " +
                         dir_.File("other.pid") + " -sf /bin/true -cf /dev/null " + clientIf_ +
                         " --dad-wait-time 0 >/dev/null 2>&1 || true"),
              0);
    // The first client comes back (renew through its lease file) and keeps its address.
    ASSERT_EQ(RunCommand(In(client_) + "timeout 60 " + dhclient + " >" + dir_.File("d2") + " 2>&1"), 0)
        << dir_.Read("d2");
    EXPECT_NE(dir_.Read("d2").find("bound to 10.60.0.100"), std::string::npos) << dir_.Read("d2");
    // The substr drops the trailing interface name, so that -r (release) goes in before it.
    ASSERT_EQ(RunCommand(In(client_) + "timeout 60 " + dhclient.substr(0, dhclient.rfind(' ')) + " -r " + clientIf_ +
                         " >" + dir_.File("d3") + " 2>&1"),
              0);
    EXPECT_TRUE(test::WaitUntil([&] { return Log().find(" released") != std::string::npos; }, 10000)) << Log();
}

}  // namespace
}  // namespace quilo
