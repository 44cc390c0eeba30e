// The HTTP service as the program runs it (service table, settings, log,
// console records), on port 80 of a private network namespace, asked by
// real clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/console_messages.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "fileserv/http_service.h"
#include "http_client.h"
#include "http_fixture.h"
#include "udpserv/console_recorder.h"
#include "udpserv/udp_test_network.h"

namespace quilo::test {
namespace {

// The check goes through the shell's "command -v", so a tool missing from PATH makes a test skip
// rather than fail.
bool HaveProgram(const std::string& name) { return RunCommand("command -v " + name + " >/dev/null 2>&1") == 0; }

class HttpService : public ::testing::Test {
protected:
    // Settings are reset before each test, then pointed at the fixture's tree and a log file of
    // its own, with browsing on so folder requests return listings; the service entry is set
    // before any start.
    void SetUp() override {
        if (!EnterPrivateNetworkNamespace()) GTEST_SKIP() << "needs root for a network namespace";
        ResetProcessSettings();
        UpdateSettings([&](SettingsImage& s) {
            CopySettingText(s.HTTP_RootDir, root_.path().c_str());
            CopySettingText(s.QUILO_LogFile, logDir_.File("quilo.log").c_str());
            s.HTTP_AllowFileBrowsing = 1;
        });
        SetServiceEntry(kHttp, fileserv::HttpServiceThread);
    }
    // Only a running service is stopped, so teardown does not act on one that already ended, as
    // after a failed start.
    void TearDown() override {
        if (ServiceRunning(kHttp)) StopServices(true);
    }
    // The service counts as ready only when the built-in /~imgFile answers 200, which needs no
    // file in the tree; the wait is bounded at 10000 ms. This probe is itself a request that the
    // service logs and records.
    bool Start() {
        if (!StartService(kHttp)) return false;
        return WaitUntil([] { return Fetch(80, "GET /~imgFile HTTP/1.1\r\n\r\n").status() == 200; }, 10000);
    }
    std::string Log() const { return logDir_.Read("quilo.log"); }
    bool WaitForLog(const std::string& text) const {
        return WaitUntil([&] { return Log().find(text) != std::string::npos; }, 5000);
    }
    // Commands run inside work_, so files written by curl or wget land there and are read back
    // through work_.
    std::string Shell(const std::string& command) const { return CommandOutput("cd " + work_.path() + " && " + command); }

    HttpRoot root_;
    TempDir logDir_;
    TempDir work_;
};

TEST_F(HttpService, LogsEveryAnswerAndReportsItToTheConsole) {
    ConsoleRecorder console;
    ASSERT_TRUE(Start());
    EXPECT_TRUE(WaitForLog("HTTP Inf: Server started OK on port [80] at [INADDR_ANY] offering publicly [" +
                           root_.path() + "/]"));
    // Each request draws a different answer: a file, a missing name carrying an escaped CR LF, an
    // unsupported method, a folder without its slash, a Range on a listing, a satisfiable and an
    // unsatisfiable range, and the FIFO.
    Fetch(80, "GET /k.bin HTTP/1.1\r\n\r\n");
    Fetch(80, "GET /missing%0d%0aX HTTP/1.1\r\n\r\n");
    Fetch(80, "OPTIONS * HTTP/1.1\r\n\r\n");
    Fetch(80, "GET /docs HTTP/1.1\r\n\r\n");
    Fetch(80, "GET /plain/ HTTP/1.1\r\nRange: bytes=1-\r\n\r\n");
    Fetch(80, "GET /k.bin HTTP/1.1\r\nRange: bytes=1-\r\n\r\n");
    Fetch(80, "GET /k.bin HTTP/1.1\r\nRange: bytes=1000-\r\n\r\n");
    Fetch(80, "GET /pipe HTTP/1.1\r\n\r\n");
    for (const std::string line :
         {"HTTP Inf: 200 OK. Resource [/k.bin] Client [127.0.0.1] \r\n",
          "HTTP Err: 404 Resource not found. [/missing??X] Client [127.0.0.1]\r\n",
          "HTTP Err: 501 Not Implemented. Method [OPTIONS] Client [127.0.0.1] \r\n",
          "HTTP Inf: 301 Moved Permanently. [/docs/] Client [127.0.0.1] \r\n",
          "HTTP Inf: 200 OK. Browse Page [/plain/] Client [127.0.0.1] \r\n",
          "HTTP Inf: 206 OK. Resource [/k.bin] Client [127.0.0.1] \r\n",
          "HTTP Err: 416 Requested range not satisfiable. [/k.bin] Client [127.0.0.1]\r\n",
          "HTTP Err: 303 Forbidden. [/pipe] Client [127.0.0.1] \r\n"}) {
        EXPECT_TRUE(WaitForLog(line)) << line << Log();
    }
    // Nine records are the readiness probe of Start plus the eight fetches, so records[1] is the
    // first /k.bin request and the last record is the FIFO's.
    ASSERT_TRUE(WaitUntil([&] { return console.OfType(kMsgHttpRecord).size() >= 9; }));
    const auto records = console.OfType(kMsgHttpRecord);
    ASSERT_EQ(records[1].data.size(), sizeof(fileserv::HttpActivityRecord));
    fileserv::HttpActivityRecord record;
    std::memcpy(&record, records[1].data.data(), sizeof record);
    EXPECT_STREQ(record.client, "127.0.0.1");
    EXPECT_STREQ(record.resource, "/k.bin");
    EXPECT_STREQ(record.status, "200 OK");
    std::memcpy(&record, records.back().data.data(), sizeof record);
    EXPECT_STREQ(record.status, "303 Forbidden");
}

// With the root pointed at a file, the failure is logged with an empty address, the service stops
// running and its thread ends.
TEST_F(HttpService, ARootThatIsNoDirectoryEndsTheService) {
    TraceCapture traces;
    UpdateSettings([&](SettingsImage& s) { CopySettingText(s.HTTP_RootDir, root_.File("k.bin").c_str()); });
    ASSERT_TRUE(StartService(kHttp));
    EXPECT_TRUE(WaitForLog("HTTP Err: Server failed starting at [] offering publicly [invalid directory]"));
    EXPECT_TRUE(WaitUntil([] { return !ServiceRunning(kHttp); }));
    EXPECT_TRUE(WaitUntil([&] { return traces.Contains("Thread Inf: HTTP thread ends here\n"); }));
}

TEST_F(HttpService, ABusyPortIsReportedToTheUser) {
    ConsoleRecorder console;
    // A socket bound and listening on port 80 before the service starts makes the service's bind
    // fail; the error is logged, an error box goes to the console and the service stops.
    UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder.get(), 1), 0);
    ASSERT_TRUE(StartService(kHttp));
    EXPECT_TRUE(WaitForLog("HTTP Err: bind() SysError: Address already in use  Function: CGenericServer::AcceptThread"));
    EXPECT_TRUE(WaitForLog("HTTP Err: Server failed starting at [] offering publicly [" + root_.path() + "/]"));
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& box : console.OfType(kMsgErrorBox)) {
            const std::string text(box.data.begin(), box.data.end());
            if (text.find("Quilo cannot bind the HTTP port\nan application is already listening") != std::string::npos)
                return true;
        }
        return false;
    }));
    EXPECT_TRUE(WaitUntil([] { return !ServiceRunning(kHttp); }));
}

TEST_F(HttpService, CurlFetchesRangesResumesAndReusesTheConnection) {
    if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
    ASSERT_TRUE(Start());
    // k.bin holds Pattern(1000), so range answers are checked against its substrings: 100-199 is
    // 100 bytes from offset 100, a suffix of 100 is bytes 900 to 999, and a start of 5000 lies
    // past the end and draws 416.
    const std::string content = Pattern(1000);
    EXPECT_EQ(Shell("curl -sS -o a http://127.0.0.1/k.bin && cmp a " + root_.File("k.bin") + " && echo same"), "same\n");
    EXPECT_EQ(Shell("curl -sS -r 100-199 -o r http://127.0.0.1/k.bin && wc -c < r"), "100\n");
    EXPECT_TRUE(work_.Read("r") == content.substr(100, 100));
    EXPECT_EQ(Shell("curl -sS -r -100 -o s http://127.0.0.1/k.bin && wc -c < s"), "100\n");
    EXPECT_TRUE(work_.Read("s") == content.substr(900));
    EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' -r 5000- http://127.0.0.1/k.bin"), "416");
    EXPECT_EQ(Shell("curl -sS -I http://127.0.0.1/k.bin | tr -d '\\r' | grep -i '^content-length'"),
              "Content-Length: 1000\n");
    // Resume a transfer cut at 300 bytes.
    work_.Write("c", content.substr(0, 300));
    // With "-C -" curl asks from the 300 bytes already in c onward, so the comparison passes only
    // if the range answer continues exactly there.
    EXPECT_EQ(Shell("curl -sS -C - -o c http://127.0.0.1/k.bin && cmp c " + root_.File("k.bin") + " && echo same"),
              "same\n");
    // Two URLs over one connection.
    const std::string verbose = Shell("curl -sv -o /dev/null -o /dev/null http://127.0.0.1/k.bin http://127.0.0.1/docs/ 2>&1");
    // curl reports a reused connection only when the first answer left it open, so this checks
    // keep-alive after a file answer.
    EXPECT_NE(verbose.find("Re-using existing connection"), std::string::npos) << verbose;
    // Traversal tries get nothing at all.
    for (const std::string target : {"/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/%2E%2E/etc/passwd",
                                     "/docs/..%2f..%2fetc/passwd", "/outside/passwd", "/..%5c..%5cetc/passwd"}) {
        SCOPED_TRACE(target);
        // --path-as-is keeps curl from folding dot segments itself, so the raw targets reach the
        // server; a body holding "root:" would be the passwd file.
        const std::string body = Shell("curl -s --path-as-is http://127.0.0.1" + target);
        EXPECT_EQ(body.find("root:"), std::string::npos) << body;
    }
}

TEST_F(HttpService, WgetResumesAndMirrorsAListingByteForByte) {
    if (!HaveProgram("wget")) GTEST_SKIP() << "wget missing";
    ASSERT_TRUE(Start());
    ::mkdir(root_.File("tree").c_str(), 0755);
    ::mkdir(root_.File("tree/sub dir").c_str(), 0755);
    // The names hold a space, "#", "?", UTF-8, "&", HTML characters and "%", one inside a folder
    // with a space, so link escaping in listings is exercised; each file gets its own size of 1000
    // + i * 777 bytes.
    const std::vector<std::string> names = {"plain.txt", "blank name.bin", "hash#name", "query?name",
                                            "caf\xc3\xa9.txt", "sub dir/inner&amp.txt", "<b>bold<.txt", "100%"};
    for (size_t i = 0; i < names.size(); ++i) root_.Write("tree/" + names[i], Pattern(1000 + i * 777));
    // -np keeps wget below /tree/, -nH drops the host folder so files land under work_/tree, and
    // the trailing echo reports wget's exit code.
    const std::string output =
        Shell("wget -q -r -np -nH --restrict-file-names=nocontrol -e robots=off http://127.0.0.1/tree/ 2>&1; echo rc=$?");
    EXPECT_NE(output.find("rc=0"), std::string::npos) << output;
    // (wget decodes "%" escapes once more when it names local files, so a
    // name with "%" followed by two hex digits is left out.)
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(work_.Read("tree/" + names[i]) == Pattern(1000 + i * 777));
    }
    // A local k.bin holding the first 123 bytes makes -c resume from there, so the result matches
    // only if the range answer continues at byte 123.
    work_.Write("k.bin", Pattern(1000).substr(0, 123));
    EXPECT_EQ(Shell("wget -q -c http://127.0.0.1/k.bin && cmp k.bin " + root_.File("k.bin") + " && echo same"), "same\n");
}

TEST_F(HttpService, ABrowserRunsNoScriptFromAFileName) {
    if (!HaveProgram("chromium")) GTEST_SKIP() << "chromium missing";
    ASSERT_TRUE(Start());
    // The file name is an HTML image tag with a script handler; placed unescaped in the listing,
    // it would become an img element in the browser's DOM.
    root_.Write("plain/<img src=x onerror=document.title=42>", "x");
    const std::string dom = Shell("timeout 120 chromium --headless --no-sandbox --disable-gpu --dump-dom "
                                  "http://127.0.0.1/plain/ 2>/dev/null");
    // The title check first proves the listing itself loaded, so the two checks after it cannot
    // pass on an empty or error page.
    ASSERT_NE(dom.find("<title>Quilo Zirezizov v3.0.0 /plain/</title>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("&lt;img src=x onerror=document.title=42&gt;"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<img src=\"x\""), std::string::npos) << dom;
}

TEST_F(HttpService, LoadToolsKeepConnectionsAndPipeline) {
    ASSERT_TRUE(Start());
    if (HaveProgram("ab")) {
        // -k asks ab for keep-alive; all 500 requests over 4 concurrent connections must succeed
        // and be counted as kept alive.
        const std::string ab = Shell("ab -k -n 500 -c 4 http://127.0.0.1/k.bin 2>&1");
        EXPECT_NE(ab.find("Complete requests:      500"), std::string::npos) << ab;
        EXPECT_NE(ab.find("Failed requests:        0"), std::string::npos) << ab;
        EXPECT_NE(ab.find("Keep-Alive requests:    500"), std::string::npos) << ab;
    }
    if (HaveProgram("h2load")) {
        // --h1 makes h2load speak HTTP/1.1, and -m 8 pipelines up to eight requests on each
        // connection, 800 in all over 4.
        const std::string h2 = Shell("h2load --h1 -m 8 -n 800 -c 4 http://127.0.0.1/k.bin 2>&1");
        EXPECT_NE(h2.find("800 succeeded, 0 failed, 0 errored"), std::string::npos) << h2;
    }
}

TEST_F(HttpService, SlowClientsDoNotStopTheService) {
    if (!HaveProgram("slowhttptest") || !HaveProgram("curl")) GTEST_SKIP() << "slowhttptest missing";
    ASSERT_TRUE(Start());
    // Slow heads (-H) and slow reads (-X), 200 connections each, bounded in time.
    for (const std::string mode : {"-H -i 2 -r 100 -l 6", "-X -k 2 -n 2 -z 8 -w 8 -y 16 -r 100 -l 6"}) {
        SCOPED_TRACE(mode);
        // Each slowhttptest run lasts 6 seconds (-l 6) in the background; normal requests 2 and 7
        // seconds in must still get 200 within curl's 5-second limit, and the closing 2-second
        // sleep brings the total to 9 seconds, so the next mode starts after this run ended.
        RunCommand("slowhttptest -c 200 " + mode + " -u http://127.0.0.1/k.bin -o " + work_.File("slow") +
                   " >/dev/null 2>&1 &");
        SleepMs(2000);
        EXPECT_EQ(Shell("curl -sS -m 5 -o /dev/null -w '%{http_code}' http://127.0.0.1/k.bin"), "200");
        SleepMs(5000);
        EXPECT_EQ(Shell("curl -sS -m 5 -o /dev/null -w '%{http_code}' http://127.0.0.1/docs/"), "200");
        RunCommand("sleep 2");
    }
}

}  // namespace
}  // namespace quilo::test
