// Arbitrary bytes as an NCQ datagram and as a loaded driver database: the
// query is read within the datagram, the answer is well formed, and the
// record walk stays inside the database.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "binl/driver_database.h"
#include "binl/driver_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    const auto query = quilo::binl::DecodeNetCardQuery(bytes);
    if (query.sourcePath.size() > quilo::binl::kMaxDatagram) std::abort();
    const auto answer = quilo::binl::BuildPositiveNcr(query.vendor, query.device, query.sourcePath.substr(0, 99),
                                                      query.sourcePath.substr(0, 50));
    uint32_t total = 0;
    std::memcpy(&total, answer.data() + 4, 4);
    if (total != answer.size()) std::abort();
    if (quilo::binl::ShownText(query.sourcePath, 260).find_first_of("\r\n") != std::string::npos) std::abort();

    // The bytes as a database: behind a valid header, and as they are.
    quilo::binl::DatabaseHeader header;
    header.recordCount = size;
    std::string database = quilo::binl::ComposeHeader(header) + std::string(reinterpret_cast<const char*>(data), size);
    for (const std::string& image : {database, std::string(reinterpret_cast<const char*>(data), size)}) {
        size_t walked = 0;
        quilo::binl::WalkRecords(
            {reinterpret_cast<const uint8_t*>(image.data()), image.size()},
            [&](const quilo::binl::DriverRecord& record) {
                walked += 12 + record.service.size() + record.driver.size();
                if (walked > image.size()) std::abort();
                return true;
            });
        quilo::binl::FindDriverRecord({reinterpret_cast<const uint8_t*>(image.data()), image.size()}, query.vendor,
                                      query.device);
    }
    return 0;
}
