#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quilo::console {

// While `quilo-console web` holds the link, command-line commands go through
// its API: POST /api/command with the arguments and the console key. The web
// console's URL is in the run-time directory (console.url).
struct ForwardedResult {
    int code = 0;
    std::string out, err;
};

// The file in the run-time directory that holds the web console's URL while
// it runs.
std::string WebConsoleUrlFilePath();

// The URL the web console announced, when it is a plain-HTTP loopback URL
// ("http://127.0.0.1:PORT/"): its port.
std::optional<uint16_t> WebConsolePort(const std::string& urlFilePath);

// Runs the command through the web console on that loopback port; none when
// it could not be reached or answered garbage.
std::optional<ForwardedResult> ForwardCommand(uint16_t webPort, const std::string& key,
                                              const std::vector<std::string>& command);

// The JSON of a forwarded command and of its answer.
std::string EncodeForwardRequest(const std::string& key, const std::vector<std::string>& command);
std::optional<ForwardedResult> DecodeForwardReply(const std::string& json);

}  // namespace quilo::console
