#include "testkit/cabinet_fixture.h"

namespace quilo::test {
namespace {

void U16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void U32(std::vector<uint8_t>& out, uint32_t v) {
    U16(out, static_cast<uint16_t>(v));
    U16(out, static_cast<uint16_t>(v >> 16));
}

}  // namespace

// A cabinet with one folder stored without compression:
//   header (36 bytes): "MSCF", reserved, cabinet size, reserved, offset of
//     the first file record, reserved, version 1.3, 1 folder, files, flags 0,
//     set id, index 0
//   folder (8 bytes): offset of its first data block, blocks, compression 0
//   file records (16 bytes + name): size, offset in folder, folder 0, date,
//     time, attributes, zero-terminated name
//   data blocks: checksum (0: none), stored size, expanded size, bytes

std::vector<uint8_t> StoredCabinet(const std::vector<std::pair<std::string, std::string>>& files,
                                   int64_t declaredSize) {
    std::string folder;
    for (const auto& f : files) folder += f.second;
    size_t records = 0;
    for (const auto& f : files) records += 16 + f.first.size() + 1;
    const uint32_t firstFile = 36 + 8;
    const uint32_t firstData = static_cast<uint32_t>(firstFile + records);
    const uint32_t total = static_cast<uint32_t>(firstData + 8 + folder.size());
    std::vector<uint8_t> cab = {'M', 'S', 'C', 'F'};
    U32(cab, 0);
    U32(cab, total);
    U32(cab, 0);
    U32(cab, firstFile);
    U32(cab, 0);
    cab.push_back(3);
    cab.push_back(1);
    U16(cab, 1);
    U16(cab, static_cast<uint16_t>(files.size()));
    U16(cab, 0);
    U16(cab, 0x1234);
    U16(cab, 0);
    U32(cab, firstData);
    U16(cab, 1);
    U16(cab, 0);
    uint32_t offset = 0;
    for (const auto& f : files) {
        U32(cab, declaredSize >= 0 ? static_cast<uint32_t>(declaredSize) : static_cast<uint32_t>(f.second.size()));
        U32(cab, offset);
        U16(cab, 0);
        U16(cab, 0x5A21);
        U16(cab, 0);
        U16(cab, 0x20);
        cab.insert(cab.end(), f.first.begin(), f.first.end());
        cab.push_back(0);
        offset += static_cast<uint32_t>(f.second.size());
    }
    U32(cab, 0);
    U16(cab, static_cast<uint16_t>(folder.size()));
    U16(cab, static_cast<uint16_t>(folder.size()));
    cab.insert(cab.end(), folder.begin(), folder.end());
    return cab;
}

}  // namespace quilo::test
