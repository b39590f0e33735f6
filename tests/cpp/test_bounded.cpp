#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/bounded.hpp"
#include "quillmere/interpolation.hpp"
#include "quillmere/stream_decoder.hpp"
#include "quillmere/stream_writer.hpp"
#include "quillmere/timestamp_difference.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::message_of;

namespace {

using Timestamps = std::vector<std::int64_t>;
using Values = std::vector<double>;

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
const double DMAX = std::numeric_limits<double>::max();
const double DENORM = std::numeric_limits<double>::denorm_min();
const SimplifyMode BOUNDED_MODE = static_cast<SimplifyMode>(3);

struct SeriesCase {
    const char* name;
    Timestamps timestamps;
    Values values;
};

void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.name; }

Timestamps regular_clock(std::size_t n, std::int64_t first = 0, std::int64_t step = 1000) {
    Timestamps ts(n);
    for (std::size_t i = 0; i < n; ++i) ts[i] = first + static_cast<std::int64_t>(i) * step;
    return ts;
}

// Gaps from one nanosecond to a quarter of an hour, in no pattern.
Timestamps irregular_clock(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Timestamps ts(n);
    std::int64_t t = -5'000'000'000'000;
    for (std::size_t i = 0; i < n; ++i) {
        const int scale = static_cast<int>(rng() % 13);
        t += 1 + static_cast<std::int64_t>(rng() % 900) *
                     static_cast<std::int64_t>(std::pow(10, scale) / 1000 + 1);
        ts[i] = t;
    }
    return ts;
}

Values random_walk(std::size_t n, std::uint64_t seed, double step) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> gauss(0.0, step);
    Values vs(n);
    double v = 0.0;
    for (double& x : vs) x = (v += gauss(rng));
    return vs;
}

// Beats at 360 Hz: a narrow tall spike, a broad wave after it, baseline
// wander and noise on a 0.005 grid, as an ECG recorder delivers them.
SeriesCase ecg_like(std::size_t n) {
    std::mt19937_64 rng(208);
    std::normal_distribution<double> noise(0.0, 0.01);
    Timestamps ts(n);
    Values vs(n);
    for (std::size_t i = 0; i < n; ++i) {
        ts[i] = static_cast<std::int64_t>(std::llround(static_cast<double>(i) * 1e9 / 360.0));
        const double phase = std::fmod(static_cast<double>(i), 290.0);
        const double spike = 2.0 * std::exp(-std::pow((phase - 60.0) / 3.5, 2));
        const double wave = 0.35 * std::exp(-std::pow((phase - 150.0) / 25.0, 2));
        const double wander = 0.2 * std::sin(static_cast<double>(i) / 700.0);
        vs[i] = std::round((spike + wave + wander + noise(rng)) / 0.005) * 0.005;
    }
    return {"ecg_like", ts, vs};
}

std::vector<SeriesCase> adversarial_series() {
    std::vector<SeriesCase> out;
    out.push_back({"one_point", {5}, {3.25}});
    out.push_back({"two_points", {0, 10}, {1.0, -1.0}});
    out.push_back({"constant", regular_clock(50), Values(50, 7.5)});
    {
        Values vs(400, 0.0);
        for (std::size_t i = 0; i < vs.size(); i += 17) vs[i] = 1000.0;
        for (std::size_t i = 5; i < vs.size(); i += 23) vs[i] = -1000.0;
        out.push_back({"spikes", regular_clock(vs.size()), vs});
    }
    {
        Values vs(300);
        for (std::size_t i = 0; i < vs.size(); ++i)
            vs[i] = (i / 25 % 2 ? 10.0 : -3.0) * static_cast<double>(i / 25);
        out.push_back({"steps", regular_clock(vs.size()), vs});
    }
    {
        std::mt19937_64 rng(7);
        Values vs;
        double level = 0.0;
        while (vs.size() < 500) {
            level += static_cast<double>(static_cast<int>(rng() % 21) - 10);
            vs.insert(vs.end(), 1 + rng() % 40, level);
        }
        vs.resize(500);
        out.push_back({"constant_runs", irregular_clock(vs.size(), 3), vs});
    }
    {
        Values vs(300);
        for (std::size_t i = 0; i < vs.size(); ++i) {
            const double x = static_cast<double>(i);
            vs[i] = i < 100 ? 0.5 * x
                            : (i < 200 ? 50.0 - 2.0 * (x - 100.0) : -150.0 + 0.01 * (x - 200.0));
        }
        out.push_back({"ramps", regular_clock(vs.size()), vs});
    }
    {
        Values vs(200);
        for (std::size_t i = 0; i < vs.size(); ++i) vs[i] = i % 2 ? 1.0 : -1.0;
        out.push_back({"alternating", regular_clock(vs.size()), vs});
    }
    {
        Values vs = random_walk(300, 11, 1.0);
        for (double& v : vs) v = v * 1e298;
        out.push_back({"huge", regular_clock(vs.size()), vs});
    }
    {
        Values vs(100);
        for (std::size_t i = 0; i < vs.size(); ++i) vs[i] = (i % 3 ? 0.5 : -0.5) * DMAX;
        out.push_back({"range_of_dbl_max", regular_clock(vs.size()), vs});
    }
    {
        Values vs = random_walk(300, 12, 1.0);
        for (double& v : vs) v = v * 1e-300;
        out.push_back({"tiny", irregular_clock(vs.size(), 4), vs});
    }
    {
        std::mt19937_64 rng(13);
        Values vs(200);
        for (double& v : vs)
            v = static_cast<double>(static_cast<int>(rng() % 2001) - 1000) * DENORM;
        out.push_back({"subnormal", regular_clock(vs.size()), vs});
    }
    {
        Values vs = random_walk(300, 14, 1.0);
        for (double& v : vs) v += 1e9;
        out.push_back({"large_offset", irregular_clock(vs.size(), 5), vs});
    }
    out.push_back({"extreme_timestamps",
                   {I64_MIN, I64_MIN + 1, -1, 0, 1, I64_MAX - 1, I64_MAX},
                   {0.0, 5.0, -3.0, 2.0, 2.5, -1.0, 4.0}});
    out.push_back({"timestamps_2_63_apart", {I64_MIN, 0, I64_MAX}, {1.0, 3.0, 2.0}});
    out.push_back({"random_walk", irregular_clock(2000, 6), random_walk(2000, 15, 1.0)});
    out.push_back(ecg_like(3000));
    return out;
}

double range_of(const Values& vs) {
    double lo = vs[0];
    double hi = vs[0];
    for (const double v : vs) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return hi - lo;
}

struct Checked {
    std::size_t knots;
    double max_error;
};

// Writes the result as a stream, decodes it, and measures every input
// point against the decoded curve through interpolate_at, which evaluates
// the line exactly as the pipeline's error measurement does. Also checks
// what the result must look like whatever the series.
Checked decode_and_measure(const Timestamps& ts, const Values& vs, const BoundedSimplification& r) {
    const std::size_t n = ts.size();
    EXPECT_FALSE(r.kept.empty());
    EXPECT_EQ(r.kept.front(), 0u);
    EXPECT_EQ(r.kept.back(), n - 1);
    for (std::size_t j = 1; j < r.kept.size(); ++j) EXPECT_LT(r.kept[j - 1], r.kept[j]);
    EXPECT_EQ(r.quantised.codes.size(), r.kept.size());
    const QuantParams& p = r.quantised.params;
    EXPECT_GE(p.bits, 1);
    EXPECT_LE(p.bits, 32);
    const std::uint64_t maxcode = (std::uint64_t{1} << p.bits) - 1;
    for (const std::uint32_t c : r.quantised.codes) EXPECT_LE(c, maxcode);

    Timestamps kept_ts;
    for (const std::size_t i : r.kept) kept_ts.push_back(ts[i]);
    const std::vector<std::uint8_t> stream = encode_stream(BOUNDED_MODE, r.quantised, kept_ts, n);
    EXPECT_EQ(stream[5], 3u);
    const Series decoded = decode_stream(stream.data(), stream.size());
    EXPECT_EQ(decoded.timestamps, kept_ts);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e =
            std::fabs(vs[i] - interpolate_at(decoded.timestamps, decoded.values, ts[i]));
        if (!(e <= worst)) worst = e;  // a NaN error must show, not hide
    }
    return {r.kept.size(), worst};
}

double number_after(const std::string& text, const std::string& marker) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return std::nan("");
    double x = std::nan("");
    const char* first = text.data() + at + marker.size();
    std::from_chars(first, text.data() + text.size(), x);
    return x;
}

// ---------------------------------------------------------------- the bound

class BoundedSeries : public ::testing::TestWithParam<SeriesCase> {};

// At bounds from far below to far above the range: every reachable bound
// holds on the decoded stream, and every unreachable one is refused with
// the smallest bound that does hold.
TEST_P(BoundedSeries, TheBoundHoldsOrIsRefusedWithTheReachableOne) {
    const SeriesCase& c = GetParam();
    const double range = range_of(c.values);
    const double reachable = smallest_reachable_bound(c.values);
    for (const double fraction : {1e-12, 1e-6, 1e-3, 0.01, 0.05, 0.3, 1.0, 4.0}) {
        double bound = range > 0.0 ? fraction * range : fraction;
        if (!std::isfinite(bound)) bound = DMAX;
        if (!(bound > 0.0)) bound = DENORM;
        SCOPED_TRACE("bound " + std::to_string(fraction) + " of the range");
        try {
            const BoundedSimplification r = simplify_bounded(c.timestamps, c.values, bound);
            EXPECT_LE(decode_and_measure(c.timestamps, c.values, r).max_error, bound);
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_LT(bound, reachable) << message;
            EXPECT_EQ(message.rfind("quillmere: bound ", 0), 0u) << message;
            EXPECT_EQ(number_after(message, "the smallest reachable bound is "), reachable)
                << message;
        }
    }
}

// The bound an unreachable request names is itself reachable.
TEST_P(BoundedSeries, TheSmallestReachableBoundHolds) {
    const SeriesCase& c = GetParam();
    const double reachable = smallest_reachable_bound(c.values);
    if (!(reachable > 0.0)) return;  // equal values: exact at any bound
    const BoundedSimplification r = simplify_bounded(c.timestamps, c.values, reachable);
    EXPECT_LE(decode_and_measure(c.timestamps, c.values, r).max_error, reachable);
}

INSTANTIATE_TEST_SUITE_P(Adversarial, BoundedSeries, ::testing::ValuesIn(adversarial_series()),
                         [](const auto& info) { return std::string(info.param.name); });

// Equal values need no quantisation at all: the two ends on the one value.
TEST(Bounded, EqualValuesKeepTheEndsExactly) {
    const Timestamps ts = regular_clock(40, -20);
    const BoundedSimplification r = simplify_bounded(ts, Values(40, -2.5), 0.1);
    EXPECT_EQ(r.kept, (std::vector<std::size_t>{0, 39}));
    EXPECT_EQ(r.quantised.params.base, -2.5);
    EXPECT_EQ(r.quantised.params.span, 0.0);
    EXPECT_EQ(r.quantised.params.bits, 1);
    EXPECT_EQ(decode_and_measure(ts, Values(40, -2.5), r).max_error, 0.0);
}

// A straight line is one segment, whatever the bound.
TEST(Bounded, AStraightLineIsOneSegment) {
    const Timestamps ts = regular_clock(1000, 1'700'000'000'000'000'000, 2'777'778);
    Values vs(ts.size());
    for (std::size_t i = 0; i < vs.size(); ++i) vs[i] = 3.0 - 0.25 * static_cast<double>(i);
    for (const double bound : {1e-6, 0.01, 10.0}) {
        const BoundedSimplification r = simplify_bounded(ts, vs, bound);
        EXPECT_EQ(r.kept, (std::vector<std::size_t>{0, 999})) << bound;
        EXPECT_LE(decode_and_measure(ts, vs, r).max_error, bound);
    }
}

// A series long enough to be fitted in parallel blocks joins into one
// fit: the bound holds across the joins, the error it reports is the one
// measured on the whole decoded curve, the kept timestamps gathered block by
// block are the kept points' own, and the result is the same however
// the blocks were shared out among the threads.
TEST(Bounded, ALongSeriesJoinsItsBlocksIntoOneFit) {
    constexpr std::size_t n = 3 * (std::size_t{1} << 17) + 4321;
    const std::vector<SeriesCase> cases = {
        ecg_like(n), {"random_walk", irregular_clock(n, 9), random_walk(n, 10, 1.0)}};
    for (const SeriesCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double bound = 0.01 * range_of(c.values);
        const BoundedSimplification r = simplify_bounded(c.timestamps, c.values, bound);
        const Checked checked = decode_and_measure(c.timestamps, c.values, r);
        EXPECT_LE(checked.max_error, bound);
        EXPECT_EQ(r.max_error, checked.max_error);
        ASSERT_EQ(r.kept_timestamps.size(), r.kept.size());
        for (std::size_t i = 0; i < r.kept.size(); ++i) {
            ASSERT_EQ(r.kept_timestamps[i], c.timestamps[r.kept[i]]) << i;
        }
        const BoundedSimplification again = simplify_bounded(c.timestamps, c.values, bound);
        EXPECT_EQ(again.kept, r.kept);
        EXPECT_EQ(again.quantised.codes, r.quantised.codes);
    }
}

// ----------------------------------------------------------- fewer knots

// Knots on the sample values, each segment extended while every skipped
// sample stays within the bound of the chord: the plain greedy pass the
// bounded simplifier has to beat (and that still has its values to
// quantise, which the bounded one has already paid for).
std::size_t greedy_knots(const Timestamps& ts, const Values& vs, double bound) {
    std::size_t k0 = 0;
    std::size_t knots = 1;
    while (k0 + 1 < ts.size()) {
        std::size_t furthest = k0 + 1;
        double lo = -std::numeric_limits<double>::infinity();
        double hi = std::numeric_limits<double>::infinity();
        for (std::size_t k = k0 + 1; k < ts.size(); ++k) {
            const double dt = timestamp_difference(ts[k], ts[k0]);
            const double chord = (vs[k] - vs[k0]) / dt;
            if (chord >= lo && chord <= hi) furthest = k;
            lo = std::max(lo, (vs[k] - bound - vs[k0]) / dt);
            hi = std::min(hi, (vs[k] + bound - vs[k0]) / dt);
            if (lo > hi) break;
        }
        k0 = furthest;
        ++knots;
    }
    return knots;
}

TEST(Bounded, FewerKnotsThanAPlainGreedyOnAnEcg) {
    const SeriesCase ecg = ecg_like(20000);
    const double range = range_of(ecg.values);
    for (const double fraction : {0.01, 0.03, 0.05}) {
        const double bound = fraction * range;
        const BoundedSimplification r = simplify_bounded(ecg.timestamps, ecg.values, bound);
        const Checked checked = decode_and_measure(ecg.timestamps, ecg.values, r);
        EXPECT_LE(checked.max_error, bound);
        EXPECT_LT(checked.knots, greedy_knots(ecg.timestamps, ecg.values, bound))
            << "bound " << fraction << " of the range";
    }
}

// ------------------------------------------------------------- refusals

struct RefusalCase {
    const char* name;
    Values values;
    double bound;
    std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BoundedRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BoundedRefusal, NamesTheProblem) {
    const RefusalCase& c = GetParam();
    const Timestamps ts = regular_clock(c.values.size());
    EXPECT_EQ(message_of<std::invalid_argument>([&] { simplify_bounded(ts, c.values, c.bound); }),
              c.message);
}

const std::string NOT_POSITIVE = "quillmere: bound must be a finite number greater than 0, got ";

INSTANTIATE_TEST_SUITE_P(
    Bounds, BoundedRefusal,
    ::testing::Values(
        RefusalCase{"zero", {1.0, 2.0}, 0.0, NOT_POSITIVE + "0"},
        RefusalCase{"negative_zero", {1.0, 2.0}, -0.0, NOT_POSITIVE + "-0"},
        RefusalCase{"negative", {1.0, 2.0}, -0.5, NOT_POSITIVE + "-0.5"},
        RefusalCase{"nan", {1.0, 2.0}, std::nan(""), NOT_POSITIVE + "nan"},
        RefusalCase{
            "infinite", {1.0, 2.0}, std::numeric_limits<double>::infinity(), NOT_POSITIVE + "inf"},
        // 32-bit codes over a range of 4294967295 are one apart: no stream
        // can put every value of 0 ... 4294967295.5 within a quarter.
        RefusalCase{"finer_than_32_bit_codes",
                    {0.0, 4294967295.0, 0.5, 1.5},
                    0.25,
                    "quillmere: bound 0.25 is finer than a stream can hold for this series "
                    "(32-bit codes over its range); the smallest reachable bound is 0.5"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
