// The FTP server in process, driven by a small client over loopback: the
// login rules, the command table with its replies, transfers, listings, the
// mode word, bounce and passive-theft refusals, and a storm of bad input.
#include "fileserv/ftp_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <mutex>
#include <thread>
#include <vector>

#include "fileserv/ftp_test_client.h"
#include "platform/mode_store.h"
#include "testkit/test_environment.h"

namespace quilo::fileserv {
namespace {



// Counts the entries whose names do not start with '.', which skips . and .. too. Under
// /proc/self/task and /proc/self/fd this gives the threads and open descriptors of the process. A
// directory that cannot be opened counts as zero.
size_t CountEntries(const char* directory) {
    size_t count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

// base/
//   boot.ini          beside the roots, never reachable
//   pub/hello.txt     anonymous root
//   pub/sub/
//   reg/big.bin       registered root, 1 MiB of counting bytes
//   reg/readme
class FtpServerTest : public ::testing::Test {
protected:
    // Builds the tree described above. Byte i of big.bin is i*7 mod 256, so a wrong offset shows
    // in the data. SetUp then starts a server on a loopback port that the system picks.
    void SetUp() override {
        dir.Write("boot.ini", "secret");
        dir.Write("pub/hello.txt", "hello");
        dir.Write("pub/sub/x", "x");
        std::string big(1 << 20, '\0');
        for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
        dir.Write("reg/big.bin", big);
        dir.Write("reg/readme", "lower");
        server = std::make_unique<CFtpServer>(Handlers(), Limits());
        ASSERT_TRUE(server->SetDataPortRange(20000, 10000));
        // The anonymous user has an empty password and read-and-list rights. The registered root
        // is given with a trailing slash, which is accepted as well.
        ASSERT_TRUE(server->AddUser("anonymous", "", dir.File("pub"), kFtpAnonymousPrivileges));
        ASSERT_TRUE(server->AddUser("bob", "secret", dir.File("reg") + "/", kFtpAllPrivileges));
        // Port 0 lets the system choose, and ListeningPort reads back the port it chose.
        ASSERT_TRUE(server->StartListening(htonl(INADDR_LOOPBACK), 0));
        ASSERT_TRUE(server->StartAccepting());
        port = server->ListeningPort();
    }
    // Resetting here stops the server while the fixture and its directory still exist.
    void TearDown() override { server.reset(); }

    // FtpTimeoutTest overrides this. SetUp runs after construction, so the virtual call reaches
    // the override.
    virtual FtpServerLimits Limits() { return {}; }

    // Only CommandReceived events are kept. The lock guards commands, because the handler may run
    // on server threads while the test reads the vector.
    FtpEventHandlers Handlers() {
        FtpEventHandlers handlers;
        handlers.client = [this](FtpClientEvent event, const FtpClientEventInfo& info) {
            std::lock_guard<std::mutex> guard(eventsLock);
            if (event == FtpClientEvent::CommandReceived) commands.push_back(info.text);
        };
        return handlers;
    }

    // EXPECT is used instead of ASSERT, because gtest's ASSERT cannot appear in a function that
    // returns a value.
    FtpTestClient Registered() {
        FtpTestClient client;
        EXPECT_TRUE(client.Connect(port));
        EXPECT_TRUE(client.Login("bob", "secret"));
        return client;
    }

    quilo::test::TempDir dir;
    std::unique_ptr<CFtpServer> server;
    uint16_t port = 0;
    std::mutex eventsLock;
    // Command texts reported through the client event; read only under eventsLock.
    std::vector<std::string> commands;
};

struct Exchange {
    const char* command;
    const char* reply;
};

// Sends each command in order and compares the whole reply text, printing the command on a
// mismatch.
void RunTable(FtpTestClient& client, std::initializer_list<Exchange> table) {
    for (const auto& step : table) EXPECT_EQ(client.Command(step.command), step.reply) << step.command;
}

// Before login, other commands get 530. User names are case-sensitive, so ANONYMOUS fails.
// anonymous is logged in at USER and accepts any password. A new USER logs the session out, so PWD
// fails until PASS. A PASS without an argument gets 501 and then a 530, which is read below.
TEST_F(FtpServerTest, LoginRules) {
    FtpTestClient client;
    ASSERT_TRUE(client.Connect(port));
    RunTable(client, {
                    {"SYST", "530 Please login with USER and PASS."},
                    {"BOGUS", "500 Command not understood."},
                    {"USER", "501 Invalid number of arguments."},
                    {"USER ANONYMOUS", "430 Invalid username or password."},
                    {"PASS x", "530 Login or password incorrect!"},
                    {"USER anonymous", "230 User Logged In."},
                    {"PASS whatever@", "230 User Logged In."},
                    {"PWD", "257 \"/\" is current directory."},
                    {"USER bob", "331 Password required for this user."},
                    {"PWD", "530 Please login with USER and PASS."},
                    {"PASS", "501 Invalid number of arguments."},
                });
    EXPECT_EQ(client.ReadReply(), "530 Login or password incorrect!");
    // Names and passwords above 16 characters never make a user.
    EXPECT_FALSE(server->AddUser(std::string(17, 'u'), "p", dir.File("reg"), kFtpAllPrivileges));
    EXPECT_FALSE(server->AddUser("carl", std::string(17, 'p'), dir.File("reg"), kFtpAllPrivileges));
    // A root that does not exist is refused, just like a name or password above 16 characters.
    EXPECT_FALSE(server->AddUser("dave", "p", dir.File("nowhere"), kFtpAllPrivileges));
    EXPECT_EQ(client.Command("USER anonymous"), "230 User Logged In.");
    EXPECT_EQ(client.Command("USER " + std::string(17, 'u')), "430 Invalid username or password.");
}

// Three wrong passwords each get 530. The fourth is sent raw, because the test then waits only for
// the connection to close.
TEST_F(FtpServerTest, TheFourthWrongPasswordCloses) {
    FtpTestClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_EQ(client.Command("USER bob"), "331 Password required for this user.");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Command("PASS wrong"), "530 Login or password incorrect!");
    client.SendRaw("PASS wrong\r\n");
    EXPECT_TRUE(client.Closed());
    // The password itself never reaches an event.
    std::lock_guard<std::mutex> guard(eventsLock);
    for (const auto& line : commands) EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
}

// Replies for the server's command table as a logged-in user. ALLO answers like NOOP, and CWD
// ../../.. stays at /. Neither '..' nor backslashes reach boot.ini above the root. Lookups ignore
// case, so SIZE README finds the 5-byte readme. RNTO needs a pending RNFR, and a failed RNTO
// clears it. PORT must name the client's own address, and even then port 80 is refused. RETR
// without a data connection is out of sequence.
TEST_F(FtpServerTest, CommandTable) {
    FtpTestClient client = Registered();
    RunTable(client, {
                    {"NOOP", "200 NOOP Command Successful."},
                    {"ALLO 100", "200 NOOP Command Successful."},
                    {"syst", "215 UNIX Type: L8"},
                    {"HELP", "500 No Help Available."},
                    {"FEAT", "211-Features:\r\n CLNT\r\n MDTM\r\n REST STREAM\r\n SIZE\r\n211 End"},
                    {"CLNT Test Client 1.0", "200 Ok."},
                    {"CLNT", "501 Invalid number of arguments."},
                    {"OPTS UTF8 ON", "501 Option not understood."},
                    {"OPTS", "501 Invalid number of arguments."},
                    {"STRU F", "200 STRU Command Successful."},
                    {"STRU R", "504 STRU failled. Parametre not implemented"},
                    {"MODE S", "200 MODE set to S."},
                    {"MODE Z", "502 MODE Z non-implemented."},
                    {"MODE B", "504 \"B\": Unsupported transfer MODE."},
                    {"TYPE A", "200 ASCII transfer mode active."},
                    {"TYPE I", "200 Binary transfer mode active."},
                    {"TYPE E", "550 Error - unknown binary mode."},
                    {"CWD ../../..", "250 CWD command successful."},
                    {"XPWD", "257 \"/\" is current directory."},
                    {"RETR ../../boot.ini", "550 File not found."},
                    {"RETR /..\\..\\boot.ini", "550 File not found."},
                    {"RNTO x", "503 Bad sequence of commands"},
                    {"XMKD d\"q", "250 MKD command successful."},
                    {"MKD d\"q", "550 File Already Exists."},
                    {"XCWD d\"q", "250 CWD command successful."},
                    {"PWD", "257 \"/d\"\"q\" is current directory."},
                    {"XCUP", "250 CDUP command successful."},
                    {"CDUP", "250 CDUP command successful."},
                    {"CWD nowhere", "550 No such file or directory."},
                    {"CWD readme", "550 No such file or directory."},
                    {"XRMD d\"q", "250 Directory deleted successfully."},
                    {"RMD d\"q", "550 Directory not found."},
                    {"SIZE README", "213 5"},
                    {"SIZE nothere", "550 No such file."},
                    {"MDTM nothere", "550 No such file or directory."},
                    {"DELE nothere", "550 No such file."},
                    {"DELE", "501 Syntax error in arguments."},
                    {"RETR", "501 Syntax error in arguments."},
                    {"STOR", "501 Syntax error in arguments."},
                    {"RNFR nothere", "550 No such file or directory."},
                    {"RNFR readme", "350 File or directory exists, ready for destination name."},
                    {"RNTO big.bin", "550 Rename failure."},
                    {"RNTO renamed", "503 Bad sequence of commands"},
                    {"REST", "501 Syntax error in arguments."},
                    {"REST -5", "501 Syntax error in arguments."},
                    {"REST 12x", "501 Syntax error in arguments."},
                    {"PORT 1,2,3", "501 Syntax error in arguments."},
                    {"PORT 127,0,0,2,200,10", "501 PORT address does not match originator."},
                    {"PORT 127,0,0,1,0,80", "501 PORT address does not match originator."},
                    {"RETR readme", "503 Bad sequence of commands."},
                    {"LIST nowhere", "550 No such file or directory."},
                    {"NLST nowhere", "550 No such file or directory."},
                    {"STAT nowhere", "550 No such file or directory."},
                    {"SITE", "501 SITE Syntax error in arguments."},
                    {"SITE UMASK 022", "501 SITE Syntax error in arguments."},
                    {"SITE CHMOD 789 readme", "501 SITE CHMOD Syntax error in arguments."},
                    {"SITE CHMOD 755", "501 SITE CHMOD Syntax error in arguments."},
                    {"SITE CHMOD 755 nothere", "501 SITE CHMOD Failed."},
                    {"ABOR", "226 ABOR command successful."},
                });
    EXPECT_EQ(client.Command("STAT"), "211 :: Quilo FTP server module https://quilo.example.org");
    // "213 " and a 14-digit timestamp make 18 characters.
    EXPECT_EQ(client.Command("MDTM readme").size(), 18u);
    EXPECT_EQ(client.Command("QUIT"), "221 Goodbye.");
    EXPECT_TRUE(client.Closed());
}

// Anonymous rights refuse every command that creates, changes or removes a file. RETR still works,
// and its lookup ignores case.
TEST_F(FtpServerTest, AnonymousMayOnlyReadAndList) {
    FtpTestClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Login("anonymous", ""));
    RunTable(client, {
                    {"STOR x", "550 Permission denied."},
                    {"APPE x", "550 Permission denied."},
                    {"STOU", "550 Permission denied."},
                    {"DELE hello.txt", "550 Permission denied."},
                    {"RNFR hello.txt", "550 Permission denied."},
                    {"MKD d", "550 Permission denied."},
                    {"RMD sub", "550 Permission denied."},
                    {"SITE CHMOD 777 hello.txt", "550 SITE CHMOD Permission denied."},
                });
    UniqueFd data = client.Passive();
    ASSERT_TRUE(data);
    EXPECT_EQ(client.Command("RETR HELLO.TXT"), "150 Connection accepted.");
    EXPECT_EQ(FtpTestClient::ReadAll(data.get()), "hello");
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.");
}

// REST sets the offset for the next transfer, so RETR sends big.bin from byte 100 on.
TEST_F(FtpServerTest, RestartOffsetsForRetrieveAndStore) {
    FtpTestClient client = Registered();
    EXPECT_EQ(client.Command("REST 100"), "350 REST command successful.");
    UniqueFd data = client.Passive();
    EXPECT_EQ(client.Command("RETR big.bin"), "150 Connection accepted.");
    const std::string big = dir.Read("reg/big.bin");
    EXPECT_EQ(FtpTestClient::ReadAll(data.get()), big.substr(100));
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.");

    // REST then STOR writes from the offset without truncating.
    dir.Write("reg/part", std::string(200, 'a'));
    EXPECT_EQ(client.Command("REST 100"), "350 REST command successful.");
    data = client.Passive();
    EXPECT_EQ(client.Command("STOR part"), "150 Connection accepted.");
    ::send(data.get(), "bbbb", 4, 0);
    // Closing the data socket ends the upload; the 226 reply comes only after that.
    data.reset();
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.");
    // STOR wrote bytes 100 to 103 and kept the rest, so the file is still 200 bytes long.
    EXPECT_EQ(dir.Read("reg/part"), std::string(100, 'a') + "bbbb" + std::string(96, 'a'));

    // The offset is used once; APPE appends at the end.
    data = client.Passive();
    EXPECT_EQ(client.Command("APPE part"), "150 Connection accepted.");
    ::send(data.get(), "cc", 2, 0);
    data.reset();
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.");
    // APPE ignores the offset that STOR already used: 200 + 2 = 202 bytes.
    EXPECT_EQ(dir.Read("reg/part").size(), 202u);
}

// Lookups ignore case, but creating a file keeps the given case, so STOR README makes a second
// file beside readme.
TEST_F(FtpServerTest, CreatingNamesKeepTheirCaseAndStouNeverOverwrites) {
    FtpTestClient client = Registered();
    UniqueFd data = client.Passive();
    EXPECT_EQ(client.Command("STOR README"), "150 Connection accepted.");
    ::send(data.get(), "UPPER", 5, 0);
    data.reset();
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.");
    EXPECT_EQ(dir.Read("reg/readme"), "lower");
    EXPECT_EQ(dir.Read("reg/README"), "UPPER");

    data = client.Passive();
    const std::string reply = client.Command("STOU");
    // STOU names a fresh file starting with "file." and reports the name after "150 FILE: ". That
    // prefix is 10 characters, so substr(10) yields the name.
    ASSERT_EQ(reply.rfind("150 FILE: file.", 0), 0u) << reply;
    ::send(data.get(), "unique", 6, 0);
    data.reset();
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.");
    EXPECT_EQ(dir.Read("reg/" + reply.substr(10)), "unique");

    // Names with blanks are taken whole, and DELE finds the renamed file under another case.
    RunTable(client, {{"RNFR README", "350 File or directory exists, ready for destination name."},
                 {"RNTO sub dir name", "250 Rename successful."},
                 {"DELE SUB DIR NAME", "250 DELE command successful."}});
}

// The test listens on a loopback port of its own and sends it as p >> 8 and p & 255. The server
// connects back, and NLST sends the names in the registered root, each ended by CR LF. The 150
// text differs from the one used for passive connections.
TEST_F(FtpServerTest, ActiveModeConnectsBackToTheClient) {
    FtpTestClient client = Registered();
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t length = sizeof local;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length);
    const unsigned p = ntohs(local.sin_port);
    EXPECT_EQ(client.Command("PORT 127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 255)),
              "200 PORT command successful.");
    EXPECT_EQ(client.Command("NLST"), "150 Opening data channel.");
    UniqueFd data(::accept(listener.get(), nullptr, nullptr));
    EXPECT_EQ(FtpTestClient::ReadAll(data.get()), "big.bin\r\nreadme\r\n");
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.");
}

TEST_F(FtpServerTest, APassiveConnectionFromAnotherAddressIsRefused) {
    FtpTestClient client = Registered();
    const std::string reply = client.Command("PASV");
    unsigned a, b, c, d, p1, p2;
    ASSERT_EQ(std::sscanf(reply.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2), 6);
    const uint16_t dataPort = static_cast<uint16_t>(p1 * 256 + p2);
    client.SendRaw("RETR readme\r\n");
    UniqueFd thief = FtpTestClient::Dial(dataPort, "127.0.0.2", "127.0.0.1");
    ASSERT_TRUE(thief);
    EXPECT_EQ(FtpTestClient::ReadAll(thief.get()), "");
    UniqueFd data = FtpTestClient::Dial(dataPort, "127.0.0.1", "127.0.0.1");
    EXPECT_EQ(client.ReadReply(), "150 Connection accepted.");
    EXPECT_EQ(FtpTestClient::ReadAll(data.get()), "lower");
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.");
}

// SITE CHMOD stores the mode in a word kept with the file and read back by ReadModeWord. The
// file's own mode bits stay at 0640. LIST shows the stored word for readme. big.bin, which never
// got a word, shows -rw-r--r--, and its 2020 date shows the year. The test is skipped where the
// tree cannot hold the word.
TEST_F(FtpServerTest, SiteChmodStoresTheWordAndListingsShowIt) {
    if (!RootSupportsModeStore(dir.File("reg"))) GTEST_SKIP() << "no user attributes here";
    ::chmod(dir.File("reg/readme").c_str(), 0640);
    struct timeval old[2] = {{1600000000, 0}, {1600000000, 0}};  // 2020-09-13
    ::utimes(dir.File("reg/big.bin").c_str(), old);
    FtpTestClient client = Registered();
    EXPECT_EQ(client.Command("SITE CHMOD 755 readme"), "200 SITE CHMOD Successful.");
    UniqueFd fd(::open(dir.File("reg/readme").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(ReadModeWord(fd.get()), 0755);
    struct stat info {};
    ::fstat(fd.get(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "the host's bits never change";

    UniqueFd data = client.Passive();
    EXPECT_EQ(client.Command("LIST -l"), "150 Connection accepted.");
    const std::string listing = FtpTestClient::ReadAll(data.get());
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete.");
    EXPECT_NE(listing.find("-rwxr-xr-x 1 user group              5 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("-rw-r--r-- 1 user group        1048576 Sep 13  2020 big.bin\r\n"), std::string::npos)
        << listing;

    // STAT writes the same lines on the control connection.
    const std::string status = client.Command("STAT readme");
    EXPECT_EQ(status.rfind("213-Status follows:\r\n-rwxr-xr-x", 0), 0u) << status;
    EXPECT_NE(status.find("readme\r\n213 End of status"), std::string::npos) << status;
}

// 64 MiB far exceeds what the sockets buffer, so after one read the server blocks while sending.
// ABOR then gets 426 for the cut transfer, followed by 226, and the session still answers.
TEST_F(FtpServerTest, AborEndsARunningTransfer) {
    dir.Write("reg/huge.bin", std::string(64 << 20, 'h'));
    FtpTestClient client = Registered();
    UniqueFd data = client.Passive();
    EXPECT_EQ(client.Command("RETR huge.bin"), "150 Connection accepted.");
    char buffer[1024];
    ASSERT_GT(::recv(data.get(), buffer, sizeof buffer, 0), 0);
    // Nobody reads the data any more: the transfer stalls until ABOR.
    EXPECT_EQ(client.Command("ABOR"), "426 Previous command has been finished abnormally.");
    EXPECT_EQ(client.ReadReply(), "226 ABOR command successful.");
    EXPECT_EQ(client.Command("NOOP"), "200 NOOP Command Successful.");
}

// Shortens the two limits so the test ends quickly: 1 before login and 2 for a logged-in client
// that sends nothing.
class FtpTimeoutTest : public FtpServerTest {
protected:
    FtpServerLimits Limits() override {
        FtpServerLimits limits;
        limits.noLoginTimeout = 1;
        limits.idleTimeout = 2;
        return limits;
    }
};

// Both silent clients get 421. The client that never logged in falls to the shorter limit, and the
// logged-in one falls to the idle limit.
TEST_F(FtpTimeoutTest, SilentClientsAreClosed) {
    FtpTestClient waiting;
    ASSERT_TRUE(waiting.Connect(port));
    FtpTestClient idle = Registered();
    EXPECT_EQ(waiting.ReadReply(), "421 Timeout: closing control connection.");
    EXPECT_TRUE(waiting.Closed());
    EXPECT_EQ(idle.ReadReply(), "421 Timeout: closing control connection.");
}

// Bad input of every kind; after each case the server must still answer a
// fresh client, and at the end no thread or descriptor may be left over.
TEST_F(FtpServerTest, BadInputStormLeavesNothingBehind) {
    // Threads and descriptors are counted before any case runs, so leftovers can be spotted at the
    // end.
    const size_t threadsBefore = CountEntries("/proc/self/task");
    const size_t fdsBefore = CountEntries("/proc/self/fd");
    // Byte i is (i*131+7) mod 256. 131 is odd, so each run of 256 bytes holds every byte value
    // once, and every run sends the same 4096 bytes.
    const std::string junk = [] {
        std::string bytes;
        for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
        return bytes;
    }();
    struct Case {
        const char* name;
        std::function<void(FtpTestClient&)> run;
    };
    // Each case leaves its session in a different state when the client goes out of scope. The
    // states are mid-command, during login, waiting for a passive connection, and partway through
    // a download or an upload.
    const Case cases[] = {
        {"binary junk", [&](FtpTestClient& c) { c.SendRaw(junk); }},
        {"10 KB line", [&](FtpTestClient& c) {
             c.SendRaw(std::string(10240, 'A') + "\r\n");
             // An overlong line gets one 500 reply, and the session goes on, still not logged in.
             EXPECT_EQ(c.ReadReply(), "500 Command line is too long !");
             EXPECT_EQ(c.Command("NOOP"), "530 Please login with USER and PASS.");
         }},
        {"bare CR", [&](FtpTestClient& c) { EXPECT_EQ(c.Command("USER anonymous\rNOOP"), "230 User Logged In."); }},
        {"IAC at the end of a read", [&](FtpTestClient& c) {
             // The IAC ends the first read and IP starts the second, 50 ms later, so the sequence
             // is split across reads. Both bytes are dropped, and NO and OP join into NOOP.
             c.SendRaw("NO\xff");
             SleepMs(50);
             c.SendRaw("\xf4OP\r\n");
             EXPECT_EQ(c.ReadReply(), "530 Please login with USER and PASS.");
         }},
        {"malformed arguments", [&](FtpTestClient& c) {
             ASSERT_TRUE(c.Login("bob", "secret"));
             // Each malformed argument must still get some reply, whatever its text.
             for (const char* line : {"PORT ,,,,,", "PORT 999,1,1,1,1,1", "PORT 127,0,0,1,4", "REST 99999999999999999999",
                                      "SITE CHMOD", "SITE CHMOD 1 ", "SITE CHMOD 99999 x", "LIST -", "LIST - - -",
                                      "CWD \xff\xfe", "MKD /", "RMD /", "DELE /", "RNFR /", "STOR /", "SIZE /"})
                 EXPECT_FALSE(c.Command(line).empty()) << line;
         }},
        {"vanishes during the passive wait", [&](FtpTestClient& c) {
             ASSERT_TRUE(c.Login("bob", "secret"));
             ASSERT_EQ(c.Command("PASV").substr(0, 3), "227");
             // The RETR waits for a data connection that never comes. The client then leaves, and
             // that wait ends only at the server's own limit.
             c.SendRaw("RETR big.bin\r\n");
         }},
        {"vanishes mid-transfer", [&](FtpTestClient& c) {
             ASSERT_TRUE(c.Login("bob", "secret"));
             UniqueFd data = c.Passive();
             EXPECT_EQ(c.Command("RETR big.bin"), "150 Connection accepted.");
             char buffer[100];
             ::recv(data.get(), buffer, sizeof buffer, 0);
         }},
        {"vanishes mid-upload", [&](FtpTestClient& c) {
             ASSERT_TRUE(c.Login("bob", "secret"));
             UniqueFd data = c.Passive();
             EXPECT_EQ(c.Command("STOR partial"), "150 Connection accepted.");
             ::send(data.get(), "abc", 3, 0);
             // The control connection closes first; the data socket closes only when the lambda
             // returns.
             c.Close();
         }},
    };
    for (const auto& c : cases) {
        {
            FtpTestClient client;
            ASSERT_TRUE(client.Connect(port)) << c.name;
            c.run(client);
        }
        FtpTestClient probe;
        ASSERT_TRUE(probe.Connect(port)) << "after " << c.name;
        EXPECT_EQ(probe.Command("NOOP"), "530 Please login with USER and PASS.") << "after " << c.name;
    }
    // The passive wait ends after its 10 s; the clients go with it.
    EXPECT_TRUE(quilo::test::WaitUntil([&] { return server->ClientCount() == 0; }, 15000));
    EXPECT_TRUE(quilo::test::WaitUntil([&] { return CountEntries("/proc/self/task") == threadsBefore; }, 3000));
    EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore);
}

}  // namespace
}  // namespace quilo::fileserv

namespace quilo::fileserv {
namespace {

TEST(FtpServerStart, ABusyPortRaisesTheBindEventAndUsersNeedARealRoot) {
    quilo::test::TempDir dir;
    dir.Write("root/f", "x");
    std::vector<FtpServerEvent> events;
    std::vector<FtpUserEvent> userEvents;
    FtpEventHandlers handlers;
    handlers.server = [&](FtpServerEvent event, const FtpServerEventInfo&) { events.push_back(event); };
    handlers.user = [&](FtpUserEvent event, const FtpUserEventInfo&) { userEvents.push_back(event); };
    CFtpServer first(handlers);
    ASSERT_TRUE(first.StartListening(htonl(INADDR_LOOPBACK), 0));
    CFtpServer second(handlers);
    EXPECT_FALSE(second.StartListening(htonl(INADDR_LOOPBACK), first.ListeningPort()));
    EXPECT_EQ(events, std::vector<FtpServerEvent>{FtpServerEvent::BindInUse});
    EXPECT_FALSE(second.StartListening(::inet_addr("192.0.2.1"), 0));
    EXPECT_EQ(events.back(), FtpServerEvent::BindNotAvailable);

    // A data range needs a nonzero start and count and must end by 65535: 65000 + 535 fits, but
    // 536 does not.
    EXPECT_FALSE(first.SetDataPortRange(0, 10));
    EXPECT_FALSE(first.SetDataPortRange(100, 0));
    EXPECT_FALSE(first.SetDataPortRange(65000, 536));
    EXPECT_TRUE(first.SetDataPortRange(65000, 535));
    // A root that is a file instead of a directory raises InvalidRoot. A name can be added only
    // once, and DeleteUser raises Deleted.
    EXPECT_FALSE(first.AddUser("u", "p", dir.File("root/f"), kFtpAllPrivileges));
    EXPECT_EQ(userEvents, std::vector<FtpUserEvent>{FtpUserEvent::InvalidRoot});
    EXPECT_TRUE(first.AddUser("u", "p", dir.File("root"), kFtpAllPrivileges));
    EXPECT_FALSE(first.AddUser("u", "q", dir.File("root"), kFtpAllPrivileges)) << "names are unique";
    EXPECT_TRUE(first.DeleteUser("u"));
    EXPECT_EQ(userEvents.back(), FtpUserEvent::Deleted);
}

}  // namespace
}  // namespace quilo::fileserv
