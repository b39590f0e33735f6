/*
 * Tests interpolate_at against a table of named cases and two generated series, comparing results
 * bit for bit. The table covers queries before, at and past the ends, a single point, repeated
 * timestamps and segments as wide as the whole int64 range. A parameterised test runs each row and
 * names it by its name field. The other tests check that every sample of a long series comes back
 * exactly and each midpoint gives the mean, and that empty timestamps or too few values are
 * refused with fixed messages.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/interpolation.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::bits_of;
using quillmere::test::message_of;

namespace {

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// One row of the table: a series, a query time t and the result expected to the bit.
struct InterpolationCase {
    const char* name;
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
    std::int64_t t;
    double expected;
};

// Lets gtest print a failing row by its name instead of its raw bytes.
void PrintTo(const InterpolationCase& c, std::ostream* os) { *os << c.name; }

class InterpolateAt : public ::testing::TestWithParam<InterpolationCase> {};

TEST_P(InterpolateAt, GivesTheValueOnTheLine) {
    const InterpolationCase& c = GetParam();
    const double got = interpolate_at(c.timestamps, c.values, c.t);
    EXPECT_EQ(bits_of(got), bits_of(c.expected)) << got << " vs " << c.expected;
}

const std::vector<std::int64_t> TWO{0, 10};
const std::vector<double> ONE_THREE{1.0, 3.0};
const std::vector<std::int64_t> THREE{0, 10, 20};
const std::vector<double> PEAK{0.0, 10.0, 0.0};
// Segments of 2^63 and 2^63 - 1 ns. At t = -2^62 the query is 2^62 / 2^63 = 0.5 of the way along
// the first segment, so the result is 0.0 + 0.5 * 1.0 = 0.5.
const std::vector<std::int64_t> EXTREMES{I64_MIN, 0, I64_MAX};
const std::vector<double> EXTREME_VALUES{0.0, 1.0, 4.0};

// Example: "halfway" is 5 of 10 ns between 1.0 and 3.0, which gives 2.0.
// "whole_range_just_after_first" is 1 ns along a segment of 2^64 - 1 ns, which gives about 2^-64.
const InterpolationCase INTERPOLATION_CASES[] = {
    {"before_first_clamps", TWO, ONE_THREE, -5, 1.0},
    {"at_first", TWO, ONE_THREE, 0, 1.0},
    {"halfway", TWO, ONE_THREE, 5, 2.0},
    {"at_last", TWO, ONE_THREE, 10, 3.0},
    {"after_last_clamps", TWO, ONE_THREE, 15, 3.0},
    {"smallest_t_clamps_to_first", TWO, ONE_THREE, I64_MIN, 1.0},
    {"largest_t_clamps_to_last", TWO, ONE_THREE, I64_MAX, 3.0},
    {"interior_sample_exact", THREE, PEAK, 10, 10.0},
    {"second_segment", THREE, PEAK, 15, 5.0},
    {"first_segment", THREE, PEAK, 1, 1.0},
    {"last_of_equal_timestamps", {0, 5, 5, 10}, {0.0, 1.0, 2.0, 3.0}, 5, 2.0},
    {"single_point_before", {7}, {4.5}, -100, 4.5},
    {"single_point_at", {7}, {4.5}, 7, 4.5},
    {"single_point_after", {7}, {4.5}, I64_MAX, 4.5},
    // Differences below 2^63 but far beyond 2^53.
    {"far_apart", {0, 3000000000000000000}, {0.0, 3e18}, 1000000000000000000, 1e18},
    // Neighbours 2^64 - 1 ns apart: the difference is formed without signed
    // overflow.
    {"whole_range_middle", {I64_MIN, I64_MAX}, {0.0, 1.0}, 0, 0.5},
    {"whole_range_quarter",
     {I64_MIN, I64_MAX},
     {0.0, 1.0},
     I64_MIN + (std::int64_t{1} << 62),
     0.25},
    {"whole_range_just_after_first",
     {I64_MIN, I64_MAX},
     {0.0, 1.0},
     I64_MIN + 1,
     5.421010862427522e-20},
    {"whole_range_smallest_t", {I64_MIN, I64_MAX}, {2.0, 1.0}, I64_MIN, 2.0},
    {"whole_range_largest_t", {I64_MIN, I64_MAX}, {2.0, 1.0}, I64_MAX, 1.0},
    {"extremes_first_segment", EXTREMES, EXTREME_VALUES, -(std::int64_t{1} << 62), 0.5},
    {"extremes_second_segment", EXTREMES, EXTREME_VALUES, std::int64_t{1} << 62, 2.5},
    {"extremes_at_zero", EXTREMES, EXTREME_VALUES, 0, 1.0},
    // Only `values`' first n elements belong to the series.
    {"longer_values_ignored", TWO, {1.0, 3.0, 99.0}, 20, 3.0},
    // Out of order timestamps are not checked; the search still settles on a
    // segment inside the array.
    {"out_of_order", {0, 10, 5, 20}, {0.0, 10.0, 20.0, 30.0}, 7, 7.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, InterpolateAt, ::testing::ValuesIn(INTERPOLATION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Every sample of a long irregular series is hit exactly, and every point
// halfway between two samples gets the mean of their values: the binary
// search lands on the right segment everywhere.
TEST(InterpolateAt, FindsEverySegmentOfALongSeries) {
    // Querying exactly at each sample must return that sample's own value, not a blend with a
    // neighbour.
    const auto s = quillmere::test::random_series(1001, 3);
    for (std::size_t k = 0; k < s.timestamps.size(); ++k) {
        ASSERT_EQ(interpolate_at(s.timestamps, s.values, s.timestamps[k]), s.values[k]) << k;
    }
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    // Values i * i on a 10 ns grid. At ts[k] + 5 the expected result is (k^2 + (k + 1)^2) / 2,
    // which differs for every segment, so a wrong segment shows up.
    for (std::int64_t i = 0; i < 1001; ++i) {
        ts.push_back(i * 10);
        vs.push_back(static_cast<double>(i * i));
    }
    for (std::size_t k = 0; k + 1 < ts.size(); ++k) {
        ASSERT_EQ(interpolate_at(ts, vs, ts[k] + 5), (vs[k] + vs[k + 1]) / 2) << k;
    }
}

TEST(InterpolateAt, RefusesNoPointsWhateverTheValues) {
    const std::vector<std::int64_t> none;
    // Both value vectors expect the same message, so empty timestamps are reported whatever values
    // holds.
    for (const std::vector<double>& values : {std::vector<double>{}, std::vector<double>{1.0}}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { interpolate_at(none, values, 0); }),
                  "quillmere: empty ts");
    }
}

// Fewer values than timestamps is refused before any is read, whichever
// branch the query would take.
TEST(InterpolateAt, RefusesFewerValuesThanTimestamps) {
    const std::vector<std::int64_t> ts{0, 10, 20};
    const std::vector<double> short_values{1.0, 2.0};
    // Queries before the first point, in each segment and past the last, so that every branch is
    // covered.
    for (const std::int64_t t : {std::int64_t{-1}, std::int64_t{5}, std::int64_t{15}, I64_MAX}) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { interpolate_at(ts, short_values, t); }),
                  "quillmere: values has fewer elements than timestamps")
            << t;
    }
    // A single timestamp with no values, queried at that timestamp, is still refused.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { interpolate_at(std::vector<std::int64_t>{4}, std::vector<double>{}, 4); }),
              "quillmere: values has fewer elements than timestamps");
}

}  // namespace
