#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "binl/boot_components.h"
#include "binl/ris_assets.h"
#include "binl/scratch_directory.h"

namespace quilo::binl {

// What one preparation cycle works from, read once when it starts.
struct CycleSettings {
    std::string root;            // the TFTP root
    uint32_t services = 0;       // QUILO_Services
    std::string bootFileText;    // the DHCP Boot File setting as stored
    int bootManagerMode = 1;     // DHCP_BINL_BM_Mode
    std::string computerName;    // empty when it could not be read
    std::string temporaryBase;   // from TEMP/TMP/TMPDIR, ending in "/"; empty when unset
    std::span<const uint8_t> components;  // the boot components archive
    std::span<const uint8_t> componentsManifest;  // and its manifest
};

// The preparation and maintenance cycle of the BINL service: checks its
// preconditions, builds and repairs the boot-manager tree under the TFTP
// root, keeps the Windows boot managers in order, writes the boot programs,
// loads the RIS asset table and marks which boot files exist for DHCP. What
// it holds (boot programs, the asset table) stays held until Release.
class PreparationCycle {
public:
    // `running` is asked between the steps; once it says false the cycle
    // stops as after an abort.
    PreparationCycle(CycleSettings settings, std::function<bool()> running);
    ~PreparationCycle();
    PreparationCycle(const PreparationCycle&) = delete;
    PreparationCycle& operator=(const PreparationCycle&) = delete;

    // Runs the cycle to its end (true) or to an abort (false).
    bool Run();
    // What the service does when it stops after a completed cycle: closes the
    // driver-query gate, lets running queries finish (waitMs), frees the
    // asset table and closes the held files.
    void Release(int waitMs);

    size_t HeldFileCount() const { return held_.Count(); }

private:
    bool CheckPreconditions();
    bool MakeTree();
    bool Prepare();
    void MarkBootFiles();
    void AbortAfterStamp();

    CycleSettings settings_;
    std::function<bool()> running_;
    ScratchDirectory scratch_;
    HeldFiles held_;
    bool stampWritten_ = false;  // step 11 has run: an abort must not leave a stamp behind
};

// Steps 10 and 12 (head scan, menus) belong to later work; until then there
// is no head and no menu to make, and so no share for step 15 to probe.
struct HeadScanResult {
    int activeHeads = 0;
    bool share = false;
    bool changed = false;
};

}  // namespace quilo::binl
