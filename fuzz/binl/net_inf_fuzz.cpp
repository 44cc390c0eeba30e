// Arbitrary bytes as a network driver INF: the reader and the record parser
// keep their bounds and never crash, whatever the encoding or layout.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "binl/driver_database.h"
#include "core/log.h"
#include "platform/inf_file.h"

namespace {

void Check(std::span<const uint8_t> bytes) {
    auto inf = quilo::InfFile::Parse(bytes);
    if (!inf) return;
    for (auto platform : {quilo::binl::RisPlatform::kX86, quilo::binl::RisPlatform::kAmd64}) {
        std::vector<quilo::binl::DriverRecord> records;
        const int result = quilo::binl::ParseNetInf(*inf, "fuzz.inf", 5, 1, platform, records);
        if (result != 0 && result != -5) std::abort();
        if (records.size() > quilo::binl::kMaxInfRecords) std::abort();
        for (const auto& record : records)
            if (!quilo::binl::IsPlainDriverName(record.driver) || record.service.size() >= 100) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check({data, size});
    // The same bytes behind a network INF's head reach the models and
    // install sections.
    static const std::string head =
        "[Version]\nSignature=$Windows NT$\nClass=Net\nClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\n"
        "[Manufacturer]\nM=M,NTx86.5.1,NTamd64\n[M.NTx86.5.1]\nA=I,PCI\\VEN_1&DEV_2\n[I]\nBusType=5\n"
        "CopyFiles=@a.sys\n[I.Services]\nAddService=a\n[M]\n";
    std::string shaped = head + std::string(reinterpret_cast<const char*>(data), size);
    Check({reinterpret_cast<const uint8_t*>(shaped.data()), shaped.size()});
    return 0;
}
