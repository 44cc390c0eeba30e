#include <csignal>
#include <iostream>

#include "gui/console_cli.h"
#include "gui/dhcp_settings_view.h"
#include "gui/web/web_console.h"

int main(int argc, char** argv) {
    // A console that goes away mid-write is reported as a lost link, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    quilo::console::InstallDhcpSettingsView();
    quilo::console::RegisterExternalCommand("web", quilo::web::RunWebConsole);
    return quilo::console::RunConsoleCli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
