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
#include <optional>
#include <sstream>
#include <string>

#include "platform/unique_fd.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

// QUILO_TEST_BINARY_DIR must be set in the test environment.
std::string QuiloBinary() { return std::string(std::getenv("QUILO_TEST_BINARY_DIR")) + "/src/app/quilo"; }

// A port counts as free when a UDP socket can bind it on loopback.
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
    // Each test gets its own directory: a root holding hello.txt, and an ini with QUILO_Services=1
    // and TFTP on a free port bound to 127.0.0.1.
    void SetUp() override {
        dir.Write("root/hello.txt", "hi");
        port = test::FreeUdpPort();
        dir.Write("q.ini", "[QUILO]\nQUILO_Services=1\nQUILO_LogFile=" + dir.File("quilo.log") +
                               "\n[TFTP]\nTFTP_Port=" + std::to_string(port) + "\nTFTP_LocalIP=127.0.0.1\n"
                               "TFTP_RootDirectory=" + dir.File("root") + "\n");
        ::setenv("QUILO_RUNTIME_DIR", dir.File("run").c_str(), 1);
        ::setenv("QUILO_TRACE", dir.File("trace.txt").c_str(), 1);
    }
    // The child sends stderr to the named file and may change directory first; exit code 126 marks
    // a failed chdir and 127 a failed exec. The run and trace paths set in SetUp are inherited
    // through fork.
    pid_t Start(const std::string& output, const char* workingDirectory = nullptr) {
        pid_t pid = ::fork();
        if (pid == 0) {
            std::freopen(dir.File(output).c_str(), "w", stderr);
            if (workingDirectory && ::chdir(workingDirectory) != 0) ::_exit(126);
            ::execl(QuiloBinary().c_str(), "quilo", "-i", dir.File("q.ini").c_str(), "-l", "15", nullptr);
            ::_exit(127);
        }
        return pid;
    }
    static int WaitExit(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // -1 when the process did not exit normally, for example when a signal ended it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    test::TempDir dir;
    int port = 0;
};

TEST_F(QuiloProcess, RunsOnceStopsOnKillAndTracesTheEnd) {
    pid_t first = Start("first.txt");
    // The first instance is running once the pid file under the runtime directory begins with its
    // pid.
    ASSERT_TRUE(test::WaitUntil([&] { return dir.Read("run/quilo.pid").find(std::to_string(first)) == 0; }));
    // The services start some 700 ms later; the TFTP port is then taken.
    ASSERT_TRUE(test::WaitUntil([&] { return !PortFree(port); }, 10000));

    // A second instance must refuse to run and still exit with status 0.
    pid_t second = Start("second.txt");
    EXPECT_EQ(WaitExit(second), 0);
    EXPECT_NE(dir.Read("second.txt").find("Quilo is already running"), std::string::npos);

    // -kill must stop the first instance in order, and the trace must show the TFTP thread and
    // then the whole process ending.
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

// The first DATA payload of a read request for the name, or nothing.
std::optional<std::string> FetchFirstBlock(int port, const std::string& name) {
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A read request: opcode 1, the name, a NUL, the mode "octet" and its NUL.
    std::string request = std::string("\0\1", 2) + name + std::string("\0octet\0", 7);
    ::sendto(sock.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    // The 2-second receive timeout turns a missing reply into nullopt instead of a hang.
    timeval wait{2, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char reply[600];
    ssize_t n = ::recv(sock.get(), reply, sizeof reply, 0);
    // Only the low opcode byte is checked against 3 (DATA); the payload follows the 4-byte opcode
    // and block header.
    if (n < 4 || reply[1] != 3) return std::nullopt;
    return std::string(reply + 4, static_cast<size_t>(n - 4));
}

// Started from "/" as a service manager does: a relative root is found beside
// the ini file; a missing one leaves TFTP off with one line saying why, and
// nothing of "/" is ever served.
TEST_F(QuiloProcess, StartedFromTheTopARootIsTakenFromTheIniFolderOrNotAtAll) {
    struct Case {
        const char* root;
        bool served;
    } cases[] = {{"root", true}, {"missing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        // The ini is rewritten for each case with a relative root directory.
        dir.Write("q.ini", "[QUILO]\nQUILO_Services=1\nQUILO_LogFile=" + dir.File("quilo.log") + "\n[TFTP]\nTFTP_Port=" +
                               std::to_string(port) + "\nTFTP_LocalIP=127.0.0.1\nTFTP_RootDirectory=" + c.root + "\n");
        // The log is emptied so that lines from the previous case cannot satisfy the wait.
        dir.Write("quilo.log", "");
        // Starting in "/" means a relative root resolved against the working directory would point
        // inside "/".
        pid_t quilo = Start("out.txt", "/");
        if (c.served) {
            ASSERT_TRUE(test::WaitUntil([&] { return !PortFree(port); }, 10000));
            EXPECT_EQ(FetchFirstBlock(port, "hello.txt"), std::string("hi"));
            // etc/hostname exists only relative to "/", so receiving it would mean the wrong root
            // was served.
            EXPECT_EQ(FetchFirstBlock(port, "etc/hostname"), std::nullopt);
        } else {
            const std::string line = "TFTP Err: TFTP_RootDirectory \"" + dir.File("missing") +
                                     "\" is not an existing directory (nor is QUILO_DIR): the TFTP and BINL services "
                                     "do not start";
            ASSERT_TRUE(test::WaitUntil([&] { return dir.Read("quilo.log").find(line) != std::string::npos; }, 10000))
                << dir.Read("quilo.log");
            // The port stays free because TFTP never started.
            EXPECT_TRUE(PortFree(port));
            EXPECT_EQ(FetchFirstBlock(port, "etc/hostname"), std::nullopt);
        }
        // Each case stops its instance before the next one starts.
        EXPECT_EQ(test::RunCommand(QuiloBinary() + " -kill"), 0);
        EXPECT_EQ(WaitExit(quilo), 0);
    }
}

}  // namespace
}  // namespace quilo
