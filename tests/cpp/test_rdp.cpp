#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plain_rdp.hpp"
#include "quillmere/curve.hpp"
#include "quillmere/farthest_point.hpp"
#include "quillmere/normalised_plane.hpp"
#include "quillmere/pipeline.hpp"
#include "quillmere/rdp.hpp"
#include "quillmere/simplification.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::Indices;
using quillmere::test::kept_indices;
using quillmere::test::LongSeries;
using quillmere::test::plain_farthest;
using quillmere::test::simplify_rdp;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Present-day epoch nanoseconds: adjacent doubles lie 256 ns apart here, so
// the points below, less than 128 ns apart, all convert to this same double.
constexpr std::int64_t EPOCH_NS = 1700000000000000000;

struct RdpCase {
    const char* name;
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
    double epsilon;
    double value_scale;
    Indices kept;
};

void PrintTo(const RdpCase& c, std::ostream* os) { *os << c.name; }

class SimplifyRdp : public ::testing::TestWithParam<RdpCase> {};

TEST_P(SimplifyRdp, KeepsExpectedPoints) {
    const RdpCase& c = GetParam();
    const KeepMask keep = simplify_rdp(c.timestamps, c.values, c.epsilon, c.value_scale);
    ASSERT_EQ(keep.size(), c.timestamps.size());
    EXPECT_EQ(kept_indices(keep), c.kept);
}

const std::vector<std::int64_t> T3{0, 5, 10};
const std::vector<double> BUMP{0.0, 1.0, 0.0};
const std::vector<std::int64_t> T5{0, 1, 2, 3, 4};
const std::vector<double> ZIGZAG{0.0, 1.0, 0.0, 1.0, 0.0};
const std::vector<std::int64_t> T4{0, 1, 2, 3};
const std::vector<double> FLAT4{2.0, 2.0, 2.0, 2.0};

const RdpCase RDP_CASES[] = {
    // Short series keep everything they have, whatever the tolerance.
    {"empty", {}, {}, 1.0, 1.0, {}},
    {"one_point", {7}, {1.0}, 1.0, 1.0, {0}},
    {"one_point_nan_epsilon", {7}, {1.0}, NaN, 1.0, {0}},
    {"two_points", {7, 8}, {1.0, 5.0}, 10.0, 1.0, {0, 1}},
    {"two_points_negative_epsilon", {7, 8}, {1.0, 5.0}, -1.0, 1.0, {0, 1}},
    {"two_points_nan_epsilon", {7, 8}, {1.0, 5.0}, NaN, 1.0, {0, 1}},
    // The middle point lies exactly 1.0 from the chord: kept only when the
    // tolerance is strictly smaller.
    {"bump_below_tolerance", T3, BUMP, 0.5, 1.0, {0, 1, 2}},
    {"bump_just_below_tolerance", T3, BUMP, std::nextafter(1.0, 0.0), 1.0, {0, 1, 2}},
    {"bump_exactly_at_tolerance_dropped", T3, BUMP, 1.0, 1.0, {0, 2}},
    // Zero keeps only points at a positive distance; a negative tolerance
    // splits every segment (at its first interior point when all distances
    // are 0); NaN compares false and keeps only the ends.
    {"flat_zero_epsilon", T4, FLAT4, 0.0, 1.0, {0, 3}},
    {"flat_negative_epsilon", T4, FLAT4, -1.0, 1.0, {0, 1, 2, 3}},
    {"flat_negative_zero_epsilon", T4, FLAT4, -0.0, 1.0, {0, 3}},
    {"zigzag_negative_epsilon", T5, ZIGZAG, -1e-300, 1.0, {0, 1, 2, 3, 4}},
    {"zigzag_nan_epsilon", T5, ZIGZAG, NaN, 1.0, {0, 4}},
    {"zigzag_infinite_epsilon", T5, ZIGZAG, INF, 1.0, {0, 4}},
    {"zigzag_negative_infinite_epsilon", T5, ZIGZAG, -INF, 1.0, {0, 1, 2, 3, 4}},
    {"zigzag_zero_epsilon", T5, ZIGZAG, 0.0, 1.0, {0, 1, 2, 3, 4}},
    // Points 1 and 3 tie at 1.0 from the first chord and the lower index
    // wins; points 2 and 3 then lie 0.4 from the chord (1, 4).
    {"tie_goes_to_lowest_index", T5, ZIGZAG, 0.9, 1.0, {0, 1, 4}},
    {"tie_then_second_level", T5, ZIGZAG, 0.3, 1.0, {0, 1, 2, 3, 4}},
    // The time axis is stretched to value_scale: the same bump is farther
    // from a steep chord when time weighs more.
    {"value_scale_stretches_time", {0, 1, 2}, {0.0, 0.0, 10.0}, 3.0, 1.0, {0, 2}},
    {"value_scale_stretches_time_wide", {0, 1, 2}, {0.0, 0.0, 10.0}, 3.0, 100.0, {0, 1, 2}},
    // Projections beyond an end are measured to that end (4.1 and 5.08 here),
    // not to the extended line (3.46 and 4.17).
    {"beyond_segment_end_kept", {0, 1, 10}, {0.0, 5.0, 1.0}, 4.0, 1.0, {0, 1, 2}},
    {"beyond_segment_end_dropped", {0, 1, 10}, {0.0, 5.0, 1.0}, 4.2, 1.0, {0, 2}},
    {"before_segment_start_kept", {0, 9, 10}, {0.0, -5.0, 1.0}, 4.5, 1.0, {0, 1, 2}},
    {"before_segment_start_dropped", {0, 9, 10}, {0.0, -5.0, 1.0}, 5.1, 1.0, {0, 2}},
    // Timestamps that convert to the same double collapse the time axis.
    // With equal end values the chord has length 0 and distances are taken to
    // its first point.
    {"same_double_zero_length_chord_kept",
     {EPOCH_NS, EPOCH_NS + 1, EPOCH_NS + 2},
     {1.0, 3.0, 1.0},
     1.9,
     1.0,
     {0, 1, 2}},
    {"same_double_zero_length_chord_dropped",
     {EPOCH_NS, EPOCH_NS + 1, EPOCH_NS + 2},
     {1.0, 3.0, 1.0},
     2.0,
     1.0,
     {0, 2}},
    // The first timestamp is subtracted after conversion: these three points
    // share one time coordinate, so the middle value lies on the chord. An
    // exact integer subtraction would put it 0.4 off.
    {"same_double_converted_before_subtracting",
     {EPOCH_NS, EPOCH_NS + 1, EPOCH_NS + 100},
     {0.0, 0.5, 10.0},
     0.1,
     1.0,
     {0, 2}},
    // The whole signed range: the time axis still spans value_scale.
    {"extreme_timestamps",
     {std::numeric_limits<std::int64_t>::min(), 0, std::numeric_limits<std::int64_t>::max()},
     {0.0, 1.0, 0.0},
     0.9,
     1.0,
     {0, 1, 2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SimplifyRdp, ::testing::ValuesIn(RDP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimplifyRdp, LeavesItsInputsUntouchedAndIsRepeatable) {
    auto s = quillmere::test::random_series(500, 11);
    const auto ts_before = s.timestamps;
    const auto vs_before = s.values;
    const KeepMask first = simplify_rdp(s.timestamps, s.values, 0.5, 20.0);
    const KeepMask second = simplify_rdp(s.timestamps, s.values, 0.5, 20.0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(s.timestamps, ts_before);
    EXPECT_EQ(quillmere::test::bits_of(s.values), quillmere::test::bits_of(vs_before));
}

// RDP-N's bisection depends on this: a smaller tolerance never drops a point
// that a larger one keeps.
TEST(SimplifyRdp, LowerToleranceKeepsASuperset) {
    for (const std::uint64_t seed : {1u, 2u, 3u}) {
        const auto s = quillmere::test::random_series(400, seed, seed == 3 ? 2 : 0);
        const double scale = quillmere::test::value_scale_of(s.values);
        KeepMask previous = simplify_rdp(s.timestamps, s.values, INF, scale);
        for (double eps = 8.0; eps > 1e-4; eps *= 0.7) {
            const KeepMask keep = simplify_rdp(s.timestamps, s.values, eps, scale);
            for (std::size_t i = 0; i < keep.size(); ++i) {
                ASSERT_TRUE(!previous[i] || keep[i])
                    << "seed " << seed << ", point " << i << " dropped at epsilon " << eps;
            }
            previous = keep;
        }
    }
}

struct FarthestCase {
    const char* name;
    std::vector<double> time;
    std::vector<double> values;
    std::size_t first;
    std::size_t last;
    std::size_t index;
    double distance;
};

void PrintTo(const FarthestCase& c, std::ostream* os) { *os << c.name; }

class FarthestPointOf : public ::testing::TestWithParam<FarthestCase> {};

TEST_P(FarthestPointOf, FindsLowestIndexOfGreatestDistance) {
    const FarthestCase& c = GetParam();
    const FarthestPoint got = farthest_point(c.time.data(), c.values.data(), c.first, c.last);
    EXPECT_EQ(got.index, c.index);
    EXPECT_EQ(got.distance, c.distance);
}

const FarthestCase FARTHEST_CASES[] = {
    {"all_on_chord_gives_first_interior", {0, 1, 2, 3}, {0, 0, 0, 0}, 0, 3, 1, 0.0},
    {"tie_lowest_index", {0, 1, 2, 3, 4}, {0, 2, 0, 2, 0}, 0, 4, 1, 2.0},
    {"greatest_later", {0, 1, 2, 3, 4}, {0, 1, 0, 3, 0}, 0, 4, 3, 3.0},
    {"inner_segment", {0, 1, 2, 3, 4}, {9, 0, 5, 0, 9}, 1, 3, 2, 5.0},
    {"zero_length_chord_to_first_end", {0, 0, 0}, {1, -3, 1}, 0, 2, 1, 4.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, FarthestPointOf, ::testing::ValuesIn(FARTHEST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The library's vector scan must agree with the plain loop on every
// segment, ties included.
TEST(FarthestPointOf, AgreesWithThePlainLoopOnRandomSegments) {
    std::mt19937_64 rng(4);
    for (const int levels : {0, 1, 4}) {
        const auto s = quillmere::test::random_series(600, 40 + levels, levels);
        std::vector<double> t(s.timestamps.size());
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Evenly spaced times and stepped values make equal distances
            // common.
            t[i] =
                levels == 0 ? static_cast<double>(s.timestamps[i]) * 1e-3 : static_cast<double>(i);
        }
        for (int k = 0; k < 3000; ++k) {
            const std::size_t a = rng() % (t.size() - 2);
            const std::size_t b = a + 2 + rng() % std::min<std::size_t>(t.size() - a - 2, 64);
            const FarthestPoint want = plain_farthest(t, s.values, a, b);
            const FarthestPoint got = farthest_point(t.data(), s.values.data(), a, b);
            ASSERT_EQ(got.index, want.index) << "segment " << a << ".." << b;
            ASSERT_EQ(quillmere::test::bits_of(got.distance),
                      quillmere::test::bits_of(want.distance));
        }
    }
}

// Times read from timestamps are converted several at once: each must be
// the nearest double to its timestamp, as one conversion on its own gives,
// over the whole int64 range. Most timestamps here lie beyond 2^53, where
// the conversion rounds, some exactly halfway between two doubles; each
// point is the second to fifth of some segment of six, so every lane of a
// four-wide step is examined.
TEST(FarthestPointOf, ConvertsEveryTimestampToTheNearestDouble) {
    std::mt19937_64 rng(9);
    std::vector<std::int64_t> ts;
    for (int k = 0; k < 4000; ++k) {
        std::int64_t x = static_cast<std::int64_t>(rng());
        // A quarter exactly halfway between doubles of |x| in [2^62, 2^63),
        // 1024 apart there.
        if (k % 4 == 0) x = (x & ~std::int64_t{1023}) | 512;
        ts.push_back(x);
    }
    for (const std::int64_t x :
         {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min() + 1,
          std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() - 1,
          std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}, (std::int64_t{1} << 53) + 1,
          -(std::int64_t{1} << 53) - 1, (std::int64_t{1} << 32) - 1}) {
        ts.push_back(x);
    }
    std::sort(ts.begin(), ts.end());
    ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
    std::vector<double> values(ts.size());
    for (double& v : values) v = std::ldexp(static_cast<double>(rng() >> 11), -53);
    const double scale = 1.0;
    const std::vector<double> t = quillmere::test::plain_normalised_time(ts, scale);
    const SeriesTimes times(ts, scale);
    const BlockBoxes no_boxes;
    for (std::size_t a = 0; a + 5 < ts.size(); ++a) {
        for (const std::size_t b : {a + 5, std::min(ts.size() - 1, a + 40)}) {
            const FarthestPoint want = plain_farthest(t, values, a, b);
            const FarthestPoint got = farthest_point(no_boxes, times, values.data(), a, b);
            ASSERT_EQ(got.index, want.index) << "segment " << a << ".." << b;
            ASSERT_EQ(quillmere::test::bits_of(got.distance),
                      quillmere::test::bits_of(want.distance))
                << "segment " << a << ".." << b;
        }
    }
}

// Boxes bit for bit the same, node by node.
void expect_same_boxes(const BlockBoxes& got, const BlockBoxes& want) {
    ASSERT_EQ(got.nodes.size(), want.nodes.size());
    ASSERT_EQ(got.leaf_count, want.leaf_count);
    ASSERT_EQ(quillmere::test::bits_of(got.rounding_margin),
              quillmere::test::bits_of(want.rounding_margin));
    for (std::size_t k = 0; k < want.nodes.size(); ++k) {
        const BlockBoxes::Box& g = got.nodes[k];
        const BlockBoxes::Box& w = want.nodes[k];
        for (const auto& [a, b] :
             {std::pair{g.time_min, w.time_min}, std::pair{g.time_max, w.time_max},
              std::pair{g.value_min, w.value_min}, std::pair{g.value_max, w.value_max}}) {
            ASSERT_EQ(quillmere::test::bits_of(a), quillmere::test::bits_of(b)) << "node " << k;
        }
    }
}

// Long series on which the search skips blocks of points: it must find the
// same point at the same distance as the plain loop, whatever the series'
// shape or magnitude and wherever a segment starts and ends relative to the
// blocks.
class LongSeriesSearch : public ::testing::TestWithParam<LongSeries> {};

TEST_P(LongSeriesSearch, FarthestPointMatchesThePlainLoop) {
    const LongSeries& s = GetParam();
    const std::size_t n = s.values.size();
    const double scale = quillmere::test::value_scale_of(s.values);
    constexpr std::size_t block = BlockBoxes::BLOCK_POINTS;
    std::vector<std::pair<std::size_t, std::size_t>> segments{{0, n - 1}, {1, n - 2}};
    for (std::size_t offset = 0; offset <= block; ++offset) {
        segments.emplace_back(offset, n - 1 - (offset * 7) % block);
        // Around the length below which the search scans plainly.
        for (const std::size_t length : {2046u, 2047u, 2048u, 2049u, 3000u}) {
            const std::size_t first = 3 * block + offset;
            segments.emplace_back(first, first + length);
        }
    }
    std::mt19937_64 rng(n);
    for (int k = 0; k < 200; ++k) {
        const std::size_t a = rng() % (n / 2);
        segments.emplace_back(a, a + 2 + rng() % (n - a - 2));
    }
    // The normalised plane, and a time axis as small or large as the values,
    // where chords can be too short or coordinates too large for the boxes.
    double value_extent = 0.0;
    for (const double v : s.values) value_extent = std::max(value_extent, std::fabs(v));
    for (const double time_factor : {1.0, value_extent}) {
        std::vector<double> t = quillmere::test::plain_normalised_time(s.timestamps, scale);
        for (double& x : t) x *= time_factor;
        const BlockBoxes boxes = block_boxes(t, s.values);
        // Within the trusted magnitudes the comparisons below must exercise
        // the pruned search, not its plain fallback.
        if (time_factor == 1.0 && value_extent <= 1e100) {
            ASSERT_FALSE(boxes.nodes.empty());
        }
        for (const auto& [a, b] : segments) {
            const FarthestPoint want = plain_farthest(t, s.values, a, b);
            const FarthestPoint got = farthest_point(boxes, t.data(), s.values.data(), a, b);
            ASSERT_EQ(got.index, want.index)
                << "segment " << a << ".." << b << ", time factor " << time_factor;
            ASSERT_EQ(quillmere::test::bits_of(got.distance),
                      quillmere::test::bits_of(want.distance));
        }
    }
}

// RDP converts each time from its timestamp wherever a search reads it, and
// builds the boxes from the timestamps: the boxes must be those of the
// whole array of times bit for bit, and every search must find what the
// plain loop finds over that array.
TEST_P(LongSeriesSearch, TimesFromTimestampsGiveTheSameBoxesAndPoints) {
    const LongSeries& s = GetParam();
    const std::size_t n = s.values.size();
    const double scale = quillmere::test::value_scale_of(s.values);
    const std::vector<double> t = quillmere::test::plain_normalised_time(s.timestamps, scale);
    const SeriesTimes times(s.timestamps, scale);
    // Also a length that leaves a last block shorter than the others, whose
    // last timestamp is not a whole block's.
    for (const std::size_t length : {n, n - 3}) {
        const std::span<const std::int64_t> timestamps(s.timestamps.data(), length);
        const std::span<const double> values(s.values.data(), length);
        const BlockBoxes want_boxes = block_boxes(std::span<const double>(t).first(length), values);
        SCOPED_TRACE("length " + std::to_string(length));
        expect_same_boxes(block_boxes(timestamps, times.axis, values), want_boxes);
    }
    const BlockBoxes from_timestamps = block_boxes(s.timestamps, times.axis, s.values);
    // Short segments, scanned plainly, as well as long ones.
    std::mt19937_64 rng(n + 1);
    std::vector<std::pair<std::size_t, std::size_t>> segments{{0, n - 1}};
    for (int k = 0; k < 60; ++k) {
        const std::size_t a = rng() % (n / 2);
        segments.emplace_back(a, a + 2 + rng() % 60);
        segments.emplace_back(a, a + 2 + rng() % (n - a - 2));
    }
    for (const auto& [a, b] : segments) {
        const FarthestPoint want = plain_farthest(t, s.values, a, b);
        const FarthestPoint got = farthest_point(from_timestamps, times, s.values.data(), a, b);
        ASSERT_EQ(got.index, want.index) << "segment " << a << ".." << b;
        ASSERT_EQ(quillmere::test::bits_of(got.distance), quillmere::test::bits_of(want.distance));
    }
}

// The boxes built in the pass that checks the series are those built from
// the checked series, bit for bit, with its range; and a compression that
// searches with them writes the stream that the simplifier's own boxes
// give.
TEST_P(LongSeriesSearch, BoxesBuiltWhileCheckingAreTheCheckedSeriesOwn) {
    const LongSeries& s = GetParam();
    const std::size_t n = s.values.size();
    for (const std::size_t length : {n, n - 3}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::span<const std::int64_t> timestamps(s.timestamps.data(), length);
        const std::span<const double> values(s.values.data(), length);
        const std::optional<CheckedBoxes> checked = checked_block_boxes(timestamps, values);
        ASSERT_TRUE(checked.has_value());
        const ValueRange range = validated_range(timestamps, values);
        EXPECT_EQ(checked->range.lo, range.lo);
        EXPECT_EQ(checked->range.hi, range.hi);
        const TimeAxis axis(timestamps, value_scale_of(range));
        expect_same_boxes(checked->boxes, block_boxes(timestamps, axis, values));
    }
    const double scale = quillmere::test::value_scale_of(s.values);
    const double epsilon = 0.01 * scale;
    const KeepMask keep = simplify_rdp(s.timestamps, s.values, epsilon, scale);
    EXPECT_EQ(compress_series(s.timestamps, s.values, SimplifyMode::RDP, epsilon, 0),
              write_kept_points(s.timestamps, s.values, SimplifyMode::RDP, kept_point_indices(keep),
                                epsilon, nullptr));
}

// Checked in stretches on every core: boxes and range as one pass gives
// them, wherever a stretch ends.
TEST(CheckedBlockBoxes, ALongSeriesCheckedOnEveryCore) {
    const auto s = quillmere::test::random_series((std::size_t{1} << 18) + 77, 31);
    const std::optional<CheckedBoxes> checked = checked_block_boxes(s.timestamps, s.values);
    ASSERT_TRUE(checked.has_value());
    const ValueRange range = validated_range(s.timestamps, s.values);
    EXPECT_EQ(checked->range.lo, range.lo);
    EXPECT_EQ(checked->range.hi, range.hi);
    const TimeAxis axis(s.timestamps, value_scale_of(range));
    expect_same_boxes(checked->boxes, block_boxes(s.timestamps, axis, s.values));
}

TEST_P(LongSeriesSearch, SimplifyRdpMatchesPlainRdp) {
    const LongSeries& s = GetParam();
    const double scale = quillmere::test::value_scale_of(s.values);
    for (const double epsilon : {0.0, -1.0, NaN, 1e-5 * scale, 0.01 * scale, 0.3 * scale}) {
        EXPECT_EQ(kept_indices(simplify_rdp(s.timestamps, s.values, epsilon, scale)),
                  kept_indices(quillmere::test::plain_rdp(s.timestamps, s.values, epsilon, scale)))
            << "epsilon " << epsilon;
    }
}

// The error measured with RDP's boxes reads only the blocks that could hold
// the largest error, and must still be exactly the plain measure: on the
// kept points' own values (the simplification error) and on values moved
// off them (as quantisation moves them), with flat ends before the first
// kept point and after the last, and with segments of every length.
TEST_P(LongSeriesSearch, ErrorsMeasuredWithTheBoxesAreThePlainOnes) {
    const LongSeries& s = GetParam();
    const std::size_t n = s.values.size();
    const double scale = quillmere::test::value_scale_of(s.values);
    for (const double epsilon : {1e-5 * scale, 0.01 * scale, 0.3 * scale, 10.0 * scale}) {
        BlockBoxes boxes;
        const std::vector<std::size_t> kept =
            rdp_kept_points(s.timestamps, s.values, epsilon, scale, &boxes);
        EXPECT_EQ(
            quillmere::test::bits_of(simplification_error(s.timestamps, s.values, kept, boxes)),
            quillmere::test::bits_of(simplification_error(s.timestamps, s.values, kept)))
            << "epsilon " << epsilon;
        for (const auto& [skip_first, skip_last] : {std::pair<std::size_t, std::size_t>{0, 0},
                                                    std::pair<std::size_t, std::size_t>{1, 1}}) {
            if (kept.size() < skip_first + skip_last + 1) continue;
            std::vector<std::size_t> at;
            std::vector<std::int64_t> kept_timestamps;
            std::vector<double> moved;
            for (std::size_t j = skip_first; j + skip_last < kept.size(); ++j) {
                at.push_back(kept[j]);
                kept_timestamps.push_back(s.timestamps[kept[j]]);
                moved.push_back(s.values[kept[j]] +
                                0.05 * scale * std::sin(static_cast<double>(j)));
            }
            const auto plain = quillmere::test::bits_of(
                curve_error(s.timestamps, s.values, kept_timestamps, moved));
            EXPECT_EQ(quillmere::test::bits_of(
                          curve_error(boxes, s.timestamps, s.values, kept_timestamps, moved)),
                      plain)
                << "epsilon " << epsilon << ", ends skipped " << skip_first;
            // Given the kept indices one at a time, as a compression measures
            // them, segments end there without a search.
            KeptPointsCurveError by_index(s.timestamps, s.values,
                                          [&](std::size_t first, std::size_t end, std::int64_t t0,
                                              std::int64_t t1, double v0, double v1, double known) {
                                              return line_error(boxes, s.timestamps, s.values,
                                                                first, end, t0, t1, v0, v1, known);
                                          });
            for (std::size_t j = 0; j < at.size(); ++j) by_index.add(at[j], moved[j]);
            EXPECT_EQ(quillmere::test::bits_of(by_index.finish()), plain)
                << "epsilon " << epsilon << ", ends skipped " << skip_first;
        }
    }
    // One segment over the whole series, and one short of its last point.
    BlockBoxes boxes;
    rdp_kept_points(s.timestamps, s.values, 10.0 * scale, scale, &boxes);
    for (const std::size_t last : {n - 1, n - 2}) {
        const std::vector<std::int64_t> ends = {s.timestamps[0], s.timestamps[last]};
        const std::vector<double> levels = {s.values[0] - 0.1 * scale,
                                            s.values[last] + 0.2 * scale};
        EXPECT_EQ(
            quillmere::test::bits_of(curve_error(boxes, s.timestamps, s.values, ends, levels)),
            quillmere::test::bits_of(curve_error(s.timestamps, s.values, ends, levels)))
            << "last " << last;
    }
}

INSTANTIATE_TEST_SUITE_P(Series, LongSeriesSearch,
                         ::testing::ValuesIn(quillmere::test::long_series(6000)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
