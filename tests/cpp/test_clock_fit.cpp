#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/clock_fit.hpp"
#include "quillmere/stream_format.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::message_of;

namespace {

using Values = std::vector<std::uint64_t>;

constexpr std::uint64_t U64_MAX = ~std::uint64_t{0};
constexpr std::uint64_t TWO_TO_63 = std::uint64_t{1} << 63;
__extension__ typedef unsigned __int128 Wide;

// round(I * P / Q), halves up, modulo 2^64, in 128-bit arithmetic: I * P +
// Q / 2 fits there for every usable clock, since (Q - 1) * P < 2^63.
std::uint64_t reference_tick(std::uint64_t index, std::uint64_t p, std::uint64_t q) {
    const Wide whole = static_cast<Wide>(index / q) * p;
    const Wide rest = (static_cast<Wide>(index % q) * p + q / 2) / q;
    return static_cast<std::uint64_t>(whole + rest);
}

struct Step {
    std::uint64_t num;
    std::uint64_t den;
};

const std::vector<Step> STEPS = {
    {25'000'000, 9},         // 360 Hz
    {3'600'000'000'000, 1},  // hourly
    {(std::uint64_t{1} << 62) - 1, 2},
    {7, 65536},  // a step below a nanosecond
    {65537, 65536},
    {(std::uint64_t{1} << 32) + 1, (std::uint64_t{1} << 31) - 1},
    {1, std::uint64_t{1} << 62},
};

TEST(ClockTick, IsRoundIPOverQHalvesUpModulo2To64) {
    std::mt19937_64 rng(9);
    for (const Step& s : STEPS) {
        Values indices = {0, 1, s.den - 1, s.den, s.den + 1, U64_MAX, U64_MAX - 1, TWO_TO_63};
        for (int i = 0; i < 2000; ++i) indices.push_back(rng() >> (rng() % 64));
        for (const std::uint64_t index : indices) {
            ASSERT_EQ(clock_tick(index, s.num, s.den), reference_tick(index, s.num, s.den))
                << index << " on " << s.num << "/" << s.den;
        }
    }
    EXPECT_EQ(clock_tick(9, 25'000'000, 9), 25'000'000u);
    EXPECT_EQ(clock_tick(1, 25'000'000, 9), 2'777'778u);  // 2,777,777.8 rounds up
    EXPECT_EQ(clock_tick(1, 3, 2), 2u);                   // 1.5: halves go up
}

TEST(ClockTick, UsableStepsKeepTheRemainderTermInside63Bits) {
    struct Case {
        std::uint64_t num, den;
        bool usable;
    };
    const Case cases[] = {
        {1, 1, true},
        {0, 1, false},
        {1, 0, false},
        {U64_MAX, 1, true},        // Q = 1: no remainder term at all
        {TWO_TO_63 - 2, 2, true},  // (2 - 1) * P + 1 = 2^63 - 1
        {TWO_TO_63 - 1, 2, false},
        {1, 6'148'914'691'236'517'205, true},   // (Q - 1) * 1.5 = 2^63 - 2
        {1, 6'148'914'691'236'517'206, false},  // Q - 1 + Q / 2 = 2^63
        {U64_MAX, 3, false},                    // (Q - 1) * P overflows 64 bits
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_usable_clock(c.num, c.den), c.usable) << c.num << "/" << c.den;
        if (!c.usable) {
            EXPECT_THROW(clock_tick(0, c.num, c.den), std::invalid_argument);
            EXPECT_THROW(fit_clock(Values{1}, c.num, c.den), std::invalid_argument);
            EXPECT_THROW(clock_deltas(Values{1}, Values{0}, c.num, c.den), std::invalid_argument);
        }
    }
}

// The deltas of the clock's ticks at these indices, after the first.
Values tick_deltas(const Values& indices, std::uint64_t p, std::uint64_t q) {
    Values deltas;
    for (std::size_t i = 1; i < indices.size(); ++i) {
        deltas.push_back(clock_tick(indices[i], p, q) - clock_tick(indices[i - 1], p, q));
    }
    return deltas;
}

TEST(FitClock, TicksOfTheClockLeaveIndexGapsAndZeroResiduals) {
    const Values indices = {0, 1, 2, 9, 10, 11, 1000, 1001, 1'000'000};
    const ClockFit fit = fit_clock(tick_deltas(indices, 25'000'000, 9), 25'000'000, 9);
    EXPECT_EQ(fit.index_gaps, (Values{1, 1, 7, 1, 1, 989, 1, 998'999}));
    EXPECT_EQ(fit.residuals, Values(8, 0));
    EXPECT_EQ(fit.residual_changes, 0u);
}

TEST(FitClock, CountsEachChangeOfTheResidual) {
    // 1 kHz with the third point 1 ns late: the residual goes 0, 0, 1, 0, 0.
    const Values deltas = {1'000'000, 1'000'000, 1'000'001, 999'999, 1'000'000};
    const ClockFit fit = fit_clock(deltas, 1'000'000, 1);
    EXPECT_EQ(fit.index_gaps, Values(5, 1));
    EXPECT_EQ(fit.residuals, (Values{0, 0, zigzag(1), 0, 0}));
    EXPECT_EQ(fit.residual_changes, 2u);
}

TEST(FitClock, EveryResidualIsAgainstTheTickOfItsIndex) {
    // Whatever index the fit picks, its residual must be measured against
    // that index's exact tick. Fits carry the index from point to point, so
    // the deltas mix small steps forward (the carried path), steps on
    // either side of the longest one carried, steps back, and elapsed time
    // wrapping past 2^64, on clocks with and without a carried path.
    std::mt19937_64 rng(11);
    const std::vector<Step> steps = {
        {25'000'000, 9}, {1'000, 3}, {3, 4'096}, {7, 4'097}, {3'600'000'000'000, 1}};
    for (const Step& s : steps) {
        Values deltas;
        const auto ticks = [&](std::uint64_t n) {
            return clock_tick(n, s.num, s.den) + (rng() % 7) - 3;  // a few ns early or late
        };
        for (int i = 0; i < 3000; ++i) {
            const std::uint64_t pick = rng() % 100;
            const std::uint64_t gap = pick < 80   ? rng() % 40
                                      : pick < 90 ? 4'094 + rng() % 4
                                      : pick < 97 ? rng() % 1'000'000
                                                  : U64_MAX - rng() % 1'000'000;  // back
            deltas.push_back(ticks(gap));
        }
        // Up to just below 2^64, where a fine clock's index stops at the
        // last one, then past it: the index starts again from the bottom.
        std::uint64_t so_far = 0;
        for (const std::uint64_t d : deltas) so_far += d;
        deltas.push_back(U64_MAX - 5 - so_far);
        deltas.push_back(10);
        const ClockFit fit = fit_clock(deltas, s.num, s.den);
        ASSERT_EQ(fit.index_gaps.size(), deltas.size());
        std::uint64_t elapsed = 0;
        std::uint64_t index = 0;
        for (std::size_t i = 0; i < deltas.size(); ++i) {
            elapsed += deltas[i];
            index += fit.index_gaps[i];
            ASSERT_EQ(
                fit.residuals[i],
                zigzag(static_cast<std::int64_t>(elapsed - reference_tick(index, s.num, s.den))))
                << "point " << i << " on " << s.num << "/" << s.den;
        }
        EXPECT_EQ(clock_deltas(fit.index_gaps, fit.residuals, s.num, s.den), deltas);
    }
}

TEST(ClockDeltas, RestoresAnyDeltasFromAnyUsableClock) {
    // Nothing about the deltas needs to suit the clock: wrapped deltas, a
    // sum beyond 2^64, and steps that tell nothing of the clock.
    std::mt19937_64 rng(3);
    Values deltas = {0, 1, U64_MAX, TWO_TO_63, TWO_TO_63 + 1, 5};
    for (int i = 0; i < 500; ++i) deltas.push_back(rng() >> (rng() % 64));
    for (const Step& s : STEPS) {
        const ClockFit fit = fit_clock(deltas, s.num, s.den);
        ASSERT_EQ(fit.index_gaps.size(), deltas.size());
        EXPECT_EQ(clock_deltas(fit.index_gaps, fit.residuals, s.num, s.den), deltas)
            << s.num << "/" << s.den;
    }
    EXPECT_TRUE(clock_deltas({}, {}, 1, 1).empty());
    EXPECT_THROW(clock_deltas(Values{1, 2}, Values{0}, 1, 1), std::invalid_argument);
}

}  // namespace
