// The floors of a connection's phases: what a client must move, over what
// clock, to keep its descriptor at the limit.
#include "framework/client_rates.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using client_rates::CRateMeter;

TEST(ClientRates, ATrickleIsBelowItsFloorHoweverOftenItComes)
{
    constexpr std::uint32_t kGrace = 1000;
    constexpr std::uint32_t kFloor = 240;
    struct Step {
        std::uint32_t at; // ms of the phase's clock
        std::uint64_t bytes;
    };
    struct Case {
        const char* name;
        std::vector<Step> moves; // bytes moved at each step
        std::uint32_t judged;    // when it is looked at
        bool below;
    };
    auto every = [](std::uint32_t from, std::uint32_t to, std::uint32_t step, std::uint64_t bytes) {
        std::vector<Step> moves;
        for (std::uint32_t at = from; at <= to; at += step)
            moves.push_back({at, bytes});
        return moves;
    };
    const Case cases[] = {
        {"a byte a second", every(0, 20000, 1000, 1), 20500, true},
        {"a kilobyte a second in halves", every(0, 20000, 500, 512), 20300, false},
        {"a kilobyte every three seconds", every(0, 30000, 3000, 1024), 31000, false},
        {"a first page in its grace, nothing since", {{100, 65536}}, 3000, true},
        {"within its grace", {}, kGrace - 100, false},
        {"a moment past its grace", {}, kGrace + 300, false},
        {"a burst once past its grace, nothing since", {{2000, 1 << 20}}, 2000 + client_rates::kWindowMs, true},
        {"fast, then a byte a second for a window", [&] {
             auto moves = every(0, 10000, 100, 1024);
             auto trickle = every(11000, 20000, 1000, 1);
             moves.insert(moves.end(), trickle.begin(), trickle.end());
             return moves;
         }(),
         20500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRateMeter meter;
        std::uint64_t bytes = 7; // moved before the phase: not its
        meter.Start(0, kGrace, bytes);
        for (const Step& step : c.moves) {
            bytes += step.bytes;
            meter.Tick(step.at, bytes);
        }
        EXPECT_EQ(meter.Below(kFloor, c.judged, bytes), c.below);
    }
}

// The clock may be far along and wrap: only differences count.
TEST(ClientRates, TheClockIsReadByDifferences)
{
    CRateMeter meter;
    const std::uint32_t start = UINT32_MAX - 500;
    meter.Start(start, 1000, 0);
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 1; i <= 20; ++i)
        meter.Tick(start + i * 500, bytes += 1024);
    EXPECT_FALSE(meter.Below(240, start + 10250, bytes));
    EXPECT_TRUE(meter.Below(240, start + 10000 + 2 * client_rates::kWindowMs, bytes));
}

} // namespace
