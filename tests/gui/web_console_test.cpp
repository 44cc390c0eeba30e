// The web console's model, JSON, event framing and request checks, without a
// network.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "core/console_messages.h"
#include "gui/web/web_model.h"
#include "gui/web/web_security.h"

namespace quilo::web {
namespace {

// The view is the first word after a closed "[...] " time prefix, matched with case against the
// service names; a colon after the name still matches. A longer word such as TFTPD, an unclosed
// prefix, empty text or lower case fall back to Quilo, and a line without a prefix is read from
// its start.
TEST(WebConsole, LogViewChoice) {
    const struct { const char* line; const char* view; } cases[] = {
        {"[12/13 07:01:02.003] TFTP Err: rcvd packet too short", "TFTP"},
        {"[12/13 07:01:02.003] PDHCP offer to 52:54:00:12:34:56", "PDHCP"},
        {"[12/13 07:01:02.003] DHCP: discover", "DHCP"},
        {"[12/13 07:01:02.003] SYSLOG started", "SYSLOG"},
        {"[12/13 07:01:02.003] TFTPD is not a service name", "Quilo"},
        {"[12/13 07:01:02.003] Quilo started", "Quilo"},
        {"TFTP without a time prefix", "TFTP"},
        {"[12/13 07:01", "Quilo"},
        {"", "Quilo"},
        {"[12/13 07:01:02.003] ", "Quilo"},
        {"[12/13 07:01:02.003] tftp lower case", "Quilo"},
    };
    for (const auto& c : cases) EXPECT_EQ(LogViewFor(c.line), c.view) << c.line;
}

// Invalid UTF-8 becomes U+FFFD, one per broken or cut sequence, so the valid byte after it, such
// as "(", survives. Control bytes and NUL use JSON escapes, and HTML characters pass unchanged.
TEST(WebConsole, JsonOfInvalidUtf8AndControlCharacters) {
    const struct { std::string text; std::string json; } cases[] = {
        {"plain", "\"plain\""},
        {"\xC3\x28", "\"\xEF\xBF\xBD(\""},             // broken two-byte sequence
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},        // a byte never valid
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},              // cut at the end
        {"line\r\nnext\t\x01", "\"line\\r\\nnext\\t\\u0001\""},
        {"</script><img src=x>", "\"</script><img src=x>\""},
        {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
    };
    for (const auto& c : cases) EXPECT_EQ(DumpJson(Json(c.text)), c.json);
}

// Each kind of line break, \n, \r\n or a lone \r, starts a new data: line, so the data can never
// open a field of its own such as event:. Empty data still sends one empty data line, and a blank
// line ends each frame.
TEST(WebConsole, SseFramingOfLineBreaks) {
    const struct { std::string data; std::string frame; } cases[] = {
        {"{}", "id: 5\ndata: {}\n\n"},
        {"a\nb", "id: 5\ndata: a\ndata: b\n\n"},
        {"a\r\nb", "id: 5\ndata: a\ndata: b\n\n"},
        {"a\rb", "id: 5\ndata: a\ndata: b\n\n"},
        {"a\n\nevent: reset", "id: 5\ndata: a\ndata: \ndata: event: reset\n\n"},
        {"", "id: 5\ndata: \n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(SseFrame(5, c.data), c.frame);
    // JSON as the model sends it never holds a raw line break.
    EXPECT_EQ(SseFrame(1, DumpJson(Json("x\r\ny"))), "id: 1\ndata: \"x\\r\\ny\"\n\n");
}

TEST(WebConsole, ModelFollowsRecordsAndResumes) {
    WebModel model;
    model.SetLinkState(LinkState::Verified, 1994);
    // The snapshot sets the enabled mask to 5 and the running mask to 1; the running-services
    // record applied later raises running to 5.
    model.SetSnapshot(0x1 | 0x4, 0x1);
    // "Err:" after the TFTP name marks this entry as an error in the TFTP view.
    model.Apply(console::LogLineRecord{"[12/13 07:01:02.003] TFTP Err: <b>x</b>"}, kMsgLogLine);
    model.Apply(console::SyslogRecord{"10.0.0.1", "<img src=x onerror=alert(1)>"}, kMsgSyslog);
    console::TransferStartRecord start;
    start.number = 3;
    start.stats.fileSize = 1000;
    start.peer = "10.0.0.5";
    // The 0xFF byte is not valid UTF-8, so turning the state into JSON must replace it rather than
    // fail.
    start.file = "boot\xFF.bin";
    model.Apply(start, kMsgTftpTransferStart);
    console::TransferProgressRecord progress;
    progress.transfers.push_back({3, console::TransferStats{400, 0, 1000, 0, 0}});
    progress.transfers.push_back({99, console::TransferStats{}});  // unknown: ignored
    model.Apply(progress, kMsgTftpStatistics);
    model.Apply(console::RunningServicesRecord{0x5}, kMsgRunningServices);

    Json state = model.State();
    EXPECT_EQ(state["link"]["state"], "verified");
    EXPECT_EQ(state["services"]["enabled"], 5);
    EXPECT_EQ(state["services"]["running"], 5);
    ASSERT_EQ(state["transfers"].size(), 1u);
    EXPECT_EQ(state["transfers"][0]["bytes"], 400);
    EXPECT_EQ(state["transfers"][0]["size"], 1000);
    EXPECT_EQ(state["logs"]["TFTP"].size(), 2u);  // the log line and the transfer's start
    EXPECT_TRUE(state["logs"]["TFTP"][0]["err"].get<bool>());
    EXPECT_EQ(state["logs"]["SYSLOG"][0]["text"], "SYSLOG 10.0.0.1: <img src=x onerror=alert(1)>");
    // All holds the lines of every view: the log line, the syslog line and the transfer's start.
    EXPECT_EQ(state["logs"]["All"].size(), 3u);
    (void)DumpJson(state);  // the file name's invalid byte must not throw

    // An end record moves transfer 3 from the live list to finished, and these statistics report
    // it as succeeded.
    console::TransferEndRecord end{3, console::TransferStats{1000, 1, 1000, 1, 0}};
    model.Apply(end, kMsgTftpTransferEnd);
    state = model.State();
    EXPECT_TRUE(state["transfers"].empty());
    ASSERT_EQ(state["finished"].size(), 1u);
    EXPECT_EQ(state["finished"][0]["state"], "succeeded");

    // Resume: every frame after the id, in order; an unknown id forces a reset.
    const uint64_t last = model.LastId();
    // EventsAfter returns the frames whose id is greater than the one given, so last - 2 yields
    // the frames for last - 1 and last, in that order.
    auto after = model.EventsAfter(last - 2);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 2u);
    EXPECT_TRUE(after->back().starts_with("id: " + std::to_string(last) + "\n"));
    // Resuming from the newest id gives an empty list, while an id not yet issued gives no value
    // at all, which tells the client to reset.
    EXPECT_TRUE(model.EventsAfter(last)->empty());
    EXPECT_FALSE(model.EventsAfter(last + 1));
}

TEST(WebConsole, HistoryRingDropsOldEventsAndViewsStayBounded) {
    WebModel model;
    // Each applied line adds one event to the history, so after kHistoryEvents + 10 of them the
    // earliest ids have left the ring.
    for (size_t i = 0; i < kHistoryEvents + 10; ++i)
        model.Apply(console::LogLineRecord{"DNS line " + std::to_string(i)}, kMsgLogLine);
    // Id 1 is no longer held, so resuming from it needs a reset, while a point 100 frames back is
    // still held.
    EXPECT_FALSE(model.EventsAfter(1));
    EXPECT_TRUE(model.EventsAfter(model.LastId() - 100));
    const Json state = model.State();
    // Each view keeps only kLinesPerView lines, and the last of them is the final line applied.
    EXPECT_EQ(state["logs"]["DNS"].size(), kLinesPerView);
    EXPECT_EQ(state["logs"]["All"].size(), kLinesPerView);
    EXPECT_EQ(state["logs"]["DNS"].back()["text"], "DNS line " + std::to_string(kHistoryEvents + 9));
}

TEST(WebConsole, NoticesAreKeptUntilDismissed) {
    WebModel model;
    // An error notice stays in the state until DismissNotice is called with its id.
    model.Apply(console::NoticeRecord{true, "TFTP: cannot bind port 69"}, kMsgErrorBox);
    Json state = model.State();
    ASSERT_EQ(state["notices"].size(), 1u);
    EXPECT_EQ(state["notices"][0]["caption"], "Quilo Zirezizov v3.0.0");
    const uint64_t id = state["notices"][0]["notice"];
    // An id that matches no notice returns false and leaves the notice in place.
    EXPECT_FALSE(model.DismissNotice(id + 1));
    EXPECT_TRUE(model.DismissNotice(id));
    EXPECT_TRUE(model.State()["notices"].empty());
    // However many notices arrive, the state holds at most kNoticesKept of them.
    for (int i = 0; i < 200; ++i) model.Apply(console::NoticeRecord{false, "n"}, kMsgMessageBox);
    EXPECT_EQ(model.State()["notices"].size(), kNoticesKept);
}

// ".." segments are refused whether plain or percent-encoded, and a query string is ignored when
// matching. A known path with the wrong method gives MethodNotAllowed. A transfer number must be
// nonnegative and small enough, so 99999999999 fails, and a lease address must be valid dotted
// IPv4, so 500 fails. A target not starting with a slash is unknown.
TEST(WebConsole, Routes) {
    const struct { const char* method; const char* target; RouteKind kind; } cases[] = {
        {"GET", "/", RouteKind::Asset},
        {"GET", "/assets/app.js", RouteKind::Asset},
        {"GET", "/assets/../x", RouteKind::NotFound},
        {"GET", "/assets/%2e%2e", RouteKind::NotFound},
        {"GET", "/api/state", RouteKind::State},
        {"GET", "/api/state?x=1", RouteKind::State},
        {"POST", "/api/state", RouteKind::MethodNotAllowed},
        {"GET", "/events", RouteKind::Events},
        {"POST", "/api/services/start", RouteKind::Start},
        {"GET", "/api/services/start", RouteKind::MethodNotAllowed},
        {"POST", "/api/services/suspend", RouteKind::Suspend},
        {"POST", "/api/services/stop", RouteKind::StopQuilo},
        {"POST", "/api/services/tftp/stop", RouteKind::StopTftp},
        {"POST", "/api/services/dhcp/stop", RouteKind::StopDhcp},
        {"POST", "/api/services/nfs/stop", RouteKind::NotFound},
        {"POST", "/api/transfers/12/cancel", RouteKind::CancelTransfer},
        {"POST", "/api/transfers/-1/cancel", RouteKind::NotFound},
        {"POST", "/api/transfers/99999999999/cancel", RouteKind::NotFound},
        {"POST", "/api/leases/192.168.1.50/delete", RouteKind::DeleteLease},
        {"POST", "/api/leases/192.168.1.500/delete", RouteKind::NotFound},
        {"POST", "/api/login", RouteKind::Login},
        {"DELETE", "/api/login", RouteKind::MethodNotAllowed},
        {"GET", "api/state", RouteKind::NotFound},
        {"GET", "", RouteKind::NotFound},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeRoute(c.method, c.target).kind, c.kind) << c.method << " " << c.target;
    EXPECT_EQ(DecodeRoute("POST", "/api/transfers/12/cancel").number, 12u);
    // changesState is set for the POST actions and left false for reads such as GET /api/state.
    EXPECT_TRUE(DecodeRoute("POST", "/api/services/start").changesState);
    EXPECT_FALSE(DecodeRoute("GET", "/api/state").changesState);
}

TEST(WebConsole, HostAndOriginChecks) {
    const HostPolicy loopback{"127.0.0.1", 8094, "", false};
    const HostPolicy named{"0.0.0.0", 8443, "Console.Example", true};
    const struct { const HostPolicy& policy; const char* host; bool allowed; } hosts[] = {
        {loopback, "127.0.0.1:8094", true},
        {loopback, "localhost:8094", true},
        {loopback, "LOCALHOST:8094", true},
        {loopback, "127.0.0.1:8095", false},
        {loopback, "attacker.example:8094", false},  // DNS rebinding
        {loopback, "127.0.0.1", false},
        {loopback, "", false},
        {named, "console.example", true},
        {named, "console.example:8443", true},
        {named, "0.0.0.0:8443", true},
        {named, "console.example.evil:8443", false},
    };
    for (const auto& c : hosts) EXPECT_EQ(HostAllowed(c.policy, c.host), c.allowed) << c.host;
    // An origin must match scheme, host and port exactly and carry no path. The loopback policy
    // takes http only, and the named policy, whose last field is true, takes https only; the
    // literal "null" never matches.
    const struct { const HostPolicy& policy; const char* origin; bool allowed; } origins[] = {
        {loopback, "http://127.0.0.1:8094", true},
        {loopback, "http://localhost:8094", true},
        {loopback, "https://127.0.0.1:8094", false},
        {loopback, "http://evil.example", false},
        {loopback, "null", false},
        {loopback, "http://127.0.0.1:8094/x", false},
        {named, "https://console.example", true},
        {named, "http://console.example", false},
    };
    for (const auto& c : origins) EXPECT_EQ(OriginAllowed(c.policy, c.origin), c.allowed) << c.origin;
}

TEST(WebConsole, KeyCookieAndBearer) {
    // Strings of different length, the empty string included, compare unequal.
    EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
    EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
    EXPECT_FALSE(ConstantTimeEquals("secret", "secret2"));
    EXPECT_FALSE(ConstantTimeEquals("", "x"));
    // The Bearer scheme matches in any case, and spaces around the token are dropped; another
    // scheme or an empty token gives no value.
    EXPECT_EQ(BearerToken("Bearer abc"), "abc");
    EXPECT_EQ(BearerToken("bearer  abc "), "abc");
    EXPECT_FALSE(BearerToken("Basic abc"));
    EXPECT_FALSE(BearerToken("Bearer "));
    // A cookie matches only by its whole name, so quilo_sessionx does not count as quilo_session.
    EXPECT_EQ(CookieValue("a=1; quilo_session=xyz; b=2", "quilo_session"), "xyz");
    EXPECT_FALSE(CookieValue("quilo_sessionx=1", "quilo_session"));
    EXPECT_FALSE(CookieValue("", "quilo_session"));

    SessionStore sessions;
    // Create takes the current time in milliseconds and returns a 40-character id.
    const std::string id = sessions.Create(1000);
    EXPECT_EQ(id.size(), 40u);
    EXPECT_TRUE(sessions.Valid(id, 2000));
    // The check at 2000 renewed the session, so it still holds at 2000 + kIdleMs - 1, later than
    // creation at 1000 plus kIdleMs would allow.
    EXPECT_TRUE(sessions.Valid(id, 2000 + SessionStore::kIdleMs - 1));  // use renews it
    // The last use was at 2000 + kIdleMs - 1, so kIdleMs + 1 of idle time has passed and the
    // session has expired.
    EXPECT_FALSE(sessions.Valid(id, 2000 + 2 * SessionStore::kIdleMs));
    EXPECT_FALSE(sessions.Valid("forged", 2000));
}

TEST(WebConsole, RateLimitAfterFiveFailuresWithinAMinute) {
    LoginLimiter limiter;
    // Four failures at 1000 to 1003 ms stay under the limit; the fifth at 2000 blocks that address
    // and no other.
    for (int i = 0; i < 4; ++i) limiter.Failed("10.0.0.1", 1000 + i);
    EXPECT_FALSE(limiter.Blocked("10.0.0.1", 2000));
    limiter.Failed("10.0.0.1", 2000);
    EXPECT_TRUE(limiter.Blocked("10.0.0.1", 2001));
    EXPECT_FALSE(limiter.Blocked("10.0.0.2", 2001));
    // At 62001 a minute has passed since the fifth failure, and the block has lifted.
    EXPECT_FALSE(limiter.Blocked("10.0.0.1", 62001));
    // Failures spread over more than a minute do not add up.
    for (int i = 0; i < 10; ++i) limiter.Failed("10.0.0.3", 100000 + i * 20000);
    EXPECT_FALSE(limiter.Blocked("10.0.0.3", 100000 + 9 * 20000));
}

TEST(WebConsole, AuthFile) {
    char pattern[] = "/tmp/quilo-web-auth-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::string dir = pattern;
    const std::string path = dir + "/key";
    // Loading a missing file creates it with a fresh 32-character key and mode 0600; loading it
    // again returns the same key.
    AuthFileResult created = LoadAuthFile(path);
    ASSERT_EQ(created.error, "");
    EXPECT_EQ(created.key.size(), 32u);
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(LoadAuthFile(path).key, created.key);

    { std::ofstream(path) << "  my key\n\n"; }
    // Spaces around the key and the trailing blank lines are trimmed.
    EXPECT_EQ(LoadAuthFile(path).key, "my key");
    ::chmod(path.c_str(), 0640);
    // A file its group can read is refused with an error.
    EXPECT_NE(LoadAuthFile(path).error, "");
    ::chmod(path.c_str(), 0600);
    { std::ofstream(path) << " \n"; }
    // A file holding only whitespace is an error, not an empty key.
    EXPECT_NE(LoadAuthFile(path).error, "");
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace quilo::web
