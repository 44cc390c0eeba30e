// Arbitrary event frames from a service: the console's formatter, the typed
// records and the web console's model must stay within every record, whatever
// its length or content, and the model's JSON must dump whatever bytes the
// texts hold.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "gui/console_events.h"
#include "gui/console_records.h"
#include "gui/web/web_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t kTypes[] = {1, 2, 3, 100, 101, 102, 103, 104, 105, 106, 107, 108,
                                      109, 110, 111, 112, 113, 114, 115, 116, 117, 999};
    quilo::ConsoleFrame frame;
    frame.type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    // An exact-size copy, so that any read past the record is caught.
    frame.payload.assign(data + 1, data + size);
    frame.payload.shrink_to_fit();
    // Whatever the record holds, no control byte reaches the terminal.
    for (const auto& line : quilo::console::FormatConsoleEvent(frame))
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    quilo::web::WebModel model;  // fresh: the state dumped stays the size of one record
    model.Apply(quilo::console::DecodeConsoleRecord(frame), frame.type);
    (void)quilo::web::DumpJson(model.State()).size();
    return 0;
}
