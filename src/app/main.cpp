#include "app/service_entries.h"
#include "core/startup.h"

int main(int argc, char** argv) {
    quilo::BindServiceEntries();
    return quilo::QuiloMain(argc, argv);
}
