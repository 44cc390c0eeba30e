/*
 * Parses the TFTP_ErrorSimulator setting into a plan of DATA blocks to drop, and decides for each
 * block whether its sending is dropped. The live plan and the text it came from are shared under
 * g_planMutex. PlanOf parses again only when the text differs or a reload is asked, and it empties
 * a refused text in the live settings. Each transfer keeps its own working copy, which
 * FillWorkingCopy fills once from the plan.
 */
#include "tftp/error_simulator.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/settings.h"
#include "regex/regex.h"

namespace quilo::tftp {
namespace {

std::mutex g_planMutex;
SimulatorPlan g_plan;
std::string g_planText;

// Numbers after "|", separated by ","; each at most 10 digits by the pattern.
std::vector<uint64_t> NumbersAfterBar(const std::string& text) {
    std::vector<uint64_t> numbers;
    uint64_t current = 0;
    // Only called after a pattern has matched, so a "|" is present; the final step at i == size
    // stores the last number, and at most 10 digits keep each value far from overflow.
    for (size_t i = text.find('|') + 1; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',') {
            numbers.push_back(current);
            current = 0;
        } else {
            current = current * 10 + static_cast<uint64_t>(text[i] - '0');
        }
    }
    return numbers;
}

bool Fail(std::string& text, SimulatorPlan* plan) {
    if (plan) *plan = SimulatorPlan{};
    text.clear();
    return false;
}

bool ReadRandom(uint32_t* values, size_t count) {
    size_t want = count * sizeof *values;
    auto* bytes = reinterpret_cast<uint8_t*>(values);
    size_t done = 0;
    while (done < want) {
        ssize_t n = ::getrandom(bytes + done, want - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void FillWorkingCopy(uint32_t lastBlock, const SimulatorPlan& plan, SimulatorPlan& working) {
    working = SimulatorPlan{};
    working.kind = plan.kind;
    // Random and even plans use at most 10 blocks, the size of the array.
    const uint32_t n = std::min<uint32_t>(plan.count, 10);
    if (plan.kind == kSimulatorFix) {
        working = plan;
        return;
    }
    if (plan.kind == kSimulatorRandom) {
        uint32_t draws[10];
        if (!ReadRandom(draws, n)) return;
        working.count = n;
        for (uint32_t i = 0; i < n; ++i)
            working.blocks[i] = static_cast<uint32_t>(uint64_t(draws[i]) * lastBlock / 4294967295u) + 1;
        return;
    }
    // Even: block 1, then as many as fit spread over the file.
    working.count = 1;
    working.blocks[0] = 1;
    if (lastBlock < 2 || n < 2) return;
    // Tries n blocks, then fewer, until the gap is above 1: lastBlock 100 with n 3 gives step 49
    // and blocks 1, 50, 99, while lastBlock 3 with n 4 fits only 1 and 3.
    for (uint32_t k = 0; k + 2 <= n; ++k) {
        const uint32_t step = (lastBlock - 1) / (n - 1 - k);
        if (step <= 1) continue;
        working.count = n - k;
        for (uint32_t i = 0; i < working.count; ++i) working.blocks[i] = 1 + i * step;
        return;
    }
}

}  // namespace

bool ParseErrorSimulator(std::string& text, SimulatorPlan* plan) {
    static const Regex fix("^fix\\|\\d{1,10}(,\\d{1,10}){0,9}$");
    static const Regex random("^random\\|\\d{1,2}$");
    static const Regex even("^even\\|\\d{1,2}$");
    SimulatorPlan parsed;
    if (fix.FullMatch(text)) {
        parsed.kind = kSimulatorFix;
        for (uint64_t number : NumbersAfterBar(text)) {
            // The pattern allows 10 digits, so zero and values above the 32-bit range are refused
            // here.
            if (number < 1 || number > 4294967295u) return Fail(text, plan);
            parsed.blocks[parsed.count++] = static_cast<uint32_t>(number);
        }
    } else if (random.FullMatch(text) || even.FullMatch(text)) {
        // The two patterns only match text that starts with "random" or "even", so the first
        // letter tells them apart.
        parsed.kind = text[0] == 'r' ? kSimulatorRandom : kSimulatorEven;
        uint64_t n = NumbersAfterBar(text).front();
        if (n < 1 || n > 10) return Fail(text, plan);
        parsed.count = static_cast<uint32_t>(n);
    } else {
        return Fail(text, plan);
    }
    if (plan) *plan = parsed;
    return true;
}

bool ParseErrorSimulator(char (&text)[200], SimulatorPlan* plan) {
    std::string copy(text, strnlen(text, sizeof text));
    bool ok = ParseErrorSimulator(copy, plan);
    if (!ok) text[0] = '\0';
    return ok;
}

namespace {

std::string PlanText(const SettingsImage& settings) {
    return std::string(settings.TFTP_ErrorSimulator,
                       strnlen(settings.TFTP_ErrorSimulator, sizeof settings.TFTP_ErrorSimulator));
}

// Parses under the plan's lock; false when a text was there but did not parse.
bool LoadPlanLocked(const SettingsImage& settings) {
    g_plan = SimulatorPlan{};
    g_planText = PlanText(settings);
    // Parsed from a copy, because a failed parse empties its argument, and g_planText must keep
    // the refused text for ClearRefusedText.
    std::string text = g_planText;
    return text.empty() || ParseErrorSimulator(text, &g_plan);
}

// A text that does not parse is emptied in the live settings, so that the
// console shows the simulator off; a newer text stored meanwhile is kept.
void ClearRefusedText(const std::string& refused) {
    UpdateSettings([&](SettingsImage& live) {
        if (PlanText(live) == refused) live.TFTP_ErrorSimulator[0] = '\0';
    });
}

SimulatorPlan PlanOf(const SettingsImage& settings, bool reload) {
    std::string refused;
    SimulatorPlan plan;
    {
        std::lock_guard lock(g_planMutex);
        if (reload || g_planText != PlanText(settings)) {
            if (!LoadPlanLocked(settings)) refused = g_planText;
        }
        plan = g_plan;
    }
    // The settings are changed only after g_planMutex has been released.
    if (!refused.empty()) ClearRefusedText(refused);
    return plan;
}

}  // namespace

void LoadErrorSimulatorPlan() { PlanOf(*CurrentSettings(), true); }

SimulatorPlan CurrentErrorSimulatorPlan(const SettingsImage& settings) { return PlanOf(settings, false); }

SimulatorPlan CurrentErrorSimulatorPlan() { return CurrentErrorSimulatorPlan(*CurrentSettings()); }

bool SimulatorDrops(uint32_t block, uint32_t lastBlock, const SimulatorPlan& plan, SimulatorPlan& working) {
    if (!plan.on()) return false;
    // An untouched working copy is filled once; afterwards its kind is no longer off, so it is
    // kept even when a failed random draw left it empty.
    if (working.count == 0 && working.kind == kSimulatorOff) FillWorkingCopy(lastBlock, plan, working);
    const uint32_t count = std::min<uint32_t>(working.count, 10);
    return std::find(working.blocks.begin(), working.blocks.begin() + count, block) != working.blocks.begin() + count;
}

}  // namespace quilo::tftp
