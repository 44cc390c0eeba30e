// Control-connection bytes as a client may send them, in reads of any size:
// the line reader, the command split and the masking of PASS.
#include <cstddef>
#include <cstdint>

#include "fileserv/ftp_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    quilo::fileserv::FtpLineReader reader;
    std::vector<quilo::fileserv::FtpLineReader::Line> lines;
    size_t at = 0;
    // The first byte picks the read size, so IAC sequences and line ends
    // fall across reads.
    const size_t chunk = size > 0 ? (data[0] % 17) + 1 : 1;
    while (at < size) {
        const size_t n = std::min(chunk, size - at);
        reader.Feed(reinterpret_cast<const char*>(data) + at, n, lines);
        at += n;
    }
    for (const auto& line : lines) {
        if (line.tooLong) continue;
        if (line.text.empty() || line.text.size() >= quilo::fileserv::kFtpCommandBuffer) __builtin_trap();
        if (line.text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) __builtin_trap();
        auto command = quilo::fileserv::SplitFtpCommand(line.text);
        if (command.word.find(' ') != std::string::npos) __builtin_trap();
        auto shown = quilo::fileserv::LoggableCommandLine(line.text);
        if (command.word == "PASS" && shown != "PASS ********") __builtin_trap();
    }
    return 0;
}
