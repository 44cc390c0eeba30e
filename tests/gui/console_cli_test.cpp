// quilo-console against the console thread of this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "core/console_channel.h"
#include "core/console_link_fixture.h"
#include "core/console_messages.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/console_hooks.h"
#include "dhcp/config/settings_block.h"
#include "gui/console_cli.h"
#include "gui/dhcp_settings_view.h"

namespace quilo::test {
namespace {

using console::RunConsoleCli;

// Exit code and captured standard output and error of one in-process CLI run.
struct CliRun {
    int code;
    std::string out, err;
};

// Runs the CLI in this process with string streams instead of a child process.
CliRun Cli(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = RunConsoleCli(args, out, err);
    return {code, out.str(), err.str()};
}

class ConsoleCliTest : public ConsoleLinkTest {
protected:
    void SetUp() override {
        ConsoleLinkTest::SetUp();
        if (IsSkipped()) return;
        // IniPath points at a temporary file before the link starts, and the first test later
        // reads stored settings back from that file.
        IniPath = ini.File("Quilo.ini");
        StartLink();
        ASSERT_TRUE(StartService(kRegistry));
    }
    TempDir ini;
};

TEST_F(ConsoleCliTest, CommandsAndTheirAnswers) {
    // An empty file makes `ls` in sub print exactly a.txt.
    root.Write("sub/a.txt", "");
    // The canonical path is used because `cd` and `pwd` are expected to print it resolved.
    const std::string sub = std::filesystem::canonical(root.File("sub")).string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // expected in standard output
        std::string err;  // expected in standard error
    };
    // Cases run in order and share state: `settings` reads back the earlier `set`, and `cd` sets
    // the directory that `pwd` and `ls` use.
    const Case cases[] = {
        {{"services"}, 0, "Console Registry\n", ""},
        {{"set", "TFTP_Port=7070", "http_defaultpage=start.htm", "LogLevel=3"}, 0,
         "TFTP_Port=7070\nHTTP_DefaultPage=start.htm\nLogLevel=3\n", ""},
        {{"settings", "tftp_port", "LogLevel"}, 0, "TFTP_Port=7070\nLogLevel=3\n", ""},
        {{"set", "TFTP_Port=12x"}, 1, "", "TFTP_Port takes a decimal number"},
        {{"set", "QUILO_ConsolePassword=123456789012"}, 1, "", "holds at most 11 characters"},
        {{"set", "NoSuchKey=1"}, 1, "", "unknown setting NoSuchKey"},
        {{"settings", "NoSuchKey"}, 1, "", "unknown setting NoSuchKey"},
        {{"cd", root.File("missing")}, 1, "", "not a directory"},
        {{"cd", root.File("sub")}, 0, sub + "\n", ""},
        {{"pwd"}, 0, sub + "\n", ""},
        {{"ls"}, 0, "a.txt\n", ""},
        {{"delete-lease", "10.0.0.300"}, 1, "", "not an IPv4 address"},
        {{"set", "TFTP_Port=0"}, 1, "", "TFTP_Port=0 refused: 1 to 65535"},
        {{"set", "TFTP_Port=-1"}, 1, "", "TFTP_Port=-1 refused: 1 to 65535"},
        {{"set", "TFTP_Port=70000", "HTTP_Port=8080"}, 1, "", "TFTP_Port=70000 refused: 1 to 65535"},
        {{"set", "TFTP_Timeout=0"}, 1, "", "TFTP_Timeout=0 refused: 1 to 255 seconds"},
        {{"set", "TFTP_SecurityLevel=9"}, 1, "", "TFTP_SecurityLevel=9 refused: 0 to 3"},
        {{"set", "TFTP_LocalIP=not-an-ip"}, 1, "", "TFTP_LocalIP=not-an-ip refused: a dotted IPv4 address"},
        {{"set", "LogLevel=99"}, 1, "", "LogLevel=99 refused: 0 to 15"},
        {{"set", "TFTP_LowestUDPPort=5000", "TFTP_HighestUDPPort=4000"}, 1, "",
         "TFTP_LowestUDPPort:TFTP_HighestUDPPort=5000:4000 refused"},
        {{"set", "TFTP_RootDirectory=" + root.File("missing")}, 1, "", "TFTP_RootDirectory was not taken"},
        {{"abort-transfer", "999"}, 1, "", "no such transfer"},
        {{"delete-lease", "1.2.3.4"}, 1, "", "no such lease"},
        {{"dhcp-settings"}, 1, "", "cannot show the DHCP settings"},
        {{"frobnicate"}, 2, "", "unknown command frobnicate"},
        {{}, 2, "", "usage:"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--port", std::to_string(port)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        CliRun run = Cli(args);
        EXPECT_EQ(run.code, c.code) << run.err;
        // Expected text is matched as a substring, so an empty expectation always matches.
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    EXPECT_EQ(CurrentSettings()->TFTP_Port, 7070);
    // The refused set with TFTP_Port=70000 also named HTTP_Port=8080, yet HTTP_Port stays 80, so
    // one bad value stops the whole command.
    EXPECT_EQ(CurrentSettings()->HTTP_Port, 80) << "a refused set changes nothing";
    EXPECT_EQ(CurrentSettings()->LogLevel, 3);
    // The ini file is written asynchronously, hence the wait.
    EXPECT_TRUE(WaitUntil([&] { return ini.Read("Quilo.ini").find("HTTP_DefaultPage=start.htm") != std::string::npos; }));
}

// A service of another link version: sends a hello of version 13.
void ServeOtherVersion(int listener) {
    // Accepts one client, sends a version-13 hello, then reads until the client closes so the CLI
    // sees the hello before the connection ends.
    UniqueFd client(::accept(listener, nullptr, nullptr));
    auto hello = HelloBytes(13, Challenge{});
    ::send(client.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
    char discard[64];
    while (::recv(client.get(), discard, sizeof discard, 0) > 0) {
    }
}

TEST_F(ConsoleCliTest, DhcpSettingsAreValidatedByTheConsoleAndStored) {
    // The hooks connect the dhcp commands to the settings view; without them `dhcp-settings`
    // fails, as the first test expects.
    console::InstallDhcpSettingsView();
    ConsoleCommandHooks hooks;
    hooks.dhcpSettingsBlock = DhcpSettingsBlockForConsole;
    hooks.storeDhcpSettings = StoreDhcpSettingsFromConsole;
    SetConsoleCommandHooks(hooks);
    const std::string portText = std::to_string(port);

    // An invalid option value is refused with the option's format help.
    CliRun refused = Cli({"--port", portText, "dhcp-set", "DHCP_Option1=19|2"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("19-Format Error\nIP Forwarding Enable/Disable option should look like:\n19|X\tX is 1 or 0"),
              std::string::npos)
        << refused.err;

    CliRun stored = Cli({"--port", portText, "dhcp-set", "DHCP_Option1=19|1"});
    EXPECT_EQ(stored.code, 0) << stored.err;
    CliRun shown = Cli({"--port", portText, "dhcp-settings"});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_NE(shown.out.find("19|1"), std::string::npos) << shown.out;
    // Clearing the hooks stops them from reaching later tests.
    SetConsoleCommandHooks({});
}

TEST_F(ConsoleCliTest, ConnectionFailuresSayWhatWentWrong) {
    // A wrong key gives kExitBadKey and exactly the text "Bad Password".
    CliRun badKey = Cli({"--port", std::to_string(port), "--key", "guess", "services"});
    EXPECT_EQ(badKey.code, console::kExitBadKey);
    EXPECT_EQ(badKey.err, "Bad Password\n");

    // Nothing listens on port + 1, and --wait 0 makes the first refusal final.
    CliRun refused = Cli({"--port", std::to_string(port + 1), "--wait", "0", "services"});
    EXPECT_EQ(refused.code, console::kExitNoConnection);
    EXPECT_NE(refused.err.find("connection refused"), std::string::npos);

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port + 2);
    // port + 2 must be free for this listener.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    std::thread other(ServeOtherVersion, listener.get());
    CliRun mismatch = Cli({"--port", std::to_string(port + 2), "services"});
    // The server thread ends only when the CLI closes its connection, so join comes after the run.
    other.join();
    EXPECT_EQ(mismatch.code, console::kExitVersionMismatch);
    EXPECT_EQ(mismatch.err, "Console version does not match service's\n");
}

TEST_F(ConsoleCliTest, FollowPrintsEventsAsLines) {
    // LogLevel is set to 0, and the LogLine below is written at level 0.
    UpdateSettings([&](SettingsImage& s) { s.LogLevel = 0; });
    CliRun run;
    // follow blocks until it has printed three events, so it runs in its own thread.
    std::thread follower([&] { run = Cli({"--port", std::to_string(port), "follow", "--count", "3"}); });
    // Waiting for a verified link means the events below are sent only once the CLI is connected.
    ASSERT_TRUE(WaitUntil([] { return TheConsoleChannel().linkState.load() == kLinkVerified; }));
    // Syslog payload: address text in the first 16 bytes, message text from offset 16.
    std::vector<uint8_t> syslog(16 + 6, 0);
    std::memcpy(syslog.data(), "192.0.2.9", 9);
    std::memcpy(syslog.data() + 16, "hello", 5);
    SendToConsole(kMsgSyslog, syslog.data(), syslog.size(), false);
    // DNS payload of 1089 bytes: name at offset 0, address text at offset 1025.
    std::vector<uint8_t> dns(1089, 0);
    std::memcpy(dns.data(), "boot.lan", 8);
    std::memcpy(dns.data() + 1025, "192.0.2.1", 9);
    SendToConsole(kMsgDnsAnswer, dns.data(), dns.size(), true);
    LogLine(0, "TFTP Inf: done");
    follower.join();
    EXPECT_EQ(run.code, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    // Lines come out in the order the events were sent.
    std::getline(lines, line);
    EXPECT_EQ(line, "SYSLOG 192.0.2.9: hello");
    std::getline(lines, line);
    EXPECT_EQ(line, "DNS boot.lan = 192.0.2.1");
    std::getline(lines, line);
    EXPECT_NE(line.find("] TFTP Inf: done"), std::string::npos) << line;
}

TEST_F(ConsoleCliTest, StopEndsTheServicesAndTheLink) {
    CliRun run = Cli({"--port", std::to_string(port), "stop"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "services stopped\n");
    // The stop request counter must reach exactly one.
    EXPECT_TRUE(WaitUntil([] { return g_consoleStopRequests.load() == 1; }));
    EXPECT_FALSE(ServiceRunning(kRegistry));
}

}  // namespace
}  // namespace quilo::test
