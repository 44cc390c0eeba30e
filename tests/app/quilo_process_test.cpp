// The quilo program as a user runs it: start, single instance, -kill, and the
// orderly stop on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/unique_fd.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

std::string QuiloBinary() { return std::string(std::getenv("QUILO_TEST_BINARY_DIR")) + "/src/app/quilo"; }

bool PortFree(int port) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

class QuiloProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir.Write("root/hello.txt", "hi");
        port = test::FreeUdpPort();
        dir.Write("q.ini", "[QUILO]\nQUILO_Services=1\nQUILO_LogFile=" + dir.File("quilo.log") +
                               "\n[TFTP]\nTFTP_Port=" + std::to_string(port) + "\nTFTP_LocalIP=127.0.0.1\n"
                               "TFTP_RootDirectory=" + dir.File("root") + "\n");
        ::setenv("QUILO_RUNTIME_DIR", dir.File("run").c_str(), 1);
        ::setenv("QUILO_TRACE", dir.File("trace.txt").c_str(), 1);
    }
    pid_t Start(const std::string& output) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::freopen(dir.File(output).c_str(), "w", stderr);
            ::execl(QuiloBinary().c_str(), "quilo", "-i", dir.File("q.ini").c_str(), "-l", "15", nullptr);
            ::_exit(127);
        }
        return pid;
    }
    static int WaitExit(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    test::TempDir dir;
    int port = 0;
};

TEST_F(QuiloProcess, RunsOnceStopsOnKillAndTracesTheEnd) {
    pid_t first = Start("first.txt");
    ASSERT_TRUE(test::WaitUntil([&] { return dir.Read("run/quilo.pid").find(std::to_string(first)) == 0; }));
    // The services start some 700 ms later; the TFTP port is then taken.
    ASSERT_TRUE(test::WaitUntil([&] { return !PortFree(port); }, 10000));

    pid_t second = Start("second.txt");
    EXPECT_EQ(WaitExit(second), 0);
    EXPECT_NE(dir.Read("second.txt").find("Quilo is already running"), std::string::npos);

    std::string kill = QuiloBinary() + " -kill";
    EXPECT_EQ(test::RunCommand(kill), 0);
    EXPECT_EQ(WaitExit(first), 0);
    std::string trace = dir.Read("trace.txt");
    EXPECT_NE(trace.find("Thread Inf: TFTP thread ends here\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("all level 1 threads have returned\n"), std::string::npos);
    EXPECT_NE(trace.find("That's all folks\n"), std::string::npos);

    // With nobody running, -kill finds no instance and simply ends.
    EXPECT_EQ(test::RunCommand(kill), 0);
}

}  // namespace
}  // namespace quilo
