#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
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
