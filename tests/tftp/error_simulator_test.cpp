/*
 * Checks that ParseErrorSimulator accepts the "fix|", "random|" and "even|" forms only within
 * their ranges. It expects a rejected text to be cleared and the plan left at kind 0 with count 0.
 * It also runs SimulatorDrops over every block of a transfer to see which blocks each plan
 * discards.
 */
#include <gtest/gtest.h>

#include <set>

#include "tftp/error_simulator.h"

namespace quilo::tftp {
namespace {

TEST(ErrorSimulator, ParsesTheThreeFormsAndClearsBadText) {
    struct Case {
        const char* text;
        bool ok;
        uint8_t kind;
        uint32_t count;
    };
    // The table sets the accepted ranges. "fix" takes values from 1 up to 4294967295 and at most
    // ten of them, with the count being how many. "random" takes 1 to 10. Case and trailing spaces
    // must match exactly.
    const Case cases[] = {
        {"fix|3,5", true, kSimulatorFix, 2},
        {"fix|4294967295", true, kSimulatorFix, 1},
        {"fix|1,2,3,4,5,6,7,8,9,10", true, kSimulatorFix, 10},
        {"random|10", true, kSimulatorRandom, 10},
        {"even|1", true, kSimulatorEven, 1},
        {"fix|0", false, 0, 0},
        {"fix|4294967296", false, 0, 0},
        {"fix|1,2,3,4,5,6,7,8,9,10,11", false, 0, 0},
        {"fix|", false, 0, 0},
        {"random|0", false, 0, 0},
        {"random|11", false, 0, 0},
        {"even|100", false, 0, 0},
        {"Fix|3", false, 0, 0},
        {"fix|3 ", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        SimulatorPlan plan;
        // Presetting a nonzero kind proves that a failed parse resets the plan rather than leaving
        // it as it was.
        plan.kind = kSimulatorRandom;
        EXPECT_EQ(ParseErrorSimulator(text, &plan), c.ok);
        EXPECT_EQ(plan.kind, c.kind);
        EXPECT_EQ(plan.count, c.count);
        EXPECT_EQ(text, c.ok ? c.text : "");
    }
}

// One fresh working plan is threaded through the calls for blocks 1 to lastBlock in order, so any
// state SimulatorDrops keeps between blocks is exercised as in a transfer.
std::set<uint32_t> Drops(const char* text, uint32_t lastBlock) {
    std::string copy = text;
    SimulatorPlan plan;
    EXPECT_TRUE(ParseErrorSimulator(copy, &plan));
    SimulatorPlan working;
    std::set<uint32_t> dropped;
    for (uint32_t block = 1; block <= lastBlock; ++block)
        if (SimulatorDrops(block, lastBlock, plan, working)) dropped.insert(block);
    return dropped;
}

TEST(ErrorSimulator, ChoosesTheBlocksToDrop) {
    // 1000 lies past the last block and so never fires.
    EXPECT_EQ(Drops("fix|3,5,1000", 10), (std::set<uint32_t>{3, 5}));
    // Three drops over 101 blocks land on the first, middle and last, 50 apart.
    EXPECT_EQ(Drops("even|3", 101), (std::set<uint32_t>{1, 51, 101}));
    EXPECT_EQ(Drops("even|1", 101), (std::set<uint32_t>{1}));
    EXPECT_EQ(Drops("even|5", 1), (std::set<uint32_t>{1}));
    // Too many for a short file: fewer blocks, still spread out.
    EXPECT_EQ(Drops("even|10", 5), (std::set<uint32_t>{1, 3, 5}));
    // Random plans differ from run to run, so only a non-empty result within blocks 1 to 7 is
    // checked, twenty times.
    for (int round = 0; round < 20; ++round) {
        auto dropped = Drops("random|4", 7);
        EXPECT_GE(dropped.size(), 1u);
        for (uint32_t block : dropped) EXPECT_TRUE(block >= 1 && block <= 7);
    }
}

}  // namespace
}  // namespace quilo::tftp
