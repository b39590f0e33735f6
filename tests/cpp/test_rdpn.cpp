#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "plain_rdp.hpp"
#include "quillmere/normalised_plane.hpp"
#include "quillmere/rdp.hpp"
#include "quillmere/rdpn.hpp"
#include "quillmere/split_tree.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::Indices;
using quillmere::test::kept_indices;
using quillmere::test::simplify_rdp;

namespace {

constexpr std::int64_t EPOCH_NS = 1700000000000000000;

using RdpnCase = quillmere::test::CountCase;

class SimplifyRdpn : public ::testing::TestWithParam<RdpnCase> {};

TEST_P(SimplifyRdpn, KeepsExpectedPoints) {
    const RdpnCase& c = GetParam();
    const KeepMask keep = simplify_rdpn(c.timestamps, c.values, c.n_out, c.value_scale);
    ASSERT_EQ(keep.size(), c.timestamps.size());
    EXPECT_EQ(kept_indices(keep), c.kept);
}

const std::vector<std::int64_t> T5{0, 1, 2, 3, 4};
const std::vector<double> PEAK{0, 0, 1, 0, 0};
const std::vector<std::int64_t> T10{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const std::vector<double> LINE10{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

const RdpnCase RDPN_CASES[] = {
    {"empty", {}, {}, 3, 1.0, {}},
    {"one_point", {1}, {2.0}, 0, 1.0, {0}},
    {"two_points", {1, 2}, {2.0, 5.0}, 0, 1.0, {0, 1}},
    // RDP counts jump from 3 to 5 here, so four points cannot be had.
    {"peak_n_out_5_no_search", T5, PEAK, 5, 1.0, {0, 1, 2, 3, 4}},
    {"peak_n_out_4_fewer_than_asked", T5, PEAK, 4, 1.0, {0, 2, 4}},
    {"peak_n_out_3", T5, PEAK, 3, 1.0, {0, 2, 4}},
    {"peak_n_out_2", T5, PEAK, 2, 1.0, {0, 4}},
    {"peak_n_out_1", T5, PEAK, 1, 1.0, {0, 4}},
    {"peak_n_out_0", T5, PEAK, 0, 1.0, {0, 4}},
    // Every trial succeeds, lo never leaves 0 and all 50 trials run; the
    // points on the line stay dropped down to the smallest tolerance.
    {"straight_line_keeps_its_ends", T10, LINE10, 5, 9.0, {0, 9}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SimplifyRdpn, ::testing::ValuesIn(RDPN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A bisection written out plainly: hi = max(1, value_scale), lo = 0, best =
// RDP at hi; each trial halves the interval, a success (at most target
// points) records its result and lowers hi, a failure raises lo.
// It records the best result after every trial, ignoring the stop rule, and
// the trial after which the relative-width rule would first stop the search,
// so that one run answers for "stop here", "one trial earlier" and "one
// later".
struct Bisection {
    std::vector<KeepMask> best_after;  // [k]: best after k trials
    int width_stop = 0;                // first trial after which (hi-lo)/hi < 1e-9; 0 if none
};

Bisection bisect(const std::vector<std::int64_t>& ts, const std::vector<double>& vs,
                 std::uint64_t n_out, double value_scale, int trials) {
    const std::uint64_t n = ts.size();
    const std::uint64_t target = n_out > n ? n : std::max<std::uint64_t>(n_out, 2);
    double hi = std::max(1.0, value_scale);
    double lo = 0.0;
    Bisection b;
    b.best_after.push_back(simplify_rdp(ts, vs, hi, value_scale));
    for (int trial = 1; trial <= trials; ++trial) {
        const double mid = (hi + lo) * 0.5;
        const KeepMask keep = simplify_rdp(ts, vs, mid, value_scale);
        if (kept_indices(keep).size() <= target) {
            b.best_after.push_back(keep);
            hi = mid;
        } else {
            b.best_after.push_back(b.best_after.back());
            lo = mid;
        }
        if (b.width_stop == 0 && hi > 0.0 && (hi - lo) / hi < 1e-9) b.width_stop = trial;
    }
    return b;
}

// The result after the trial at which the search stops, shifted by `shift`
// trials: 0 is the correct search, -1 and +1 a search ending one trial early
// or late (by either rule), and `cap` replaces the limit of 50.
KeepMask stopped(const Bisection& b, int shift, int cap = 50) {
    const int stop = b.width_stop != 0 && b.width_stop <= cap ? b.width_stop : cap;
    return b.best_after[static_cast<std::size_t>(stop + shift)];
}

Bisection bisect_series(const std::vector<std::int64_t>& ts, const std::vector<double>& vs,
                        std::uint64_t n_out, double value_scale) {
    return bisect(ts, vs, n_out, value_scale, 52);
}

TEST(SimplifyRdpn, MatchesPlainBisectionOnRandomSeries) {
    int compared = 0;
    for (const std::size_t n : {3u, 5u, 12u, 60u, 250u, 1000u}) {
        for (const int levels : {0, 4}) {
            const auto s = quillmere::test::random_series(n, 77 * n + levels, levels);
            const double scale = quillmere::test::value_scale_of(s.values);
            for (const std::uint64_t n_out :
                 {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{n / 10}, std::uint64_t{n / 3},
                  std::uint64_t{n - 1}, std::uint64_t{n}}) {
                const Bisection b = bisect_series(s.timestamps, s.values, n_out, scale);
                const KeepMask expected =
                    n <= std::max<std::uint64_t>(n_out, 2) ? KeepMask(n, 1) : stopped(b, 0);
                EXPECT_EQ(kept_indices(simplify_rdpn(s.timestamps, s.values, n_out, scale)),
                          kept_indices(expected))
                    << "n " << n << " levels " << levels << " n_out " << n_out;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 0);
}

// Long series whose split trees are searched with the blocks skipped: the
// shared tree must give every trial the same answer as a run of RDP alone.
class LongSeriesRdpn : public ::testing::TestWithParam<quillmere::test::LongSeries> {};

TEST_P(LongSeriesRdpn, MatchesPlainBisection) {
    const auto& s = GetParam();
    const std::size_t n = s.values.size();
    const double scale = quillmere::test::value_scale_of(s.values);
    for (const std::uint64_t n_out :
         {std::uint64_t{2}, std::uint64_t{n / 100}, std::uint64_t{n / 3}}) {
        const Bisection b = bisect_series(s.timestamps, s.values, n_out, scale);
        EXPECT_EQ(kept_indices(simplify_rdpn(s.timestamps, s.values, n_out, scale)),
                  kept_indices(stopped(b, 0)))
            << "n_out " << n_out;
    }
}

INSTANTIATE_TEST_SUITE_P(Series, LongSeriesRdpn,
                         ::testing::ValuesIn(quillmere::test::long_series(6000)),
                         [](const auto& info) { return std::string(info.param.name); });

// Values 0, x, 0, -y, 0 at timestamps that share one double: every distance
// is an exact value difference. RDP keeps {0, 4} from tolerance x up,
// {0, 1, 4} from y to x, and also point 3 below y. With n_out = 3 a trial
// succeeds exactly when it is at least y, so the search closes in on y and
// x decides whether its last steps change the answer.
std::vector<double> two_thresholds(double x, double y) { return {0.0, x, 0.0, -y, 0.0}; }
const std::vector<std::int64_t> SAME_DOUBLE{EPOCH_NS, EPOCH_NS + 1, EPOCH_NS + 2, EPOCH_NS + 3,
                                            EPOCH_NS + 4};

struct StopCase {
    const char* name;
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
    std::uint64_t n_out;
    Indices correct;
    Indices one_trial_early;
    Indices one_trial_late;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class SimplifyRdpnStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(SimplifyRdpnStop, StopsAtTheRightTrial) {
    const StopCase& c = GetParam();
    const Bisection b = bisect_series(c.timestamps, c.values, c.n_out, 1.0);
    // The series really tells the three searches apart...
    ASSERT_EQ(kept_indices(stopped(b, 0)), c.correct);
    ASSERT_EQ(kept_indices(stopped(b, -1)), c.one_trial_early);
    ASSERT_EQ(kept_indices(stopped(b, +1)), c.one_trial_late);
    // ...and the simplifier makes the correct one.
    EXPECT_EQ(kept_indices(simplify_rdpn(c.timestamps, c.values, c.n_out, 1.0)), c.correct);
}

// 2^-50: trial k of a search in which every trial succeeds tries 2^-k.
const double U = std::ldexp(1.0, -50);

const StopCase STOP_CASES[] = {
    // The width rule stops after trial 32 at 0.30000000004656613; trial 31
    // tried 0.3000000002793968. x between them keeps point 1 only if the
    // search makes trial 32.
    {"width_rule_not_early",
     SAME_DOUBLE,
     two_thresholds(0.3000000001, 0.3),
     3,
     {0, 1, 4},
     {0, 4},
     {0, 1, 4}},
    // Here the stop comes after trial 32 at 0.4000000001396984, and trial 33
    // would succeed at 0.40000000002328306: x between them keeps point 1
    // only if the search goes on too long.
    {"width_rule_not_late",
     SAME_DOUBLE,
     two_thresholds(0.4000000001, 0.4),
     3,
     {0, 4},
     {0, 4},
     {0, 1, 4}},
    // Every trial succeeds (at most 4 of 5 points kept for any tolerance
    // tried), so only the cap of 50 stops the search. Distances on the
    // first chord are the values; point 2 splits below 1.5 * 2^-50, then
    // point 1 lies 0.625 * 2^-50 from the chord (0, 2) and point 3 exactly
    // on the chord (2, 4). Trials 49, 50 and 51 try 2^-49, 2^-50, 2^-51.
    {"cap_of_fifty_trials",
     {0, 1, 2, 3, 4},
     {0.0, 1.375 * U, 1.5 * U, 0.75 * U, 0.0},
     4,
     {0, 2, 4},
     {0, 4},
     {0, 1, 2, 4}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SimplifyRdpnStop, ::testing::ValuesIn(STOP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// When no trial keeps few enough points, the first run at the upper bound is
// the answer, whatever its count; and the upper bound is 1 even when
// value_scale is smaller. The spike of 5 outlasts every tolerance tried, and
// the dip of 0.7 is dropped at 1 but kept at 0.5.
TEST(SimplifyRdpn, FallsBackToTheRunAtTheUpperBoundOfAtLeastOne) {
    const std::vector<double> vs{0.0, 5.0, 0.0, -0.7, 0.0};
    ASSERT_EQ(kept_indices(simplify_rdp(SAME_DOUBLE, vs, 0.5, 0.5)), (Indices{0, 1, 3, 4}));
    EXPECT_EQ(kept_indices(simplify_rdpn(SAME_DOUBLE, vs, 2, 0.5)), (Indices{0, 1, 4}));
}

// The bisection as first written: an RDP run per trial, judged by its count.
// The tree answers each trial from the segments' thresholds instead; both
// must land on the same tolerance for every target.
KeepMask rdpn_by_counting(const std::vector<std::int64_t>& ts, const std::vector<double>& vs,
                          std::uint64_t n_out, double value_scale) {
    const std::size_t n = ts.size();
    const std::uint64_t target = target_count(n, n_out);
    if (n <= target) return KeepMask(n, 1);
    double hi = std::max(1.0, value_scale);
    double lo = 0.0;
    KeepMask best = simplify_rdp(ts, vs, hi, value_scale);
    for (int trial = 0; trial < 50; ++trial) {
        const double mid = (hi + lo) * 0.5;
        KeepMask keep = simplify_rdp(ts, vs, mid, value_scale);
        if (static_cast<std::uint64_t>(std::count(keep.begin(), keep.end(), 1)) <= target) {
            best = std::move(keep);
            hi = mid;
        } else {
            lo = mid;
        }
        if (hi > 0.0 && (hi - lo) / hi < 1e-9) break;
    }
    return best;
}

TEST(SimplifyRdpn, ThresholdsGiveTheToleranceThatCountingRunsGive) {
    struct Series {
        const char* name;
        quillmere::test::RandomSeries series;
    };
    std::vector<double> flat_tail(200, 0.0);
    std::vector<std::int64_t> flat_ts(200);
    for (std::size_t i = 0; i < 200; ++i) {
        flat_ts[i] = static_cast<std::int64_t>(i);
        if (i < 40) flat_tail[i] = static_cast<double>(i % 7);
    }
    const Series cases[] = {
        {"random", quillmere::test::random_series(300, 1)},
        {"tied", quillmere::test::random_series(300, 2, 1)},
        {"epoch", quillmere::test::random_series(250, 3, 4, EPOCH_NS)},
        {"flat_tail", {flat_ts, flat_tail}},
        // A threshold equal to the first trial's tolerance (0.5), which
        // keeps two points: the comparison is strict.
        {"threshold_on_a_trial", {{0, 1, 2, 3, 4}, {0.0, 0.0, 0.5, 0.0, 0.0}}},
    };
    for (const Series& c : cases) {
        const auto& ts = c.series.timestamps;
        const auto& vs = c.series.values;
        const double scale = quillmere::test::value_scale_of(vs);
        for (std::uint64_t n_out = 0; n_out <= ts.size() + 1; n_out += 1 + n_out / 8) {
            EXPECT_EQ(kept_indices(simplify_rdpn(ts, vs, n_out, scale)),
                      kept_indices(rdpn_by_counting(ts, vs, n_out, scale)))
                << c.name << " n_out " << n_out;
        }
    }
}

// Every threshold of a series' tree of splits, the whole tree measured with
// the plain search: a segment's own farthest distance, capped by the
// threshold of the segment it was split from.
std::vector<double> plain_thresholds(const std::vector<std::int64_t>& ts,
                                     const std::vector<double>& vs, double value_scale) {
    const std::vector<double> t = quillmere::test::plain_normalised_time(ts, value_scale);
    struct Segment {
        std::size_t first;
        std::size_t last;
        double cap;
    };
    std::vector<Segment> stack{{0, ts.size() - 1, std::numeric_limits<double>::infinity()}};
    std::vector<double> thresholds;
    while (!stack.empty()) {
        const Segment s = stack.back();
        stack.pop_back();
        if (s.last <= s.first + 1) continue;
        const FarthestPoint far = quillmere::test::plain_farthest(t, vs, s.first, s.last);
        const double threshold = std::min(far.distance, s.cap);
        thresholds.push_back(threshold);
        stack.push_back({s.first, far.index, threshold});
        stack.push_back({far.index, s.last, threshold});
    }
    std::sort(thresholds.begin(), thresholds.end(), std::greater<>());
    return thresholds;
}

// The tree opens segments a band of thresholds at a time, not strictly in
// order, so the k-th largest threshold must still come out exactly: asked
// for in rising order of k on one tree (each call going on from the last),
// and for single ks on fresh trees. The series hold thresholds tied across
// repeats, spread over dozens of factors of two, and equal to zero.
TEST(SplitTree, KthThresholdIsTheKthLargestOfTheWholeTree) {
    for (const auto& s :
         {quillmere::test::periodic_series(1500), quillmere::test::equal_peaks(1000),
          quillmere::test::convex_ramp(1200), quillmere::test::same_double_runs(900)}) {
        const double scale = quillmere::test::value_scale_of(s.values);
        const std::vector<double> expected = plain_thresholds(s.timestamps, s.values, scale);
        const std::size_t count = expected.size();
        SplitTree rising(s.timestamps, s.values, scale);
        for (std::size_t k = 1; k <= count; k += 1 + k / 16) {
            EXPECT_EQ(rising.kth_threshold(k), expected[k - 1]) << s.name << " k " << k;
        }
        EXPECT_EQ(rising.kth_threshold(count + 1), -std::numeric_limits<double>::infinity())
            << s.name;
        for (const std::size_t k : {std::size_t{1}, count / 7, count / 2, count}) {
            if (k == 0) continue;
            SplitTree fresh(s.timestamps, s.values, scale);
            EXPECT_EQ(fresh.kth_threshold(k), expected[k - 1]) << s.name << " fresh k " << k;
        }
    }
}

}  // namespace
