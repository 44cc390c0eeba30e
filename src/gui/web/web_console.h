#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quilo::web {

// quilo-console [--port N] [--key KEY] web [--listen ADDR:PORT] [--auth-file FILE]
//   [--tls-cert FILE --tls-key FILE] [--server-name NAME]
// linkPort 0: the port the running service announces. Runs until SIGINT or
// SIGTERM; returns the program's exit code.
int RunWebConsole(uint16_t linkPort, const std::string& linkKey, const std::vector<std::string>& args,
                  std::ostream& out, std::ostream& err);

}  // namespace quilo::web
