#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/curve.hpp"
#include "quillmere/simplification.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::bits_of;
using quillmere::test::message_of;

namespace {

using Timestamps = std::vector<std::int64_t>;
using Values = std::vector<double>;

// The error of a mask measured the long way: the kept points gathered, each
// dropped point against the kept segment around it found by search.
double error_by_segments(const Timestamps& ts, const Values& vs, const KeepMask& keep) {
    Timestamps kept_ts;
    Values kept_vs;
    for (std::size_t i = 0; i < ts.size(); ++i) {
        if (keep[i]) {
            kept_ts.push_back(ts[i]);
            kept_vs.push_back(vs[i]);
        }
    }
    double m = 0.0;
    for (std::size_t i = 0; i < ts.size(); ++i) {
        if (keep[i]) continue;
        std::size_t j = 0;
        while (kept_ts[j + 1] <= ts[i]) ++j;
        const double e = std::fabs(vs[i] - line_value(kept_ts, kept_vs, j, ts[i]));
        if (e > m) m = e;
    }
    return m;
}

struct ErrorCase {
    const char* name;
    Timestamps timestamps;
    Values values;
    KeepMask keep;
    double error;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SimplificationError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SimplificationError, IsTheLargestDistanceFromTheKeptSegment) {
    const ErrorCase& c = GetParam();
    const double m = simplification_error(c.timestamps, c.values, c.keep);
    EXPECT_EQ(bits_of(m), bits_of(c.error));
    if (std::count(c.keep.begin(), c.keep.end(), 1) >= 2) {
        EXPECT_EQ(bits_of(m), bits_of(error_by_segments(c.timestamps, c.values, c.keep)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Masks, SimplificationError,
    ::testing::Values(
        ErrorCase{"every_point_kept", {0, 1, 2}, {0.0, 5.0, 0.0}, {1, 1, 1}, 0.0},
        ErrorCase{"single_point", {7}, {3.0}, {1}, 0.0},
        ErrorCase{"peak_dropped", {0, 1000, 2000}, {0.0, 5.0, 0.0}, {1, 0, 1}, 5.0},
        ErrorCase{
            "on_the_line", {0, 1000, 2000, 3000, 4000}, {0, 1, 2, 1, 0}, {1, 0, 1, 0, 1}, 0.0},
        // Two runs of dropped points, each against its own segment: the
        // second run's worst point decides.
        ErrorCase{"two_runs",
                  {0, 10, 20, 30, 40, 50, 60},
                  {0.0, 1.0, 0.0, 0.0, -3.0, 2.0, 0.0},
                  {1, 0, 1, 0, 0, 0, 1},
                  3.0},
        // Uneven spacing: the point at 1/3 of a segment from 0 to 3.
        ErrorCase{"uneven_spacing", {0, 1, 3}, {0.0, 0.0, 3.0}, {1, 0, 1}, 1.0},
        // Kept timestamps 2^64 - 1 ns apart: the fraction comes from the
        // unsigned difference, never an overflowing signed one.
        ErrorCase{
            "widest_segment",
            {std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::max()},
            {0.0, 4.0, 2.0},
            {1, 0, 1},
            3.0}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A mask without a kept point on both sides of a dropped one, or one of the
// wrong length, has no segment to measure against: refused rather than read
// out of bounds.
TEST(SimplificationError, RefusesAMaskWithoutSegments) {
    const Timestamps ts = {0, 1, 2};
    const Values vs = {0.0, 1.0, 0.0};
    for (const KeepMask& keep : {KeepMask{0, 1, 1}, KeepMask{1, 1, 0}}) {
        EXPECT_EQ(message_of<std::logic_error>([&] { simplification_error(ts, vs, keep); }),
                  "quillmere: a simplifier dropped the first or last point");
    }
    EXPECT_EQ(message_of<std::logic_error>([&] { simplification_error(ts, vs, KeepMask{1, 0}); }),
              "quillmere: simplification_error needs one value and flag per point");
}

struct ToleranceCase {
    const char* name;
    double m;
    double epsilon;
    double value_scale;
    double tolerance;
};

void PrintTo(const ToleranceCase& c, std::ostream* os) { *os << c.name; }

class ToleranceForCount : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(ToleranceForCount, PrefersTheErrorThenEpsilonThenTheFallback) {
    const ToleranceCase& c = GetParam();
    EXPECT_EQ(bits_of(tolerance_for_count(c.m, c.epsilon, c.value_scale)), bits_of(c.tolerance));
}

const double NaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Choices, ToleranceForCount,
    ::testing::Values(ToleranceCase{"error_wins", 0.5, 0.01, 2.0, 0.5},
                      ToleranceCase{"epsilon_when_no_error", 0.0, 0.01, 2.0, 0.01},
                      ToleranceCase{"fallback_is_a_millionth", 0.0, 0.0, 2.0, 2e-6},
                      ToleranceCase{"negative_epsilon_falls_back", 0.0, -1.0, 2.0, 2e-6},
                      ToleranceCase{"nan_epsilon_falls_back", 0.0, NaN, 2.0, 2e-6}),
    [](const ::testing::TestParamInfo<ToleranceCase>& info) {
        return std::string(info.param.name);
    });

// The streams were written with a division: 5 / 1e6 and 5 * 1e-6 differ in
// the last bit.
TEST(ToleranceForCount, FallbackIsADivisionByAMillion) {
    ASSERT_NE(bits_of(5.0 / 1e6), bits_of(5.0 * 1e-6));
    EXPECT_EQ(bits_of(fallback_tolerance(5.0)), bits_of(5.0 / 1e6));
}

// Each mode's step hands back the tolerance the pipeline quantises with.
TEST(Simplify, EachModeChoosesItsTolerance) {
    const Timestamps ts = {0, 1000, 2000, 3000, 4000};
    const Values vs = {0.0, 1.0, 2.0, 1.0, 0.0};
    const double value_scale = 2.0;
    // RDP: epsilon as passed, even when it is not positive.
    EXPECT_EQ(simplify(ts, vs, SimplifyMode::RDP, -0.5, 0, value_scale, value_range(vs)).tolerance,
              -0.5);
    // VW keeping everything: no error, epsilon 0, so the fallback.
    EXPECT_EQ(simplify(ts, vs, SimplifyMode::VW, 0.0, 10, value_scale, value_range(vs)).tolerance,
              2e-6);
    // VW down to two points drops the peak: its distance of 2.
    const Simplification two =
        simplify(ts, vs, SimplifyMode::VW, 0.0, 2, value_scale, value_range(vs));
    EXPECT_EQ(two.keep, (KeepMask{1, 0, 0, 0, 1}));
    EXPECT_EQ(two.tolerance, 2.0);
    // RDPN keeping everything falls back to epsilon when it is positive.
    EXPECT_EQ(
        simplify(ts, vs, SimplifyMode::RDPN, 0.01, 10, value_scale, value_range(vs)).tolerance,
        0.01);
    // Bounded chooses the values too: indices and codes instead of a mask,
    // and epsilon as the error it promises.
    const Simplification bounded =
        simplify(ts, vs, SimplifyMode::BOUNDED, 0.25, 0, value_scale, value_range(vs));
    EXPECT_TRUE(bounded.keep.empty());
    ASSERT_TRUE(bounded.quantised.has_value());
    EXPECT_EQ(bounded.kept.size(), bounded.quantised->codes.size());
    EXPECT_EQ(bounded.promised_error, 0.25);
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  simplify(ts, vs, static_cast<SimplifyMode>(test::unknown_mode_code()), 0.0, 0,
                           value_scale, value_range(vs));
              }),
              "quillmere: unknown simplify mode");
}

// A mode arriving as a number names a step only for the enumeration's own
// values; 256 and up must not wrap around to a byte that has one. The
// table's modes run 0, 1, 2, ... without gaps, as the package indexes them.
TEST(Simplify, KnowsExactlyTheModesWithASimplifier) {
    const std::int64_t unknown = test::unknown_mode_code();
    std::int64_t expected = 0;
    for (const Simplifier& entry : simplifiers()) {
        const auto code = static_cast<std::int64_t>(entry.mode);
        EXPECT_EQ(code, expected++) << entry.name;
        EXPECT_TRUE(is_simplify_mode(code)) << entry.name;
        EXPECT_EQ(&simplifier_of(entry.mode), &entry);
        EXPECT_FALSE(is_simplify_mode(code + 256)) << entry.name;
        for (const Simplifier& other : simplifiers()) {
            EXPECT_TRUE(&other == &entry || std::string(other.name) != entry.name) << entry.name;
        }
    }
    for (const std::int64_t code : {std::int64_t{-1}, unknown, std::int64_t{255}}) {
        EXPECT_FALSE(is_simplify_mode(code)) << code;
        EXPECT_EQ(find_simplifier(code), nullptr) << code;
    }
}

}  // namespace
