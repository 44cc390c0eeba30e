// The quilo program under a boot storm from perfdhcp, killed with SIGKILL the
// moment the load ends: every address a client saw acknowledged must be in
// the ini, with its lease start. The server runs in one named network
// namespace, perfdhcp (as a relay agent, so answers go to its address) in
// another; both are created and deleted by the test, and every load is
// bounded by perfdhcp's own period.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "dhcp/lease/lease_persistence.h"
#include "platform/event.h"
#include "testkit/dhcp_testkit.h"

namespace quilo {
namespace {

using test::RunCommand;
using test::TempDir;

constexpr const char* kServerAddress = "10.72.0.1";
constexpr const char* kRelayAddress = "10.72.255.250";

// What perfdhcp printed: the exchange counts and, with "-x l", the address of
// every OFFER and ACK it received.
struct PerfdhcpRun {
    std::set<std::string> offered, acked;
    long offersReceived = -1, acksReceived = -1;
};

PerfdhcpRun ParsePerfdhcp(const std::string& output) {
    PerfdhcpRun run;
    std::istringstream lines(output);
    std::string line;
    std::set<std::string>* leases = nullptr;
    long* received = nullptr;
    while (std::getline(lines, line)) {
        if (line.find("Statistics for: DISCOVER-OFFER") != std::string::npos) received = &run.offersReceived;
        if (line.find("Statistics for: REQUEST-ACK") != std::string::npos) received = &run.acksReceived;
        if (received && line.rfind("received packets: ", 0) == 0) {
            *received = std::atol(line.c_str() + 18);
            received = nullptr;
        }
        if (line.find("Leases for DISCOVER-OFFER") != std::string::npos) leases = &run.offered;
        if (line.find("Leases for REQUEST-ACK") != std::string::npos) leases = &run.acked;
        // Lease lines are "client id,address,prefix".
        auto first = line.find(',');
        auto second = first == std::string::npos ? std::string::npos : line.find(',', first + 1);
        if (leases && second != std::string::npos && line.compare(0, 10, "client_id,") != 0)
            leases->insert(line.substr(first + 1, second - first - 1));
    }
    return run;
}

// The leases of an ini file: address -> lease start text.
std::map<std::string, std::string> StoredLeases(const std::string& ini) {
    std::map<std::string, std::string> keys;
    std::istringstream lines(ini);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::map<std::string, std::string> leases;
    const long count = std::atol(keys["DHCP_Lease_NumLeases"].c_str());
    for (long n = 0; n < count; ++n) {
        const std::string ip = keys[LeaseKeyName(static_cast<uint32_t>(n), "DHCP_IP")];
        leases[ip] = keys[LeaseKeyName(static_cast<uint32_t>(n), "DHCP_LeaseStartTime")];
    }
    return leases;
}

class LeaseStorm : public ::testing::Test {
protected:
    void SetUp() override {
        const char* build = std::getenv("QUILO_TEST_BINARY_DIR");
        binary_ = std::string(build ? build : ".") + "/src/app/quilo";
        if (::geteuid() != 0 || ::access(binary_.c_str(), X_OK) != 0) GTEST_SKIP() << "needs root and " << binary_;
        if (RunCommand("command -v perfdhcp >/dev/null") != 0) GTEST_SKIP() << "needs perfdhcp (kea-admin)";
        const std::string id = std::to_string(::getpid());
        server_ = "qstorm-leases-s" + id;
        client_ = "qstorm-leases-c" + id;
        created_ = true;
        ASSERT_EQ(RunCommand("ip netns add " + server_ + " && ip netns add " + client_ + " && ip link add ls" + id +
                             " type veth peer name lc" + id + " && ip link set ls" + id + " netns " + server_ +
                             " && ip link set lc" + id + " netns " + client_ + " && " + In(server_) +
                             "ip addr add " + kServerAddress + "/16 dev ls" + id + " && " + In(server_) +
                             "ip link set ls" + id + " up && " + In(server_) + "ip link set lo up && " + In(client_) +
                             "ip addr add " + kRelayAddress + "/16 dev lc" + id + " && " + In(client_) +
                             "ip link set lc" + id + " up && " + In(client_) + "ip link set lo up"),
                  0);
        iniDir_ = dir_.path();
    }
    void TearDown() override {
        Kill();
        if (mounted_) ::umount2(iniDir_.c_str(), MNT_DETACH);
        if (!created_) return;
        RunCommand("ip netns pids " + client_ + " | xargs -r kill -9 2>/dev/null");
        RunCommand("ip netns pids " + server_ + " | xargs -r kill -9 2>/dev/null");
        RunCommand("ip netns del " + client_ + " 2>/dev/null; ip netns del " + server_ + " 2>/dev/null");
    }
    static std::string In(const std::string& ns) { return "ip netns exec " + ns + " "; }
    std::string IniFile() const { return iniDir_ + "/Quilo.ini"; }
    std::string Ini() const {
        std::ifstream in(IniFile(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string Log() const { return dir_.Read("quilo.log"); }

    // A fresh ini with a pool of 16,000 and persistence on, and the server
    // started on it; returns once the DHCP thread serves.
    void Start() {
        std::ofstream(IniFile()) << "[QUILO]\nQUILO_Services=4\nQUILO_LogFile=" << dir_.File("quilo.log")
                                 << "\n[DHCP]\nDHCP_IP_Pool=10.72.1.1\nDHCP_PoolSize=16000\n"
                                    "DHCP_IP_Mask=255.255.0.0\nDHCP_LeaseTime=60\nDHCP_PersistantLeases=1\n";
        ASSERT_EQ(RunCommand(In(server_) + "env QUILO_INI=" + IniFile() + " QUILO_LOG=1 QUILO_RUNTIME_DIR=" +
                             dir_.path() + " sh -c '" + binary_ + " >" + dir_.File("stdout") + " 2>&1 & echo $! >" +
                             dir_.File("server.pid") + "'"),
                  0);
        pid_ = std::atoi(dir_.Read("server.pid").c_str());
        ASSERT_GT(pid_, 0);
        // Start-up pause, service start and the DHCP thread's own pause; a
        // single exchange then shows that it answers.
        ASSERT_TRUE(test::WaitUntil([&] { return Perfdhcp("-R 1 -r 10 -p 1").acksReceived > 0; }, 20000))
            << dir_.Read("stdout") << Log();
    }
    PerfdhcpRun Perfdhcp(const std::string& load) {
        const std::string out = dir_.File("perfdhcp.out");
        RunCommand(In(client_) + "timeout 60 perfdhcp -4 " + load + " -x l -l " + kRelayAddress + " " +
                   kServerAddress + " >" + out + " 2>&1");
        return ParsePerfdhcp(dir_.Read("perfdhcp.out"));
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Gone, or a zombie whose files are closed.
        test::WaitUntil([&] {
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            std::string pid, name, state;
            return !(stat >> pid >> name >> state) || state == "Z";
        }, 10000);
        pid_ = 0;
    }

    TempDir dir_;
    std::string binary_, server_, client_, iniDir_;
    bool created_ = false, mounted_ = false;
    int pid_ = 0;
};

// The storm of the report that asked for this: 5,000 clients, the load for a
// few seconds, SIGKILL as soon as it ends, three rounds at each rate.
TEST_F(LeaseStorm, EveryAckedAddressIsInTheIniAfterSigkill) {
    for (int rate : {500, 2000}) {
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE("rate " + std::to_string(rate) + "/s, round " + std::to_string(round));
            Start();
            const int64_t started = static_cast<int64_t>(std::time(nullptr));
            PerfdhcpRun run = Perfdhcp("-r " + std::to_string(rate) + " -R 5000 -p 3");
            Kill();
            ASSERT_FALSE(run.acked.empty()) << dir_.Read("perfdhcp.out");
            const auto stored = StoredLeases(Ini());
            size_t missing = 0, withoutStart = 0;
            std::string examples;
            for (const std::string& address : run.acked) {
                auto it = stored.find(address);
                if (it == stored.end()) {
                    ++missing;
                    if (missing <= 5) examples += " " + address;
                } else if (ParseLeaseTime(it->second) < started - 1) {
                    ++withoutStart;
                    if (withoutStart <= 5) examples += " " + address + "(" + it->second + ")";
                }
            }
            EXPECT_EQ(missing, 0u) << run.acked.size() << " ACKed, " << stored.size() << " stored:" << examples;
            EXPECT_EQ(withoutStart, 0u) << examples;
        }
    }
}

// A disk that is full: the clients get their OFFERs but no ACK (nor a NAK),
// the old file stays as it was, one error is logged, and once there is room
// again the next clients are acknowledged and stored.
TEST_F(LeaseStorm, FullDiskSendsNoAckAndKeepsTheOldFile) {
    // A small file system of our own for the ini, in a mount namespace of
    // this test process (the server started below shares it).
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    iniDir_ = dir_.File("disk");
    ASSERT_EQ(RunCommand("mkdir -p " + iniDir_), 0);
    ASSERT_EQ(::mount("tmpfs", iniDir_.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0);
    mounted_ = true;
    Start();
    // The start-up probe's last OFFER may still be on its way to the file.
    std::string before = Ini();
    ASSERT_TRUE(test::WaitUntil([&] {
        SleepMs(300);
        std::string now = Ini();
        return std::exchange(before, now) == now;
    }, 10000));
    ASSERT_NE(before.find("DHCP_Lease_NumLeases="), std::string::npos) << before;
    RunCommand("dd if=/dev/zero of=" + iniDir_ + "/filler bs=4k >/dev/null 2>&1");

    // Clients other than the start-up probe's: an ACK that changes nothing
    // already in the file (the probe's client within the same second) may go.
    PerfdhcpRun full = Perfdhcp("-r 20 -R 20 -p 2 -b mac=02:0c:aa:00:00:00");
    EXPECT_GT(full.offersReceived, 0) << dir_.Read("perfdhcp.out");
    EXPECT_EQ(full.acksReceived, 0) << dir_.Read("perfdhcp.out");
    EXPECT_EQ(Ini(), before);
    const std::string log = Log();
    size_t errors = 0;
    for (size_t at = log.find("DHCP Err: Cannot save the leases"); at != std::string::npos;
         at = log.find("DHCP Err: Cannot save the leases", at + 1))
        ++errors;
    EXPECT_EQ(errors, 1u) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;

    ASSERT_EQ(::unlink((iniDir_ + "/filler").c_str()), 0);
    PerfdhcpRun room = Perfdhcp("-r 20 -R 20 -p 2 -b mac=02:0c:bb:00:00:00");
    Kill();
    ASSERT_GT(room.acksReceived, 0) << dir_.Read("perfdhcp.out");
    const auto stored = StoredLeases(Ini());
    for (const std::string& address : room.acked) EXPECT_TRUE(stored.count(address)) << address;
    EXPECT_NE(Log().find("DHCP Inf: Leases saved in"), std::string::npos) << Log();
}

}  // namespace
}  // namespace quilo
