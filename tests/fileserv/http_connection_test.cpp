// The server on a loopback port: persistent and pipelined connections, the
// limits of a request head, and input that must neither crash nor hang it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <random>
#include <thread>

#include "fileserv/http_server.h"
#include "http_client.h"
#include "http_fixture.h"

namespace quilo::test {
namespace {

using fileserv::CHTTPServer;

// This idle limit goes to Start. It is well under HttpConnection's 5 s waits, so a close caused by
// idling is seen before the client gives up.
constexpr uint32_t kIdleMs = 1000;

// Each test gets a fresh server on a kernel-chosen loopback port, serving an HttpRoot tree. Its
// events are recorded in the shared EventLog, which is cleared first so that events from earlier
// tests cannot satisfy Has.
class HttpConnections : public ::testing::Test {
protected:
    void SetUp() override {
        EventLog::Instance().Clear();
        server_ = std::make_unique<CHTTPServer>();
        server_->SetServerEventHandler(EventLog::OnServer);
        server_->SetClientEventHandler(EventLog::OnClient);
        server_->SetBrowsing(true);
        // Port 0 lets the kernel choose a port, and boundPort() reports the real one. /plain/ has
        // no index.htm, and the tests expect its answer with browsing on to name one.txt.
        ASSERT_TRUE(server_->Start(htonl(INADDR_LOOPBACK), root_.path(), "index.htm", 0, kIdleMs));
        port_ = server_->boundPort();
        ASSERT_NE(port_, 0);
    }
    void TearDown() override { server_.reset(); }

    // Extra headers must each end in CRLF; the final CRLF closes the head.
    static std::string Get(const std::string& target, const std::string& headers = "") {
        return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n";
    }
    // Proves the server still answers after a bad client. A fresh connection asks for k.bin and
    // compares it with the 1000-byte Pattern that HttpRoot wrote, and Connection: close lets the
    // server end it.
    void ExpectStillServing() {
        const HttpAnswer answer = Fetch(port_, Get("/k.bin", "Connection: close\r\n"));
        EXPECT_EQ(answer.status(), 200);
        EXPECT_TRUE(answer.body == Pattern(1000));
    }

    HttpRoot root_;
    std::unique_ptr<CHTTPServer> server_;
    int port_ = 0;
};

TEST_F(HttpConnections, OneConnectionServesAHundredRequests) {
    HttpConnection connection(port_);
    const std::string content = Pattern(1000);
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        // i % 4 rotates full files, ranges, generated content and directory answers over one
        // connection; for example, i = 5 sends the 10-byte range.
        const int kind = i % 4;
        const std::string request = kind == 0   ? Get("/k.bin")
                                    : kind == 1 ? Get("/k.bin", "Range: bytes=10-19\r\n")
                                    : kind == 2 ? Get("/~imgFile")
                                                : Get("/plain/");
        ASSERT_TRUE(connection.Send(request));
        const HttpAnswer answer = connection.Read();
        ASSERT_TRUE(answer.complete);
        EXPECT_EQ(answer.Header("connection"), "Keep-Alive");
        // Generated and listing bodies are not known beforehand, so expected is taken from the
        // answer itself. Only the size or a listed name is then checked.
        const std::string expected = kind == 0   ? content
                                     : kind == 1 ? content.substr(10, 10)
                                     : kind == 2 ? answer.body.substr(0, 97)
                                                 : answer.body;
        EXPECT_TRUE(answer.body == expected);
        if (kind == 2) {
            EXPECT_EQ(answer.body.size(), 97u);
        }
        if (kind == 3) {
            EXPECT_NE(answer.body.find("one.txt"), std::string::npos);
        }
    }
    // A final request with Connection: close must still get its whole body, and then the close
    // that WaitClosed confirms.
    ASSERT_TRUE(connection.Send(Get("/k.bin", "Connection: close\r\n")));
    const HttpAnswer last = connection.Read();
    EXPECT_EQ(last.Header("connection"), "close");
    EXPECT_TRUE(last.body == content);
    EXPECT_TRUE(connection.WaitClosed());
}

TEST_F(HttpConnections, PipelinedRequestsAreAnsweredInOrder) {
    HttpConnection connection(port_);
    // All seven requests go out in one send, and Read keeps surplus bytes in pending_ so that each
    // answer is split off in turn. The HEAD carries no Host header and is still answered.
    ASSERT_TRUE(connection.Send(Get("/k.bin", "Range: bytes=0-9\r\n") + "HEAD /k.bin HTTP/1.1\r\n\r\n" + Get("/docs/") +
                                Get("/~imgFolder") + Get("/k.bin", "Range: bytes=-5\r\n") + Get("/nothing") +
                                Get("/never-answered")));
    const std::string content = Pattern(1000);
    EXPECT_TRUE(connection.Read().body == content.substr(0, 10));
    // true tells Read not to wait for the 1000 bytes its Content-Length announces.
    const HttpAnswer head = connection.Read(true);
    EXPECT_EQ(head.Header("content-length"), "1000");
    EXPECT_EQ(connection.Read().body, "<p>docs</p>");
    EXPECT_EQ(connection.Read().body.size(), 562u);
    // bytes=-5 is a suffix range: the last five of 1000 bytes, offsets 995 to 999.
    EXPECT_TRUE(connection.Read().body == content.substr(995));
    EXPECT_EQ(connection.Read().status(), 404);
    // The 404 closes: what was queued behind it is never answered.
    bool closed = false;
    // An empty read with closed set shows that the server closed the connection rather than
    // leaving it silent.
    EXPECT_EQ(connection.ReadToClose(&closed), "");
    EXPECT_TRUE(closed);
}

// If HEAD sent any body bytes, the following Read would start inside them, and the lengths checked
// below would not match.
TEST_F(HttpConnections, HeadLeavesThePersistentConnectionInStep) {
    HttpConnection connection(port_);
    for (const std::string target : {"/k.bin", "/docs/", "/plain/", "/~imgUpFolder", "/favicon.ico"}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(connection.Send("HEAD " + target + " HTTP/1.1\r\n\r\n"));
        const HttpAnswer head = connection.Read(true);
        ASSERT_TRUE(head.complete);
        ASSERT_TRUE(connection.Send(Get(target)));
        const HttpAnswer get = connection.Read();
        ASSERT_TRUE(get.complete);
        EXPECT_EQ(head.Header("content-length"), get.Header("content-length"));
        EXPECT_EQ(std::to_string(get.body.size()), get.Header("content-length"));
    }
}

TEST_F(HttpConnections, PersistenceFollowsTheRequest) {
    struct Case {
        const char* request;
        bool persists;
    };
    const Case cases[] = {
        {"GET /k.bin HTTP/1.1\r\n\r\n", true},
        {"GET /k.bin HTTP/1.1\r\nconnection: CLOSE\r\n\r\n", false},
        {"GET /k.bin HTTP/1.0\r\n\r\n", false},
        {"GET /k.bin HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET /k.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
        {"GET /nothing HTTP/1.1\r\n\r\n", false},
        {"GET /docs HTTP/1.1\r\n\r\n", false},
        {"GET /k.bin HTTP/1.1\r\nRange: bytes=5000-\r\n\r\n", false},
        {"DELETE /k.bin HTTP/1.1\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        HttpConnection connection(port_);
        ASSERT_TRUE(connection.Send(c.request));
        const HttpAnswer answer = connection.Read();
        ASSERT_TRUE(answer.complete);
        // Only a header reading exactly Keep-Alive counts as persisting.
        EXPECT_EQ(answer.Header("connection") == "Keep-Alive", c.persists);
        if (c.persists) {
            ASSERT_TRUE(connection.Send(Get("/~imgFile")));
            EXPECT_EQ(connection.Read().body.size(), 97u);
        } else {
            EXPECT_TRUE(connection.WaitClosed());
        }
    }
}

// Each case goes on a fresh connection; none may get an answer, and the
// server must go on answering afterwards.
TEST_F(HttpConnections, MalformedInputIsClosedWithoutAnswer) {
    // The fixed seed gives the same noise on every run, so a failure reproduces.
    std::mt19937 random(7);
    std::string noise(3000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Every entry must be refused outright. They include heads over 64 KiB, request bodies,
    // escapes that are cut short, invalid or decode to NUL, a 2084-character target, dot-dot paths
    // raw or encoded, and even '..' inside a header value.
    const std::vector<Case> cases = {
        {"random bytes", noise + "\r\n\r\n"},
        {"head over 64 KiB", "GET /k.bin HTTP/1.1\r\nX: " + std::string(100 * 1024, 'a') + "\r\n\r\n"},
        {"head without end over 64 KiB", "GET /k.bin HTTP/1.1\r\nX: " + std::string(100 * 1024, 'a')},
        {"body announced", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
        {"chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"NUL in the line", std::string("GET /k.bin\0 HTTP/1.1\r\n\r\n", 24)},
        {"escape at the end", Get("/k.bin%")},
        {"bad escape", Get("/%zz")},
        {"NUL escape", Get("/k.bin%00")},
        {"target too long", Get("/" + std::string(2083, 'a'))},
        {"dots", "GET /../etc/passwd HTTP/1.1\r\n\r\n"},
        {"encoded dots", "GET /%2e%2e/etc/passwd HTTP/1.1\r\n\r\n"},
        {"upper-case encoded dots", "GET /%2E%2E/etc/passwd HTTP/1.1\r\n\r\n"},
        {"header with dots", Get("/k.bin", "X-Path: a..b\r\n")},
        {"no version", "GET /k.bin\r\n\r\n"},
        {"bad version", "GET /k.bin HTTP/9\r\n\r\n"},
        {"blank lines only", "\r\n\r\n\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(port_);
        // The result is ignored because the server may close while a 100 KiB head is still being
        // sent.
        connection.Send(c.bytes);
        bool closed = false;
        // An empty read with closed set means the server closed without sending a single byte.
        EXPECT_EQ(connection.ReadToClose(&closed), "");
        EXPECT_TRUE(closed);
        ExpectStillServing();
    }
}

// Each of the three partial heads must end in a close caused by the server's kIdleMs limit, not by
// the client's waits.
TEST_F(HttpConnections, AHeadMustBeWholeWithinTheIdleTime) {
    // Silent: closed after the idle time.
    HttpConnection silent(port_);
    // Nothing is sent. With kIdleMs at 1000, the close should come well within 5000 ms.
    EXPECT_TRUE(silent.WaitClosed(5000));
    // One byte at a time, never finished: closed although bytes keep coming.
    HttpConnection slow(port_);
    const std::string request = "GET /k.bin HTTP/1.1\r\nX-Slow: " + std::string(100, 'z');
    bool closed = false;
    // The request has 129 bytes, and at up to 100 ms each they would take about 13 s. A close
    // therefore has to come from a limit on the whole head, not on the gap between bytes.
    for (size_t i = 0; i < request.size() && !closed; ++i) {
        slow.Send(request.substr(i, 1));
        closed = slow.WaitClosed(100);
    }
    EXPECT_TRUE(closed);
    // LF-only line ends never make a whole head here.
    HttpConnection bare(port_);
    // \n\n is no CRLF blank line, so the server never sees a whole head. bareClosed is not
    // checked; WaitClosed confirms the close.
    bare.Send("GET /k.bin HTTP/1.1\n\n");
    bool bareClosed = false;
    EXPECT_EQ(bare.ReadToClose(&bareClosed), "");
    EXPECT_TRUE(bare.WaitClosed());
    ExpectStillServing();
}

TEST_F(HttpConnections, AFirstSegmentOfOneByteIsNoError) {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.Send("G"));
    // The pause sends the single byte as its own segment, so the server must wait for the rest
    // instead of rejecting the short read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(connection.Send("ET /k.bin HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(connection.Read().body == Pattern(1000));
}

TEST_F(HttpConnections, ClientsVanishingMidTransferLeaveNothingBehind) {
    // A large sparse file: sendfile has much to do when the client goes.
    {
        UniqueFd big(::open(root_.File("big.iso").c_str(), O_CREAT | O_WRONLY, 0644));
        // A 256 MiB sparse file makes each transfer far larger than what the client reads before
        // it leaves.
        ASSERT_EQ(::ftruncate(big.get(), 256LL * 1024 * 1024), 0);
    }
    // These baselines are taken after the file's descriptor above is closed, so only server-side
    // leftovers can make the counts differ.
    const int descriptors = OpenDescriptors();
    const int threads = ThreadCount();
    for (int i = 0; i < 20; ++i) {
        HttpConnection connection(port_);
        connection.Send(Get("/big.iso", i % 2 ? "Range: bytes=1000-\r\n" : ""));
        // Only the head is read. The connection is then destroyed, closing the socket while the
        // server is still sending.
        connection.Read(true);
    }
    for (int i = 0; i < 20; ++i) {
        HttpConnection connection(port_);
        // Partial heads of 10 to 29 bytes are sent, and each connection closes at once.
        connection.Send(Get("/k.bin").substr(0, 10 + i));
    }
    EXPECT_TRUE(WaitUntil([&] { return server_->runningConnections() == 0; }, 10000));
    // Descriptors and threads are checked together and retried, so a thread that exits late is
    // waited for.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == descriptors && ThreadCount() == threads; }, 5000))
        << OpenDescriptors() << " descriptors, " << ThreadCount() << " threads";
    ExpectStillServing();
}

TEST_F(HttpConnections, RangesBeyondFourGigabytesAndEmptyFiles) {
    // A sparse file of 5 GiB with a marker just past 4 GiB: offsets must not
    // be cut to 32 bits anywhere between the header and sendfile.
    const uint64_t marker = 4ULL * 1024 * 1024 * 1024 + 17;
    {
        UniqueFd big(::open(root_.File("huge.img").c_str(), O_CREAT | O_WRONLY, 0644));
        ASSERT_EQ(::ftruncate(big.get(), 5LL * 1024 * 1024 * 1024), 0);
        // MARK sits at 4 GiB + 17. The range from two before it to five after it spans 8 bytes:
        // two zeros of the hole, MARK, then two zeros.
        ASSERT_EQ(::pwrite(big.get(), "MARK", 4, static_cast<off_t>(marker)), 4);
    }
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.Send(Get("/huge.img", "Range: bytes=" + std::to_string(marker - 2) + "-" +
                                                     std::to_string(marker + 5) + "\r\n")));
    const HttpAnswer answer = connection.Read();
    EXPECT_EQ(answer.Header("content-range"),
              "bytes " + std::to_string(marker - 2) + "-" + std::to_string(marker + 5) + "/5368709120");
    EXPECT_EQ(answer.body, std::string("\0\0MARK\0\0", 8));
    ASSERT_TRUE(connection.Send("HEAD /huge.img HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(connection.Read(true).Header("content-length"), "5368709120");
    // An empty file: the head alone, and the connection goes on.
    ASSERT_TRUE(connection.Send(Get("/empty.txt")));
    const HttpAnswer empty = connection.Read();
    EXPECT_EQ(empty.Header("content-length"), "0");
    ASSERT_TRUE(connection.Send(Get("/~imgFile")));
    EXPECT_EQ(connection.Read().body.size(), 97u);
}

// Checks that the failing accepts are reported only once although the server retries, and that
// every waiting client is served after the limit is restored.
TEST_F(HttpConnections, RunningOutOfDescriptorsIsReportedOnceAndOutlived) {
    // Client sockets are made first: connecting needs no new descriptor,
    // accepting does.
    std::vector<UniqueFd> clients;
    for (int i = 0; i < 20; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 3);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect completes through the listen backlog before the server accepts, so all twenty
    // succeed under the low limit.
    for (UniqueFd& client : clients)
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const bool reported = WaitUntil([] { return EventLog::Instance().Has(fileserv::kEvAccept); }, 5000);
    SleepMs(300);  // several retries while the limit holds
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(reported);
    int reports = 0;
    // SetUp cleared the log, so exactly one kEvAccept means one report for all the retries.
    for (const auto& [code, text] : EventLog::Instance().Events()) reports += code == fileserv::kEvAccept;
    EXPECT_EQ(reports, 1);
    // Every queued connection is taken once descriptors are free again.
    const std::string request = Get("/~imgFile", "Connection: close\r\n");
    for (UniqueFd& client : clients) {
        ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        pollfd p{client.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char head[16] = {};
        // Reads the first 15 bytes of the status line. head's sixteenth byte stays zero, so
        // EXPECT_STREQ sees a terminated string.
        EXPECT_EQ(::recv(client.get(), head, 15, 0), 15);
        EXPECT_STREQ(head, "HTTP/1.0 200 OK");
    }
}

// Half of the connections send a complete GET and half an unfinished head. All ten must count as
// running, and Shutdown must close every one.
TEST_F(HttpConnections, ShutdownEndsOpenConnections) {
    std::vector<std::unique_ptr<HttpConnection>> open;
    for (int i = 0; i < 10; ++i) {
        open.push_back(std::make_unique<HttpConnection>(port_));
        open.back()->Send(i % 2 ? "GET /k.bin HTTP/1.1\r\n" : Get("/k.bin"));
    }
    EXPECT_TRUE(WaitUntil([&] { return server_->runningConnections() == 10; }));
    EXPECT_TRUE(server_->Shutdown());
    EXPECT_EQ(server_->runningConnections(), 0u);
    // A second Shutdown returns false because nothing is left to stop.
    EXPECT_FALSE(server_->Shutdown());
    for (auto& connection : open) EXPECT_TRUE(connection->WaitClosed(1000));
}

TEST_F(HttpConnections, RunningTwiceOrOnABusyPortFails) {
    // Run on a server that is already running must fail and report kEvRunFailed, yet the first
    // server must keep serving.
    EXPECT_FALSE(server_->Run(htonl(INADDR_LOOPBACK), 0, kIdleMs));
    EXPECT_TRUE(EventLog::Instance().Has(fileserv::kEvRunFailed));
    EXPECT_EQ(Fetch(port_, Get("/~imgFile")).body.size(), 97u);

    CHTTPServer second;
    second.SetServerEventHandler(EventLog::OnServer);
    EXPECT_FALSE(second.Start(htonl(INADDR_LOOPBACK), root_.path(), "index.htm", static_cast<uint16_t>(port_), kIdleMs));
    EXPECT_TRUE(EventLog::Instance().Has(fileserv::kEvBindInUse));
    EXPECT_TRUE(EventLog::Instance().Has(fileserv::kEvStartFailed));

    CHTTPServer elsewhere;
    elsewhere.SetServerEventHandler(EventLog::OnServer);
    EXPECT_FALSE(elsewhere.Start(inet_addr("192.0.2.1"), root_.path(), "index.htm", 0, kIdleMs));
    EXPECT_TRUE(EventLog::Instance().Has(fileserv::kEvBindNotAvailable));

    CHTTPServer noRoot;
    noRoot.SetServerEventHandler(EventLog::OnServer);
    // The log is cleared just before, so the single event must come from this Start, carrying the
    // text invalid directory.
    EventLog::Instance().Clear();
    EXPECT_FALSE(noRoot.Start(htonl(INADDR_LOOPBACK), root_.File("k.bin"), "index.htm", 0, kIdleMs));
    ASSERT_EQ(EventLog::Instance().Events().size(), 1u);
    EXPECT_EQ(EventLog::Instance().Events()[0], std::make_pair(36, std::string("invalid directory")));
}

}  // namespace
}  // namespace quilo::test
