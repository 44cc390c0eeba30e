// The only translation unit with Boost.Beast and Asio: they cost ~25 s to
// compile, so the rest of the web console stays free of them.
#include <utility>  // Boost 1.74's asio/awaitable.hpp uses std::exchange without including it.

// Header values as std::string_view, as the checks in web_security.h take them.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "gui/web/web_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <deque>
#include <set>

#include "gui/web/web_assets.h"
#include "platform/event.h"

namespace quilo::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Name of the cookie that Login sets and Authorized looks for; its value is an id from
// SessionStore::Create.
constexpr const char* kSessionCookie = "quilo_session";
// Armed before each TLS handshake, request read and response write; when it runs out, Beast fails
// the operation and closes the socket, so a client that stalls mid-exchange is dropped after 30 s.
constexpr auto kReadTimeout = std::chrono::seconds(30);

bool IsApiPath(std::string_view target) { return target.starts_with("/api") || target.starts_with("/events"); }

}  // namespace

// A connection of either kind (plain or TLS) seen by the server.
class Connection;

// State shared by all connections. Only the io thread touches it, apart from Publish, which posts
// its work to that thread. Once Listen succeeds it is the model's sink. connections counts live
// HttpSessions. streams holds every open EventStream, which keeps each one alive and reachable by
// Publish and Stop.
struct WebServer::Impl : WebModel::Sink {
    ServerOptions options;
    WebModel& model;
    CommandSink& commands;
    HostPolicy hosts;
    // Concurrency hint 1: Run drives it from a single thread, so the members here need no lock.
    asio::io_context io{1};
    // Set by Listen only when a certificate is configured; when present, HttpSession::Start does a
    // TLS handshake and Login marks the cookie Secure.
    std::optional<asio::ssl::context> tls;
    tcp::acceptor acceptor{io};
    int connections = 0;
    std::set<std::shared_ptr<class EventStream>> streams;
    LoginLimiter limiter;
    SessionStore sessions;

    Impl(ServerOptions o, WebModel& m, CommandSink& c) : options(std::move(o)), model(m), commands(c) {
        // hosts.tls follows whether a certificate path was given; hosts.port is replaced by Listen
        // with the port actually bound.
        hosts = {options.listenHost, options.listenPort, options.serverName, !options.tlsCert.empty()};
    }

    void Publish(uint64_t id, const std::string& frame) override;
    void Accept();
};

namespace {

// Writes and reads on a plain or TLS stream alike.
struct AnyStream {
    // Owns the socket and the Beast timer; all timeouts and shutdowns go through it, also for TLS.
    beast::tcp_stream tcp;
    // When set, wraps a reference to tcp; it is declared after tcp, so it is destroyed first.
    std::optional<beast::ssl_stream<beast::tcp_stream&>> tls;

    explicit AnyStream(tcp::socket socket) : tcp(std::move(socket)) {}

    // Calls f with the TLS stream when there is one, else with the plain stream; generic lambdas
    // are instantiated for both types, so callers write each operation once.
    template <class F>
    void Visit(F&& f) {
        if (tls) f(*tls);
        else f(tcp);
    }
};

}  // namespace

// An event stream: frames queued on the io thread, written one batch at a
// time; a client that stops reading is dropped once its backlog passes 4 MB.
class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    // Shares the session's AnyStream, so the socket outlives the HttpSession that accepted it; the
    // ping timer runs on the server's io thread.
    EventStream(std::shared_ptr<AnyStream> stream, WebServer::Impl& server)
        : stream_(std::move(stream)), server_(server), ping_(server.io) {}

    // Needs the object already owned by a shared_ptr (shared_from_this). Frames queued with id 0
    // skip the duplicate check, so the response head always goes first.
    void Begin(std::optional<uint64_t> lastId) {
        server_.streams.insert(shared_from_this());
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\n\r\n";
        Queue(0, std::make_shared<const std::string>(std::move(head)));
        // Example: Last-Event-ID 40 with model events up to 45: frames 41..45 are replayed and
        // sentId_ becomes 45. A Publish of 45 that was posted but not yet run is then skipped by
        // Queue, while 46 goes through.
        std::optional<std::vector<std::string>> backlog;
        if (lastId) backlog = server_.model.EventsAfter(*lastId);
        if (backlog) {
            for (auto& frame : *backlog) Queue(0, std::make_shared<const std::string>(std::move(frame)));
            sentId_ = server_.model.LastId();
        } else {
            // The page must refetch /api/state; events from now on follow it.
            sentId_ = server_.model.LastId();
            // The reset frame carries the current LastId, so the browser's next reconnect asks for
            // events after it; "retry: 1000" sets the SSE reconnect delay to one second.
            Queue(0, std::make_shared<const std::string>(
                          "retry: 1000\nid: " + std::to_string(sentId_) + "\n" + SseNamedEvent("reset", "{}")));
        }
        // Starts the keepalive loop, which lasts until Close.
        Ping();
    }

    // Frames with a nonzero id must exceed sentId_, which keeps numbered frames in order and
    // without duplicates. backlog_ counts the bytes queued plus those in flight. A write starts
    // only when none is pending; the completion handler picks up whatever queued meanwhile.
    void Queue(uint64_t id, std::shared_ptr<const std::string> frame) {
        if (closed_) return;
        if (id && id <= sentId_) return;
        if (id) sentId_ = id;
        backlog_ += frame->size();
        queue_.push_back(std::move(frame));
        // Crossing kStreamBacklogLimit closes the stream, discarding the queue along with this
        // frame.
        if (backlog_ > kStreamBacklogLimit) return Close();
        if (!writing_) WriteNext();
    }

    // Safe to call twice thanks to closed_. Erasing from streams drops the server's reference;
    // pending handlers hold their own. Shutting the socket makes the pending write and the
    // WatchClose read complete with errors.
    void Close() {
        if (closed_) return;
        closed_ = true;
        ping_.cancel();
        queue_.clear();
        server_.streams.erase(shared_from_this());
        beast::error_code ignored;
        stream_->tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_->tcp.socket().close(ignored);
    }

private:
    void WriteNext() {
        if (queue_.empty() || closed_) return;
        writing_ = true;
        // Gather the whole queue into one write.
        auto batch = std::make_shared<std::vector<std::shared_ptr<const std::string>>>(queue_.begin(), queue_.end());
        queue_.clear();
        std::vector<asio::const_buffer> buffers;
        size_t bytes = 0;
        for (const auto& frame : *batch) {
            buffers.emplace_back(frame->data(), frame->size());
            bytes += frame->size();
        }
        // A write may wait indefinitely; it is the backlog limit, not a timer, that drops a client
        // that stops reading.
        stream_->tcp.expires_never();
        stream_->Visit([&](auto& s) {
            asio::async_write(s, buffers, [self = shared_from_this(), batch, bytes](beast::error_code ec, size_t) {
                self->writing_ = false;
                // min keeps the unsigned count from wrapping.
                self->backlog_ -= std::min(self->backlog_, bytes);
                if (ec) return self->Close();
                // Sends whatever was queued while this batch was being written.
                self->WriteNext();
            });
        });
    }

    // Every kPingSeconds (15) queues an SSE comment line, which clients ignore, so an idle stream
    // still carries bytes. Cancellation by Close or a set closed_ ends the loop.
    void Ping() {
        ping_.expires_after(std::chrono::seconds(kPingSeconds));
        ping_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->closed_) return;
            self->Queue(0, std::make_shared<const std::string>(": ping\n\n"));
            self->Ping();
        });
    }

    std::shared_ptr<AnyStream> stream_;
    WebServer::Impl& server_;
    asio::steady_timer ping_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    // Bytes queued or being written; compared against kStreamBacklogLimit.
    size_t backlog_ = 0;
    // Highest event id queued so far; numbered frames at or below it are dropped.
    uint64_t sentId_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

// The frame is copied once into a string shared by every stream. The posted lambda captures this,
// so the Impl must outlive it; the destructor clears the sink for that reason.
void WebServer::Impl::Publish(uint64_t id, const std::string& frame) {
    // Called on the link thread under the model's lock: hand the frame over.
    auto shared = std::make_shared<const std::string>(frame);
    asio::post(io, [this, id, shared] {
        // Iterates over a copy, because Queue may call Close, which erases from streams.
        for (auto stream : std::vector(streams.begin(), streams.end())) stream->Queue(id, shared);
    });
}

namespace {

// One HTTP connection: requests read with Beast's limits, answered in order.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    // The count covers every session still alive, including those kept only by pending handlers.
    // If the peer address cannot be read, peer_ is "?", and all such peers share one limiter
    // entry.
    HttpSession(tcp::socket socket, WebServer::Impl& server)
        : stream_(std::make_shared<AnyStream>(std::move(socket))), server_(server) {
        ++server_.connections;
        beast::error_code ec;
        auto endpoint = stream_->tcp.socket().remote_endpoint(ec);
        peer_ = ec ? std::string("?") : endpoint.address().to_string();
    }
    ~HttpSession() { --server_.connections; }

    // Call only after make_shared. A failed handshake starts no further operation, so the session
    // is released without an answer.
    void Start() {
        if (!server_.tls) return Read();
        stream_->tls.emplace(stream_->tcp, *server_.tls);
        stream_->tcp.expires_after(kReadTimeout);
        stream_->tls->async_handshake(asio::ssl::stream_base::server,
                                      [self = shared_from_this()](beast::error_code ec) {
                                          if (!ec) self->Read();
                                      });
    }

private:
    void Read() {
        // A fresh parser for each request, since a parser takes one message; buffer_ persists, so
        // bytes of a pipelined next request are kept.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        stream_->tcp.expires_after(kReadTimeout);
        stream_->Visit([&](auto& s) {
            http::async_read(s, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
                // Over-limit requests get a JSON error and the connection closes. Any other error
                // (timeout, end of stream, malformed request) just shuts the socket down.
                if (ec == http::error::body_limit) return self->Fail(413, "request body too large");
                if (ec == http::error::header_limit) return self->Fail(431, "request header too large");
                if (ec) return self->Shut();
                self->Handle(self->parser_->release());
            });
        });
    }

    void Shut() {
        beast::error_code ignored;
        stream_->tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    // Clears keepAlive_ before Base reads it, so the answer carries Connection: close and Send
    // shuts down after writing.
    void Fail(int status, const std::string& message) {
        keepAlive_ = false;
        SendJson(status, {{"error", message}});
    }

    // Headers common to every answer, in HTTP/1.1 (version 11).
    Response Base(int status) {
        Response response{static_cast<http::status>(status), 11};
        response.set(http::field::server, "quilo-console");
        response.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
        response.keep_alive(keepAlive_);
        return response;
    }

    void SendJson(int status, const Json& body, const std::string& cookie = {}) {
        Response response = Base(status);
        response.set(http::field::content_type, "application/json");
        response.set(http::field::cache_control, "no-store");
        if (!cookie.empty()) response.set(http::field::set_cookie, cookie);
        if (status == 401) response.set(http::field::www_authenticate, "Bearer");
        response.body() = DumpJson(body);
        Send(std::move(response));
    }

    // prepare_payload sets Content-Length before a HEAD body is cleared, so a HEAD answer reports
    // the length a GET would have. The next request is read only after this write completes, so
    // answers on one connection go out in request order.
    void Send(Response response) {
        response.prepare_payload();
        if (head_) response.body().clear();
        auto shared = std::make_shared<Response>(std::move(response));
        stream_->tcp.expires_after(kReadTimeout);
        stream_->Visit([&](auto& s) {
            http::async_write(s, *shared, [self = shared_from_this(), shared](beast::error_code ec, size_t) {
                if (ec || !self->keepAlive_) return self->Shut();
                self->Read();
            });
        });
    }

    // With no key configured, everything is open. A valid session cookie is tried first, then a
    // bearer token compared in constant time. Only a wrong bearer counts as a failed attempt; a
    // missing one does not.
    bool Authorized(const Request& request) {
        if (!server_.options.key) return true;
        const int64_t now = MonotonicMs();
        if (auto cookie = CookieValue(request[http::field::cookie], kSessionCookie))
            if (server_.sessions.Valid(*cookie, now)) return true;
        if (auto token = BearerToken(request[http::field::authorization])) {
            if (ConstantTimeEquals(*token, *server_.options.key)) return true;
            server_.limiter.Failed(peer_, now);
        }
        return false;
    }

    // Checks run in this order: Host for every request, assets included; then the route; then the
    // body type and Origin for state-changing routes. Assets need no key and skip the limiter. The
    // block check comes before Login and Command, so a shut-out address cannot keep guessing
    // either key.
    void Handle(Request request) {
        keepAlive_ = request.keep_alive();
        head_ = request.method() == http::verb::head;
        const std::string target(request.target());
        if (!HostAllowed(server_.hosts, request[http::field::host])) return Fail(403, "host not allowed");
        const Route route = DecodeRoute(request.method_string(), target);
        if (route.kind == RouteKind::NotFound) return Fail(404, "not found");
        if (route.kind == RouteKind::MethodNotAllowed) return Fail(405, "method not allowed");
        if (route.changesState) {
            const auto type = request[http::field::content_type];
            // application/json is not a CORS-safelisted type, so a cross-site page cannot send it
            // without a preflight.
            if (!type.starts_with("application/json")) return Fail(415, "a JSON body is required");
            // A missing Origin is accepted; only one that is present must match.
            if (request.count(http::field::origin) && !OriginAllowed(server_.hosts, request[http::field::origin]))
                return Fail(403, "origin not allowed");
        }
        if (route.kind == RouteKind::Asset) return ServeAsset(request, route.asset);
        if (server_.options.key && server_.limiter.Blocked(peer_, MonotonicMs()))
            return Fail(429, "too many failed attempts; try again in a minute");
        if (route.kind == RouteKind::Login) return Login(request);
        if (route.kind == RouteKind::Command) return ForwardedCommand(request, route);
        if (!Authorized(request)) return Fail(401, "the console key is required");
        if (route.kind == RouteKind::State) return SendJson(200, server_.model.State());
        if (route.kind == RouteKind::Events) return OpenEvents(request);
        // Answered directly from the model on the io thread, while the commands below go to the
        // CommandSink.
        if (route.kind == RouteKind::DismissNotice) {
            if (!server_.model.DismissNotice(route.number)) return Fail(404, "no such notice");
            return SendJson(200, {{"ok", true}});
        }
        Json body = Json::object();
        // An empty body becomes {}. Parsing with exceptions off marks bad JSON as discarded
        // instead of throwing.
        if (route.changesState && !request.body().empty()) {
            body = Json::parse(request.body(), nullptr, false);
            if (body.is_discarded() || !body.is_object()) return Fail(400, "the body is not a JSON object");
        }
        auto self = shared_from_this();
        // The reply may arrive on another thread; posting it back runs SendJson on the io thread.
        // self keeps the session alive until then, and no further request is read in the meantime.
        server_.commands.Submit(route, std::move(body), [self](CommandResult result) {
            asio::post(self->server_.io, [self, result = std::move(result)] {
                self->SendJson(result.status, result.body);
            });
        });
    }

    // A command line from quilo-console on this host: the link's key stands
    // for the page's key, since whoever knows it could use the link itself.
    void ForwardedCommand(const Request& request, const Route& route) {
        const bool local = IsLoopbackHost(peer_) || peer_.starts_with("::ffff:127.");
        if (!local && !Authorized(request)) return Fail(401, "the console key is required");
        Json body = Json::parse(request.body(), nullptr, false);
        const bool keyed = body.is_object() && body.contains("key") && body["key"].is_string() &&
                           body.contains("args") && body["args"].is_array();
        // A wrong or missing link key counts as a failure and is answered with status 200 in the
        // shape of a command result (code, out, err), not as an HTTP error.
        if (!keyed || !ConstantTimeEquals(body["key"].get<std::string>(), server_.options.linkKey)) {
            server_.limiter.Failed(peer_, MonotonicMs());
            return SendJson(200, {{"code", 4}, {"out", ""}, {"err", "Bad Password\n"}});
        }
        // Every argument must be a string; this is checked only after the link key matched.
        for (const auto& argument : body["args"])
            if (!argument.is_string()) return Fail(400, "arguments must be strings");
        auto self = shared_from_this();
        server_.commands.Submit(route, std::move(body), [self](CommandResult result) {
            asio::post(self->server_.io, [self, result = std::move(result)] {
                self->SendJson(result.status, result.body);
            });
        });
    }

    // With no key configured, a login succeeds without a cookie. A wrong or absent key is counted
    // against the peer. Max-Age 43200 s is 12 h, the same as SessionStore::kIdleMs. Secure is
    // added only under TLS.
    void Login(const Request& request) {
        if (!server_.options.key) return SendJson(200, {{"ok", true}});
        Json body = Json::parse(request.body(), nullptr, false);
        const bool given = body.is_object() && body.contains("key") && body["key"].is_string();
        const int64_t now = MonotonicMs();
        if (!given || !ConstantTimeEquals(body["key"].get<std::string>(), *server_.options.key)) {
            server_.limiter.Failed(peer_, now);
            return Fail(401, "wrong key");
        }
        std::string cookie = std::string(kSessionCookie) + "=" + server_.sessions.Create(now) +
                             "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200";
        if (server_.tls) cookie += "; Secure";
        SendJson(200, {{"ok", true}}, cookie);
    }

    // If-None-Match must equal the etag exactly to get a body-less 304. no-cache makes the browser
    // revalidate each time, so the etag decides whether the bytes are sent again.
    void ServeAsset(const Request& request, const std::string& name) {
        const WebAsset* asset = FindWebAsset(name);
        if (!asset) return Fail(404, "not found");
        if (request[http::field::if_none_match] == asset->etag) {
            Response response = Base(304);
            response.set(http::field::etag, asset->etag);
            return Send(std::move(response));
        }
        Response response = Base(200);
        response.set(http::field::content_type, asset->contentType);
        response.set(http::field::etag, asset->etag);
        response.set(http::field::cache_control, "no-cache");
        response.body().assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
        Send(std::move(response));
    }

    void OpenEvents(const Request& request) {
        // At most kMaxEventStreams (16) streams at once, counted over the whole server.
        if (static_cast<int>(server_.streams.size()) >= kMaxEventStreams) return Fail(503, "too many event streams");
        std::optional<uint64_t> lastId;
        const auto header = request["Last-Event-ID"];
        uint64_t value = 0;
        // Accepted only if the entire header is decimal digits: "42" gives 42, while "42x" or an
        // empty header give no id, and the stream starts with a reset.
        auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), value);
        if (!header.empty() && error == std::errc() && end == header.data() + header.size()) lastId = value;
        // The connection now belongs to the stream; this session ends here.
        auto stream = std::make_shared<EventStream>(stream_, server_);
        stream->Begin(lastId);
        // Read nothing more, but notice when the client goes away.
        WatchClose(stream);
    }

    // Reads and discards whatever the client sends, 512 bytes at a time, with no timeout; the
    // first error (client gone, or Close shutting the socket) closes the stream.
    void WatchClose(std::shared_ptr<EventStream> stream) {
        auto sink = std::make_shared<std::array<char, 512>>();
        stream_->tcp.expires_never();
        stream_->Visit([&](auto& s) {
            s.async_read_some(asio::buffer(*sink), [self = shared_from_this(), stream, sink](beast::error_code ec,
                                                                                            size_t) {
                if (ec) return stream->Close();
                self->WatchClose(stream);
            });
        });
    }

    std::shared_ptr<AnyStream> stream_;
    WebServer::Impl& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string peer_;
    bool keepAlive_ = true;
    bool head_ = false;
};

}  // namespace

// Re-arms after every outcome except operation_aborted, which comes from Stop closing the
// acceptor. Sockets beyond kMaxConnections (64) are closed at once; other accept errors are
// ignored.
void WebServer::Impl::Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            if (connections >= kMaxConnections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<HttpSession>(std::move(socket), *this)->Start();
            }
        }
        Accept();
    });
}

WebServer::WebServer(ServerOptions options, WebModel& model, CommandSink& commands)
    : impl_(std::make_unique<Impl>(std::move(options), model, commands)) {}

// Detaches from the model first, so it stops calling Publish on an Impl being destroyed.
WebServer::~WebServer() { impl_->model.SetSink(nullptr); }

// listenHost must be a literal IP address, so a name such as "localhost" is refused. With a
// certificate, only TLS 1.2 and later are allowed. The first step that fails returns its message.
std::optional<std::string> WebServer::Listen() {
    beast::error_code ec;
    auto address = asio::ip::make_address(impl_->options.listenHost, ec);
    if (ec) return "not an IP address: " + impl_->options.listenHost;
    if (!impl_->options.tlsCert.empty()) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                asio::ssl::context::no_tlsv1_1);
        impl_->tls->use_certificate_chain_file(impl_->options.tlsCert, ec);
        if (ec) return "cannot use the certificate " + impl_->options.tlsCert + ": " + ec.message();
        impl_->tls->use_private_key_file(impl_->options.tlsKey, asio::ssl::context::pem, ec);
        if (ec) return "cannot use the key " + impl_->options.tlsKey + ": " + ec.message();
    }
    tcp::endpoint endpoint(address, impl_->options.listenPort);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "cannot listen on " + impl_->options.listenHost + ":" +
                   std::to_string(impl_->options.listenPort) + ": " + ec.message();
    // Records the port actually bound, so a listen port of 0 yields the system's choice in port()
    // and in Host checks.
    impl_->hosts.port = acceptor.local_endpoint().port();
    // The model gets its sink only once listening has succeeded.
    impl_->model.SetSink(impl_.get());
    return std::nullopt;
}

uint16_t WebServer::port() const { return impl_->hosts.port; }

void WebServer::Run() {
    // Queued before io.run, so the io_context has work and does not return at once.
    impl_->Accept();
    impl_->io.run();
}

// May be called from any thread: the work is posted to the io thread. io.stop makes Run return
// even while sessions are still pending.
void WebServer::Stop() {
    asio::post(impl_->io, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto stream : std::vector(impl->streams.begin(), impl->streams.end())) stream->Close();
        impl->io.stop();
    });
}

}  // namespace quilo::web
