/*
 * Lets command-line handling end the program first; otherwise binds the service entries and runs
 * the common startup.
 */
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/service_entries.h"
#include "core/startup.h"

int main(int argc, char** argv) {
    if (int done = quilo::app::HandleCommandLine(std::vector<std::string>(argv, argv + argc)); done >= 0) return done;
    quilo::BindServiceEntries();
    return quilo::QuiloMain(argc, argv);
}
