#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/curve.hpp"
#include "quillmere/interpolation.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::bits_of;
using quillmere::test::message_of;

namespace {

using Timestamps = std::vector<std::int64_t>;
using Values = std::vector<double>;

struct CurveCase {
    const char* name;
    Timestamps timestamps;
    Values values;
    Timestamps kept_timestamps;
    Values kept_values;
    double error;
};

void PrintTo(const CurveCase& c, std::ostream* os) { *os << c.name; }

class CurveError : public ::testing::TestWithParam<CurveCase> {};

// The curve's error is what interpolate_at reports at every input point,
// bit for bit: the statistics describe what a reader evaluates.
TEST_P(CurveError, MatchesInterpolationAtEveryPoint) {
    const CurveCase& c = GetParam();
    const double error = curve_error(c.timestamps, c.values, c.kept_timestamps, c.kept_values);
    EXPECT_EQ(bits_of(error), bits_of(c.error));
    double by_interpolation = 0.0;
    for (std::size_t i = 0; i < c.timestamps.size(); ++i) {
        const double e = std::fabs(
            c.values[i] - interpolate_at(c.kept_timestamps, c.kept_values, c.timestamps[i]));
        if (e > by_interpolation) by_interpolation = e;
    }
    EXPECT_EQ(bits_of(error), bits_of(by_interpolation));
}

INSTANTIATE_TEST_SUITE_P(
    Curves, CurveError,
    ::testing::Values(CurveCase{"exact", {0, 5, 10}, {0.0, 1.0, 2.0}, {0, 10}, {0.0, 2.0}, 0.0},
                      CurveCase{"interior", {0, 5, 10}, {0.0, 3.0, 2.0}, {0, 10}, {0.0, 2.0}, 2.0},
                      // Kept values off the inputs: the error at kept points counts too.
                      CurveCase{"at_kept_points", {0, 10}, {0.0, 2.0}, {0, 10}, {0.25, 2.0}, 0.25},
                      // Inputs outside the kept range see the curve held flat.
                      CurveCase{"flat_beyond_the_ends",
                                {-5, 0, 10, 20},
                                {4.0, 0.0, 2.0, -1.0},
                                {0, 10},
                                {0.0, 2.0},
                                4.0},
                      CurveCase{"one_kept_point", {0, 1, 2}, {1.0, 1.5, 3.0}, {1}, {1.5}, 1.5},
                      // Queries between several kept segments move one cursor forward.
                      CurveCase{"several_segments",
                                {0, 1, 2, 3, 4, 5, 6},
                                {0.0, 0.5, 1.0, 0.0, -1.0, -0.5, 0.0},
                                {0, 2, 4, 6},
                                {0.0, 1.0, -1.0, 0.0},
                                0.0},
                      CurveCase{"widest_segment",
                                {std::numeric_limits<std::int64_t>::min(), 0,
                                 std::numeric_limits<std::int64_t>::max()},
                                {0.0, 4.0, 2.0},
                                {std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()},
                                {0.0, 2.0},
                                3.0}),
    [](const ::testing::TestParamInfo<CurveCase>& info) { return std::string(info.param.name); });

// Kept points handed over one at a time give curve_error's answer, bit for
// bit, wherever they lie: both ends kept or not, one kept point alone,
// neighbours, and the largest error before, between or after them.
TEST(CurveError, KeptPointsOneAtATimeGiveTheSameError) {
    const auto s = quillmere::test::random_series(40, 77, 0, 1700000000000000000);
    const std::vector<std::vector<std::size_t>> kept_sets = {
        {0, 39}, {0, 1, 2, 39}, {0, 13, 27, 39}, {5}, {0}, {39}, {3, 4, 30}, {10, 20},
    };
    for (const std::vector<std::size_t>& kept : kept_sets) {
        for (const double offset : {0.0, 0.37, -25.0}) {
            Timestamps kept_timestamps;
            Values kept_values;
            for (const std::size_t i : kept) {
                kept_timestamps.push_back(s.timestamps[i]);
                // Growing along the kept points, so that the last one's own
                // error can be the largest.
                kept_values.push_back(s.values[i] +
                                      offset * static_cast<double>(kept_values.size() + 1));
            }
            KeptPointsCurveError one_at_a_time(
                s.timestamps, s.values,
                [&](std::size_t first, std::size_t end, std::int64_t t0, std::int64_t t1, double v0,
                    double v1, double /*known*/) {
                    return line_error(s.timestamps, s.values, first, end, t0, t1, v0, v1);
                });
            for (std::size_t j = 0; j < kept.size(); ++j)
                one_at_a_time.add(kept[j], kept_values[j]);
            EXPECT_EQ(bits_of(one_at_a_time.finish()),
                      bits_of(curve_error(s.timestamps, s.values, kept_timestamps, kept_values)))
                << "first kept " << kept.front() << ", " << kept.size() << " kept, offset "
                << offset;
        }
    }
}

TEST(CurveError, RefusesWhatHasNoCurve) {
    const Timestamps ts = {0, 1};
    const Values vs = {0.0, 1.0};
    const std::string no_curve =
        "quillmere: a curve needs at least one kept point and one value per kept point";
    EXPECT_EQ(
        message_of<std::invalid_argument>([&] { curve_error(ts, vs, Timestamps{}, Values{}); }),
        no_curve);
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { curve_error(ts, vs, Timestamps{0, 1}, Values{0.0}); }),
              no_curve);
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { curve_error(ts, Values{0.0}, Timestamps{0}, Values{0.0}); }),
              "quillmere: timestamps and values have different lengths");
}

}  // namespace

// line_error_above skips points by a measure without the division: wherever
// the exact error exceeds `known` it must return it to the bit, and
// otherwise stay at or below `known`. Values from tiny to huge magnitudes,
// far from zero or around it, and `known` on either side of the answer.
TEST(LineErrorAbove, ExactAboveKnownAndBoundedBelowIt) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const int exponent : {-1000, -300, -20, 0, 30, 300, 1000}) {
        for (const double offset_factor : {0.0, 0x1p40}) {
            for (int trial = 0; trial < 200; ++trial) {
                const std::size_t n = 16 + rng() % 200;
                const double scale = std::ldexp(1.0, exponent);
                std::vector<std::int64_t> ts(n + 2);
                std::vector<double> vs(n + 2);
                std::int64_t t = 1700000000000000000 + static_cast<std::int64_t>(rng() % 1000);
                for (std::size_t i = 0; i < n + 2; ++i) {
                    t += 1 + static_cast<std::int64_t>(rng() % (trial % 2 == 0 ? 3 : 1000000));
                    ts[i] = t;
                    vs[i] = offset_factor * scale + scale * unit(rng);
                }
                const double v0 = vs[0];
                const double v1 = trial % 4 == 0 ? v0 : vs[n + 1];
                const double exact = line_error(ts, vs, 1, n + 1, ts[0], ts[n + 1], v0, v1);
                for (const double known : {0.0, exact * 0.9, exact, std::nextafter(exact, 1e308)}) {
                    const double got =
                        line_error_above(ts, vs, 1, n + 1, ts[0], ts[n + 1], v0, v1, known);
                    if (exact > known) {
                        ASSERT_EQ(got, exact) << "exponent " << exponent << " trial " << trial;
                    } else {
                        ASSERT_LE(got, known) << "exponent " << exponent << " trial " << trial;
                    }
                }
            }
        }
    }
}
