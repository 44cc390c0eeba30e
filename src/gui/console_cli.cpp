/*
 * Parses the quilo-console command line, looks the command up in a fixed table of handlers and
 * runs it over a ConsoleClient link to the service. RunConsoleCli checks registered external
 * commands first, which open no link. Otherwise it connects with the key and wait time. When the
 * connection is refused, it tries to forward the command through a running web console before it
 * reports the failure. Each handler gets a Session that bundles the client, the options and the
 * streams, and returns an ExitCode; a kExitUsage result makes the caller print the usage text.
 * RunLinkedCommand runs the same handlers on a link the web console already holds.
 */
#include "gui/console_cli.h"

#include <limits.h>
#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "core/console_commands.h"
#include "core/console_handshake.h"
#include "core/console_messages.h"
#include "gui/console_client.h"
#include "gui/console_events.h"
#include "gui/web_forward.h"
#include "core/service_table.h"
#include "core/settings_check.h"
#include "gui/dhcp_settings_view.h"
#include "gui/settings_keys.h"
#include "platform/event.h"
#include "platform/net_interfaces.h"

namespace quilo::console {
namespace {

// Printed to out for --help, and to err after a usage error or an unknown command.
constexpr const char* kUsage =
    "usage: quilo-console [--port N] [--key KEY] [--wait MS] COMMAND [ARGUMENTS]\n"
    "commands:\n"
    "  follow [--count N]     print events as they come: log lines, syslog, DNS answers,\n"
    "                         TFTP transfers with progress, leases, PXE, FTP and HTTP\n"
    "  services               show the running services\n"
    "  stop                   stop every service; quilo then ends\n"
    "  suspend                stop the network services, keep quilo running\n"
    "  start                  start the enabled network services again\n"
    "  stop-tftp, stop-dhcp   end the TFTP or DHCP service thread\n"
    "  abort-transfer ID      abort the running TFTP transfer with this number\n"
    "  delete-lease ADDRESS   free the DHCP lease of this IPv4 address\n"
    "  leases                 show the DHCP leases: address, hardware address, state, times\n"
    "  settings [KEY...]      show the settings, all or the named keys\n"
    "  set KEY=VALUE...       change settings and save them\n"
    "  defaults               restore the default settings (in force at the next start)\n"
    "  dhcp-settings          show the DHCP settings\n"
    "  dhcp-set KEY=VALUE...  change DHCP settings and save them\n"
    "  pwd                    show the working directory (the TFTP root in use)\n"
    "  cd DIRECTORY           change the working directory\n"
    "  ls                     list the working directory\n"
    "  interfaces             show the host's IPv4 addresses\n"
    "  web [--listen ADDR:PORT] [--auth-file FILE] [--tls-cert FILE --tls-key FILE] [--server-name NAME]\n"
    "                         serve the console as a web page (default 127.0.0.1:8094)\n";

// An unset port means it is resolved from the port file or the built-in port. waitMs is how long
// Connect keeps retrying a refused connection, and it also sets the leases deadline.
struct Options {
    std::optional<uint16_t> port;
    std::string key = kBuiltInConsoleKey;
    int waitMs = 3000;
    bool help = false;
    std::string command;
    std::vector<std::string> arguments;
};

// Base-10 only, and the whole text must be used. For example, "12x" fails because parsing stops at
// 'x', "-1" fails for an unsigned type, and "70000" fails for uint16_t because from_chars reports
// result_out_of_range.
template <typename T>
bool ParseNumber(const std::string& text, T& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Options are "--name value" pairs that come before the command. The first argument that does not
// start with "--" is the command, and everything after it becomes its arguments, even when it
// looks like an option.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::ostream& err) {
    Options options;
    size_t i = 0;
    for (; i < args.size() && args[i].starts_with("--"); ++i) {
        const std::string& name = args[i];
        // --help ends parsing at once, so any arguments after it are ignored.
        if (name == "--help") {
            options.help = true;
            return options;
        }
        // Every option other than --help takes a value, so a trailing "--port" with nothing after
        // it is an error.
        if (i + 1 >= args.size()) {
            err << "quilo-console: " << name << " needs a value\n";
            return std::nullopt;
        }
        const std::string& value = args[++i];
        uint16_t port = 0;
        // The port is parsed into a local, so a bad or zero port leaves options.port unset before
        // the error is reported; --wait parses straight into waitMs and rejects negative values.
        if (name == "--port" && ParseNumber(value, port) && port > 0) options.port = port;
        else if (name == "--key") options.key = value;
        else if (name == "--wait" && ParseNumber(value, options.waitMs) && options.waitMs >= 0) {
        } else {
            err << "quilo-console: bad option " << name << " " << value << "\n";
            return std::nullopt;
        }
    }
    // Returns no options and prints no message when no command follows the options; RunConsoleCli
    // then prints the usage text.
    if (i >= args.size()) return std::nullopt;
    options.command = args[i];
    options.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    return options;
}

// A connected, verified console and the streams of the run.
struct Session {
    // References only: a Session lives for one handler call and must not outlive the client, the
    // options or the streams.
    ConsoleClient& client;
    const Options& options;
    std::ostream& out;
    std::ostream& err;

    // Events that arrive while a reply is awaited are not the user's question.
    std::optional<ConsoleFrame> Ask(uint32_t command, uint32_t reply, std::span<const uint8_t> payload = {}) {
        // Returns nothing when the send fails or when AwaitReply times out or loses the link;
        // frames of other types that arrive meanwhile are kept in the client's held queue.
        if (!client.Send(command, payload)) return std::nullopt;
        return client.AwaitReply(reply);
    }

    int LinkLost() {
        err << "quilo-console: the link to quilo was lost\n";
        return kExitLinkLost;
    }

    int Failed(const std::string& message) {
        err << "quilo-console: " << message << "\n";
        return kExitFailed;
    }
};

// Accepts either no arguments or exactly "--count N"; a count of -1 means follow forever.
int Follow(Session& s) {
    long count = -1;
    if (s.options.arguments.size() == 2 && s.options.arguments[0] == "--count") {
        if (!ParseNumber(s.options.arguments[1], count) || count < 0) return kExitUsage;
    } else if (!s.options.arguments.empty()) {
        return kExitUsage;
    }
    // The count is checked once per frame, not once per line, so every line of a frame is printed.
    // With --count 1 and a first event that formats to two lines, both lines are printed.
    for (long printed = 0; count < 0 || printed < count;) {
        // Held frames come out first, then the link is read with a 60 s timeout. A timeout just
        // loops, so only a lost link ends an unbounded follow.
        auto frame = s.client.Read(60000);
        if (!frame) {
            if (s.client.linkLost()) return s.LinkLost();
            continue;
        }
        for (const auto& line : FormatConsoleEvent(*frame)) {
            s.out << line << std::endl;
            ++printed;
        }
    }
    return kExitOk;
}

int ShowServices(Session& s) {
    auto reply = s.Ask(kCmdAskRunningServices, kMsgRunningServices);
    // A payload shorter than the 4-byte mask is treated as a lost link.
    if (!reply || reply->payload.size() < 4) return s.LinkLost();
    uint32_t mask;
    // The mask is copied in host byte order, just as the service sent it.
    std::memcpy(&mask, reply->payload.data(), 4);
    s.out << RunningServiceNames(mask) << "\n";
    return kExitOk;
}

// The command is sent, then frames are read and discarded for up to 15 s until the link drops.
// "services stopped" is printed even when the deadline passes with the link still open.
int Stop(Session& s) {
    if (!s.client.Send(kCmdStopServices)) return s.LinkLost();
    // The service closes the link once everything has stopped.
    for (int64_t end = MonotonicMs() + 15000; MonotonicMs() < end && !s.client.linkLost();) s.client.Read(1000);
    s.out << "services stopped\n";
    return kExitOk;
}

// The exit code and the output are those of ShowServices, so a successful command also prints the
// running services.
int SimpleCommand(Session& s, uint32_t command, std::span<const uint8_t> payload = {}) {
    if (!s.client.Send(command, payload)) return s.LinkLost();
    // A reply to a later question proves the command has been executed.
    return ShowServices(s);
}

// A command that may match nothing: the service then sends an error event
// (kNoSuchTransfer, kNoSuchLease) before it answers the next question.
int MatchingCommand(Session& s, uint32_t command, uint32_t argument, const char* missing) {
    // The argument is sent as 4 raw bytes in host byte order.
    if (!s.client.Send(command, &argument, sizeof argument)) return s.LinkLost();
    // Any error event for the command arrives before this reply, so by now it sits among the held
    // frames.
    if (!s.Ask(kCmdAskRunningServices, kMsgRunningServices)) return s.LinkLost();
    for (const auto& frame : s.client.TakeHeld()) {
        const std::string text(frame.payload.begin(), frame.payload.end());
        // Only an error box whose text equals the expected message counts; other held frames are
        // ignored.
        if (frame.type == kMsgErrorBox && text == missing) return s.Failed(missing);
    }
    return kExitOk;
}

int AbortTransfer(Session& s) {
    uint32_t id = 0;
    // The ID must be a single whole base-10 value that fits in uint32_t; anything else is a usage
    // error.
    if (s.options.arguments.size() != 1 || !ParseNumber(s.options.arguments[0], id)) return kExitUsage;
    return MatchingCommand(s, kCmdAbortTftpTransfer, id, kNoSuchTransfer);
}

int DeleteLease(Session& s) {
    if (s.options.arguments.size() != 1) return kExitUsage;
    auto address = ParseDottedAddress(s.options.arguments[0]);
    // An unparsable address is reported as a failure (exit 1), not as a usage error.
    if (!address) return s.Failed("not an IPv4 address: " + s.options.arguments[0]);
    return MatchingCommand(s, kCmdDeleteLease, *address, kNoSuchLease);
}

// Reads the snapshot taken at connection time, so no question is sent. An unknown name marks the
// run failed, but the remaining names are still printed.
int ShowSettings(Session& s) {
    const SettingsImage& image = s.client.snapshot().settings;
    if (s.options.arguments.empty()) {
        for (const auto& field : ImageFields()) s.out << field.name << "=" << FieldValue(image, field) << "\n";
        return kExitOk;
    }
    int status = kExitOk;
    for (const auto& name : s.options.arguments) {
        const ImageField* field = FindImageField(name);
        if (!field) status = s.Failed("unknown setting " + name);
        else s.out << field->name << "=" << FieldValue(image, *field) << "\n";
    }
    return status;
}

bool TakesEffectAtRestart(const std::string& name) {
    // Matched by name suffix or by exact name; the result only decides whether SetSettings prints
    // the restart hint.
    return name.ends_with("_Port") || name.ends_with("_LocalIP") || name == "SYS_LOGLocalIP" ||
           name.ends_with("UDPPort") || name.ends_with("DataPort") || name == "NFS_MountdPort" ||
           name == "NFS_NFSdPort" || name == "NFS_Transport";
}

// Splits "KEY=VALUE" arguments; none when one lacks its "=".
std::optional<std::vector<std::pair<std::string, std::string>>> Assignments(Session& s) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const auto& argument : s.options.arguments) {
        // Splits at the first '=', so the value may contain '='. For example, "A=b=c" gives the
        // key "A" and the value "b=c"; an empty key passes here and is rejected later by
        // FindImageField.
        auto equals = argument.find('=');
        if (equals == std::string::npos) return std::nullopt;
        list.emplace_back(argument.substr(0, equals), argument.substr(equals + 1));
    }
    // No arguments at all also yields nothing, which the callers turn into a usage error.
    if (list.empty()) return std::nullopt;
    return list;
}

// Applies every assignment to a copy of the snapshot, checks the ranges locally, sends the whole
// image and reads it back. An unknown key or an unparsable value stops the run before anything is
// sent.
int SetSettings(Session& s) {
    auto assignments = Assignments(s);
    if (!assignments) return kExitUsage;
    SettingsImage image = s.client.snapshot().settings;
    std::vector<const ImageField*> changed;
    for (const auto& [name, value] : *assignments) {
        const ImageField* field = FindImageField(name);
        if (!field) return s.Failed("unknown setting " + name);
        if (auto error = SetFieldValue(image, *field, value)) return s.Failed(*error);
        changed.push_back(field);
    }
    // The service refuses the same values; saying so here names the range.
    SettingsImage checked = image;
    const auto refused = RefuseOutOfRangeSettings(checked, s.client.snapshot().settings);
    // Every refusal is printed before the run returns, so the operator sees all bad values at
    // once.
    for (const auto& refusal : refused) s.Failed(refusal);
    if (!refused.empty()) return kExitFailed;
    // The whole image is sent as raw bytes, so unchanged fields carry their values from the
    // snapshot.
    if (!s.client.Send(kCmdStoreSettings, &image, sizeof image)) return s.LinkLost();
    // This question is answered after the store, so the reply shows what the service actually
    // kept.
    auto stored = s.Ask(kCmdAskSettings, kMsgSettingsImage);
    if (!stored || stored->payload.size() != sizeof(SettingsImage)) return s.LinkLost();
    SettingsImage now;
    std::memcpy(&now, stored->payload.data(), sizeof now);
    int status = kExitOk;
    bool needsRestart = false;
    for (const ImageField* field : changed) {
        // A field the service stored differently is reported and marks the run failed, but the
        // remaining fields are still checked and printed.
        if (FieldValue(now, *field) != FieldValue(image, *field)) {
            status = s.Failed(field->name + " was not taken");
            continue;
        }
        s.out << field->name << "=" << FieldValue(now, *field) << "\n";
        needsRestart = needsRestart || TakesEffectAtRestart(field->name);
    }
    // Sockets are bound when a service starts: a new port or address is
    // read then, and an operator who is not told waits for nothing.
    if (needsRestart) {
        s.out << "ports and addresses take effect when the service next starts (quilo-console suspend, then start)\n";
    }
    return status;
}

int Defaults(Session& s) {
    // Nothing is read back: the services question that follows only confirms that the command was
    // executed.
    if (!s.client.Send(kCmdRestoreDefaults)) return s.LinkLost();
    if (!s.Ask(kCmdAskRunningServices, kMsgRunningServices)) return s.LinkLost();
    s.out << "default settings restored; they take effect at the next start\n";
    return kExitOk;
}

int DhcpSettings(Session& s) {
    const auto& view = TheDhcpSettingsView();
    // The view's functions are set by InstallDhcpSettingsView; without them this command fails
    // instead of running.
    if (!view.show) return s.Failed("this build cannot show the DHCP settings");
    for (const auto& line : view.show(s.client.snapshot().dhcpSettings)) s.out << line << "\n";
    return kExitOk;
}

int DhcpSet(Session& s) {
    const auto& view = TheDhcpSettingsView();
    if (!view.set) return s.Failed("this build cannot change the DHCP settings");
    auto assignments = Assignments(s);
    if (!assignments) return kExitUsage;
    std::vector<uint8_t> block = s.client.snapshot().dhcpSettings;
    // Whether the BINL service is enabled comes from the settings snapshot and is passed to the
    // setter with each assignment.
    const bool binl = (s.client.snapshot().settings.QUILO_Services & kMaskBinl) != 0;
    for (const auto& [name, value] : *assignments)
        if (auto error = view.set(block, name, value, binl)) return s.Failed(*error);
    if (!s.client.Send(kCmdStoreDhcpSettings, block)) return s.LinkLost();
    if (!s.Ask(kCmdAskRunningServices, kMsgRunningServices)) return s.LinkLost();
    s.out << "DHCP settings stored\n";
    return kExitOk;
}

std::optional<std::string> AskWorkingDirectory(Session& s) {
    auto reply = s.Ask(kCmdAskWorkingDirectory, kMsgWorkingDirectory);
    if (!reply) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(reply->payload.data());
    // strnlen bounds the text by the payload size, so a reply without a NUL is still read only
    // within the payload.
    return std::string(text, strnlen(text, reply->payload.size()));
}

int PrintWorkingDirectory(Session& s) {
    auto directory = AskWorkingDirectory(s);
    if (!directory) return s.LinkLost();
    s.out << *directory << "\n";
    return kExitOk;
}

// The working directory is asked for before and after the change; an unchanged directory means the
// service ignored the path.
int ChangeDirectory(Session& s) {
    if (s.options.arguments.size() != 1) return kExitUsage;
    const std::string& wanted = s.options.arguments[0];
    auto before = AskWorkingDirectory(s);
    if (!before) return s.LinkLost();
    std::vector<uint8_t> payload(wanted.begin(), wanted.end());
    // The service receives the path as a NUL-terminated string.
    payload.push_back(0);
    if (!s.client.Send(kCmdChangeWorkingDirectory, payload)) return s.LinkLost();
    auto after = AskWorkingDirectory(s);
    if (!after) return s.LinkLost();
    // The service ignores a path that is not a directory; the service runs on
    // this host, so the path resolves here the same way.
    char resolved[PATH_MAX];
    // Changing to the current directory is not an error. For example, with the working directory
    // /srv/tftp, "cd /srv/tftp" leaves before equal to after, but the resolved path matches, so
    // the command succeeds.
    const bool same = ::realpath(wanted.c_str(), resolved) && *after == resolved;
    if (*after == *before && !same) return s.Failed("not a directory: " + wanted);
    s.out << *after << "\n";
    return kExitOk;
}

int ListDirectory(Session& s) {
    auto reply = s.Ask(kCmdAskDirectoryContent, kMsgDirectoryContent);
    if (!reply || reply->payload.size() < 4) return s.LinkLost();
    uint32_t count;
    std::memcpy(&count, reply->payload.data(), 4);
    // The payload is a 4-byte count followed by fixed fields of kDirectoryNameField bytes. The
    // loop stops at the count or at the first field that would run past the payload, so a short
    // payload lists fewer names.
    for (uint32_t i = 0; i < count && 4 + (i + 1) * kDirectoryNameField <= reply->payload.size(); ++i) {
        const char* name = reinterpret_cast<const char*>(reply->payload.data() + 4 + i * kDirectoryNameField);
        s.out << std::string(name, strnlen(name, kDirectoryNameField)) << "\n";
    }
    return kExitOk;
}

// The DHCP service sends its lease list to a console that has just connected
// (and before each request it takes); wait for one.
int Leases(Session& s) {
    // The deadline is waitMs plus 2 s, which is 5 s with the default wait.
    if (!s.options.arguments.empty()) return kExitUsage;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.options.waitMs + 2000);
    while (std::chrono::steady_clock::now() < deadline) {
        // Read hands out held frames first, so a lease list that arrived while connection-time
        // questions were awaited is still found.
        auto frame = s.client.Read(250);
        if (!frame) {
            if (s.client.linkLost()) return s.LinkLost();
            continue;
        }
        // Frames of other types are read and dropped while the lease list is awaited.
        if (frame->type != kMsgDhcpLeaseList) continue;
        for (const auto& line : FormatLeaseTable(frame->payload)) s.out << line << "\n";
        return kExitOk;
    }
    return s.Failed("no lease list came back (is the DHCP server running?)");
}

int Interfaces(Session& s) {
    auto reply = s.Ask(kCmdAskInterfaces, kMsgInterfaceList);
    // A timeout with the link still up is reported as a failure, not as a lost link.
    if (!reply) return s.client.linkLost() ? s.LinkLost() : s.Failed("no interface list came back");
    for (const auto& line : FormatConsoleEvent(*reply)) s.out << line << "\n";
    return kExitOk;
}

using Handler = std::function<int(Session&)>;

const std::map<std::string, Handler>& Commands() {
    // Built once on first use. The key is the command word on the command line, and the lambdas
    // bind the service command code for commands that take no arguments.
    static const std::map<std::string, Handler> commands = {
        {"follow", Follow},
        {"services", ShowServices},
        {"stop", Stop},
        {"suspend", [](Session& s) { return SimpleCommand(s, kCmdSuspendServices); }},
        {"start", [](Session& s) { return SimpleCommand(s, kCmdStartServices); }},
        {"stop-tftp", [](Session& s) { return SimpleCommand(s, kCmdTerminateTftp); }},
        {"stop-dhcp", [](Session& s) { return SimpleCommand(s, kCmdTerminateDhcp); }},
        {"abort-transfer", AbortTransfer},
        {"delete-lease", DeleteLease},
        {"leases", Leases},
        {"settings", ShowSettings},
        {"set", SetSettings},
        {"defaults", Defaults},
        {"dhcp-settings", DhcpSettings},
        {"dhcp-set", DhcpSet},
        {"pwd", PrintWorkingDirectory},
        {"cd", ChangeDirectory},
        {"ls", ListDirectory},
        {"interfaces", Interfaces},
    };
    return commands;
}

std::map<std::string, ExternalCommand>& ExternalCommands() {
    // Filled by RegisterExternalCommand. RunConsoleCli looks names up here before the built-in
    // table, so an external name shadows a built-in one.
    static std::map<std::string, ExternalCommand> commands;
    return commands;
}

// Another console holds the link: when it is the web console, the command
// goes through its API instead.
std::optional<int> TryForward(const Options& options, std::ostream& out, std::ostream& err) {
    // follow is never forwarded. Returning nothing lets the caller report the refused connection
    // itself.
    if (options.command == "follow") return std::nullopt;
    auto webPort = WebConsolePort(WebConsoleUrlFilePath());
    if (!webPort) return std::nullopt;
    std::vector<std::string> command{options.command};
    command.insert(command.end(), options.arguments.begin(), options.arguments.end());
    // Returns nothing when forwarding fails, so the original refusal is reported instead.
    auto result = ForwardCommand(*webPort, options.key, command);
    if (!result) return std::nullopt;
    out << result->out;
    err << result->err;
    return result->code;
}

// Maps a failed status to a message and an exit code. LinkError, and Ok, which callers do not
// pass, fall through to the generic link-failure message.
int ConnectFailure(ConnectStatus status, uint16_t port, std::ostream& err) {
    switch (status) {
        case ConnectStatus::Refused:
            err << "quilo-console: connection refused on 127.0.0.1 port " << port
                << " (quilo is not running, or another console is connected)\n";
            return kExitNoConnection;
        case ConnectStatus::BadKey: err << "Bad Password\n"; return kExitBadKey;
        case ConnectStatus::UserRefused:
            err << "quilo-console: quilo refused this user (only root, quilo's own user and members of the group "
                   "QUILO_ConsoleGroup names may use the console)\n";
            return kExitNoConnection;
        case ConnectStatus::VersionMismatch:
            err << "Console version does not match service's\n";
            return kExitVersionMismatch;
        case ConnectStatus::LinkError:
        case ConnectStatus::Ok: break;
    }
    err << "quilo-console: the link to quilo failed during the connection\n";
    return kExitLinkLost;
}

}  // namespace

// No connection is made here, so options.port and waitMs keep their defaults; only the key, the
// command and the arguments are filled in.
int RunLinkedCommand(ConsoleClient& client, const std::string& key, const std::vector<std::string>& command,
                     std::ostream& out, std::ostream& err) {
    if (command.empty()) return kExitUsage;
    Options options;
    options.key = key;
    options.command = command[0];
    options.arguments.assign(command.begin() + 1, command.end());
    // follow would take the events the web console lives on.
    auto handler = Commands().find(options.command);
    // follow and unknown names get the same refusal, and the usage text is not printed for either.
    if (options.command == "follow" || handler == Commands().end()) {
        err << "quilo-console: " << options.command
            << " cannot run while the web console holds the link; use its page\n";
        return kExitUsage;
    }
    Session session{client, options, out, err};
    int code = handler->second(session);
    if (code == kExitUsage) err << kUsage;
    return code;
}

void RegisterExternalCommand(const std::string& name, ExternalCommand command) {
    // Registering a name again replaces the earlier command.
    ExternalCommands()[name] = std::move(command);
}

int RunConsoleCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    auto options = ParseOptions(args, err);
    if (options && options->help) {
        out << kUsage;
        return kExitOk;
    }
    if (!options) {
        err << kUsage;
        return kExitUsage;
    }
    // External commands receive port 0 when no --port was given, and they open their own link.
    if (auto external = ExternalCommands().find(options->command); external != ExternalCommands().end())
        return external->second(options->port.value_or(0), options->key, options->arguments, out, err);
    auto command = Commands().find(options->command);
    if (command == Commands().end()) {
        err << "quilo-console: unknown command " << options->command << "\n" << kUsage;
        return kExitUsage;
    }
    // The port is resolved only for built-in commands, after the command name has been checked.
    const uint16_t port = options->port.value_or(ResolveConsolePort());
    ConsoleClient client;
    ConnectStatus status = client.Connect(port, options->key, options->waitMs);
    // Forwarding is tried only for a refused connection; if it yields nothing, ConnectFailure
    // reports Refused as usual.
    if (status == ConnectStatus::Refused)
        if (auto forwarded = TryForward(*options, out, err)) return *forwarded;
    if (status != ConnectStatus::Ok) return ConnectFailure(status, port, err);
    Session session{client, *options, out, err};
    int code = command->second(session);
    if (code == kExitUsage) err << kUsage;
    return code;
}

}  // namespace quilo::console
