#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quilo::binl {

// How a directory entry of a class directory (WIA_RIS, WIA_WDS, NWA_PXE) is
// taken by every scan of the heads.
enum class HeadName {
    kHead,     // a head
    kSkipped,  // ".", "..", or switched off by the user ("off_" in any case)
    kInvalid   // holds a blank, a "?" or a byte outside printable ASCII
};
HeadName ClassifyHeadName(std::string_view name);

inline constexpr size_t kMaxRisAssets = 50;
// A driver database begins with a header of this size; a shorter file
// cannot be one.
inline constexpr size_t kDatabaseHeaderSize = 520;

// One active WIA_RIS head, as the driver-query handler needs it.
struct RisAsset {
    std::string clientPath;  // "\\<computer>\WIA_RIS_SHARE\WIA_RIS\<head>", as clients name it
    std::string rootPath;    // "\WIA_RIS\<head>"
    std::string platform;    // "\AMD64\", "\IA64\" or "\I386\" (first that exists), else empty
    std::vector<uint8_t> database;  // the whole _QUILO_/QuiloBINL.dat
};

struct RisAssetTable {
    std::string root;  // the TFTP root the heads were loaded from
    std::vector<RisAsset> assets;  // at most kMaxRisAssets
};

// WIA_RIS heads (by the name rules) that have a driver database.
int CountActiveRisHeads(const std::string& root);

// Loads the table for `activeHeads` active WIA_RIS heads: none (no message)
// for 0; "BINL Err: ABORT, WIA_RIS have more than 50 active installation
// assets" above 50; "BINL Err: ABORT, Couldn't load %s" or "BINL Err: ABORT,
// Couldn't Read %s" for a database that cannot be loaded, which fails the
// whole load. Heads without a database are skipped.
std::unique_ptr<RisAssetTable> LoadRisAssetTable(const std::string& root, int activeHeads,
                                                 const std::string& computerName);

// The table and the gate that lets driver queries in. The table is published
// before the gate opens and taken away only after it closed; a query worker
// holds the table it got for as long as it runs.
void PublishRisAssets(std::shared_ptr<const RisAssetTable> table);
std::shared_ptr<const RisAssetTable> RisAssets();
void SetDriverQueryGate(bool open);
bool DriverQueryGateOpen();

}  // namespace quilo::binl
