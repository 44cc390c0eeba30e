/*
 * Runs the web console. It parses the web options, checks authentication and TLS settings, and
 * then listens. LinkThread keeps the service link and feeds a WebModel, which WebServer serves to
 * browsers. It prints the page URL and also writes it to a file. SIGINT and SIGTERM are handled by
 * one waiting thread: it stops the server, which ends Run. Cleanup then stops the link and removes
 * the URL file.
 */
#include "gui/web/web_console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "gui/console_cli.h"
#include "gui/web_forward.h"
#include "gui/web/web_link.h"
#include "gui/web/web_server.h"
#include "platform/system_info.h"

namespace quilo::web {
namespace {

constexpr const char* kUsage =
    "usage: quilo-console [--port N] [--key KEY] web [--listen ADDR:PORT] [--auth-file FILE]\n"
    "                     [--tls-cert FILE --tls-key FILE] [--server-name NAME]\n";

struct WebOptions {
    ServerOptions server;
    std::string authFile;
};

// "ADDR:PORT", "[V6]:PORT" or "ADDR".
bool ParseListen(const std::string& text, ServerOptions& options) {
    // Without a colon or brackets, the whole text is the host and the port keeps its default.
    std::string host = text;
    std::string port;
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string::npos) return false;
        // Brackets allow an IPv6 host. Example: "[::1]:8080" gives host "::1" and port "8080";
        // "[::1]" alone keeps the default port.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port = text.substr(close + 2);
        }
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty()) return false;
    options.listenHost = host == "localhost" ? "127.0.0.1" : host;
    if (port.empty()) return true;
    uint16_t value = 0;
    // Parsing into uint16_t refuses anything above 65535, as well as signs and trailing
    // characters.
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc() || end != port.data() + port.size()) return false;
    options.listenPort = value;
    return true;
}

std::optional<WebOptions> ParseWebOptions(const std::vector<std::string>& args, std::ostream& err) {
    WebOptions options;
    // Options come in name/value pairs, and a later option overrides an earlier one of the same
    // name.
    for (size_t i = 0; i < args.size(); i += 2) {
        const std::string& name = args[i];
        if (i + 1 >= args.size()) {
            err << "quilo-console web: " << name << " needs a value\n";
            return std::nullopt;
        }
        const std::string& value = args[i + 1];
        // A --listen value that does not parse falls through to the error branch and is reported
        // as a bad option.
        if (name == "--listen" && ParseListen(value, options.server)) continue;
        if (name == "--auth-file") options.authFile = value;
        else if (name == "--tls-cert") options.server.tlsCert = value;
        else if (name == "--tls-key") options.server.tlsKey = value;
        else if (name == "--server-name") options.server.serverName = value;
        else {
            err << "quilo-console web: bad option " << name << " " << value << "\n";
            return std::nullopt;
        }
    }
    // A certificate without a key, or a key without a certificate, is refused.
    if (options.server.tlsCert.empty() != options.server.tlsKey.empty()) {
        err << "quilo-console web: --tls-cert and --tls-key go together\n";
        return std::nullopt;
    }
    return options;
}

std::string UrlOf(const ServerOptions& options, uint16_t port) {
    const std::string host =
        options.listenHost.find(':') != std::string::npos ? "[" + options.listenHost + "]" : options.listenHost;
    const std::string shown = host == "0.0.0.0" || host == "[::]" ? "127.0.0.1" : host;
    return (options.tlsCert.empty() ? "http://" : "https://") + shown + ":" + std::to_string(port) + "/";
}

void WriteUrlFile(const std::string& url) {
    const std::string path = console::WebConsoleUrlFilePath();
    const std::string temporary = path + ".tmp";
    // The file is opened with mode 0600 and O_NOFOLLOW, so a symbolic link at the temporary path
    // makes the open fail and nothing is written through it.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string text = url + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // Renaming the temporary file means readers see either the old file or the complete new one. A
    // short write removes the temporary file and leaves the old URL file in place. Any failure
    // here is silent.
    if (written) ::rename(temporary.c_str(), path.c_str());
    else ::unlink(temporary.c_str());
}

}  // namespace

int RunWebConsole(uint16_t linkPort, const std::string& linkKey, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err) {
    auto options = ParseWebOptions(args, err);
    if (!options) {
        err << kUsage;
        return console::kExitUsage;
    }
    ServerOptions& server = options->server;
    server.linkKey = linkKey;
    const bool loopback = IsLoopbackHost(server.listenHost);
    // Off loopback, the page can only be served with a key from an auth file.
    if (!loopback && options->authFile.empty()) {
        err << "quilo-console web: listening on " << server.listenHost
            << " (not loopback) needs --auth-file: anyone who reaches the page controls Quilo\n";
        return console::kExitUsage;
    }
    if (!options->authFile.empty()) {
        AuthFileResult auth = LoadAuthFile(options->authFile);
        if (!auth.error.empty()) {
            err << "quilo-console web: " << auth.error << "\n";
            return console::kExitUsage;
        }
        server.key = auth.key;
    }
    if (!loopback && server.tlsCert.empty())
        err << "quilo-console web: warning: serving off loopback without TLS; the key crosses the network in clear\n";

    // Signals are taken by one thread with sigwait; every other thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The signals are blocked before any thread starts, because new threads inherit this mask.
    // That leaves sigwait in the waiter as the only place these signals are taken.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    WebModel model;
    LinkThread link(model, linkPort, linkKey);
    WebServer web(server, model, link);
    // Listening comes before the URL is printed, so the URL carries the real port even when one
    // was assigned.
    if (auto error = web.Listen()) {
        err << "quilo-console web: " << *error << "\n";
        return console::kExitFailed;
    }
    const std::string url = UrlOf(server, web.port());
    out << "quilo-console web: serving " << url << std::endl;
    WriteUrlFile(url);
    // The link thread starts only after the server is listening and the URL file is written.
    link.Start();
    std::thread waiter([&] {
        int signal = 0;
        // After SIGINT or SIGTERM the waiter stops the server, which makes Run below return.
        sigwait(&signals, &signal);
        web.Stop();
    });
    web.Run();
    // Wake the signal thread if the server ended on its own.
    if (waiter.joinable()) {
        ::kill(::getpid(), SIGTERM);
        // The SIGTERM above wakes the waiter in case Run ended without a signal, so the join
        // cannot block forever.
        waiter.join();
    }
    // The link is stopped only after the server has finished, and the URL file is removed last.
    link.Stop();
    ::unlink(console::WebConsoleUrlFilePath().c_str());
    return console::kExitOk;
}

}  // namespace quilo::web
