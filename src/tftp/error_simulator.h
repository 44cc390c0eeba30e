#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "core/settings.h"

namespace quilo::tftp {

enum SimulatorKind : uint8_t { kSimulatorOff = 0, kSimulatorFix = 1, kSimulatorRandom = 2, kSimulatorEven = 3 };

// Which DATA packets the simulator drops: the plan from TFTP_ErrorSimulator,
// and each sending transfer's working copy of it (empty at its start).
struct SimulatorPlan {
    uint8_t kind = kSimulatorOff;
    uint32_t count = 0;
    std::array<uint32_t, 10> blocks{};
    bool on() const { return kind != kSimulatorOff; }
};

// Validates the text ("fix|3,5", "random|4", "even|3") and, with a plan,
// fills it. On failure the plan is cleared, the text emptied and the result
// is false.
bool ParseErrorSimulator(std::string& text, SimulatorPlan* plan);
// The same for the fixed text field of the settings.
bool ParseErrorSimulator(char (&text)[200], SimulatorPlan* plan);

// Parses TFTP_ErrorSimulator of the live settings into the plan (hooked to
// the settings load).
void LoadErrorSimulatorPlan();
// The plan of a settings snapshot, parsed again when its text differs from
// the one last parsed (the console may store a new image while serving).
SimulatorPlan CurrentErrorSimulatorPlan(const SettingsImage& settings);
SimulatorPlan CurrentErrorSimulatorPlan();

// Whether the first sending of a block is dropped; fills the working copy
// from the plan the first time it is asked.
bool SimulatorDrops(uint32_t block, uint32_t lastBlock, const SimulatorPlan& plan, SimulatorPlan& working);

}  // namespace quilo::tftp
