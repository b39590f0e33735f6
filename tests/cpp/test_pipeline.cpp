#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/bounded.hpp"
#include "quillmere/interpolation.hpp"
#include "quillmere/pipeline.hpp"
#include "quillmere/rdp.hpp"
#include "quillmere/rdpn.hpp"
#include "quillmere/simplification.hpp"
#include "quillmere/stream_decoder.hpp"
#include "quillmere/stream_format.hpp"
#include "quillmere/vw.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::bits_of;
using quillmere::test::kept_indices;
using quillmere::test::message_of;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Timestamps = std::vector<std::int64_t>;
using Values = std::vector<double>;

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
const double DMAX = std::numeric_limits<double>::max();

constexpr SimplifyMode RDP = SimplifyMode::RDP;
constexpr SimplifyMode VW = SimplifyMode::VW;
constexpr SimplifyMode RDPN = SimplifyMode::RDPN;

const char* mode_name(SimplifyMode mode) { return simplifier_of(mode).name; }

// Whether the mode's step codes the values itself, within epsilon as its bound.
bool codes_its_own_values(SimplifyMode mode) {
    return simplifier_of(mode).quantisation == Quantisation::OWN_CODES;
}

Series decode(const Bytes& s) { return decode_stream(s.data(), s.size()); }

// The largest distance of an input value from the decoded curve, measured
// independently of the pipeline through interpolate_at, which evaluates the
// same line the same way.
double max_error_against(const Timestamps& ts, const Values& vs, const Series& decoded) {
    double m = 0.0;
    for (std::size_t i = 0; i < ts.size(); ++i) {
        const double e =
            std::fabs(vs[i] - interpolate_at(decoded.timestamps, decoded.values, ts[i]));
        if (e > m) m = e;
    }
    return m;
}

// ------------------------------------------------------- worked examples

struct PipelineCase {
    const char* name;
    Timestamps timestamps;
    Values values;
    SimplifyMode mode;
    double epsilon;
    std::uint64_t n_out;
    Timestamps kept;
    std::int32_t bits;
    double max_error;
};

void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class CompressSeries : public ::testing::TestWithParam<PipelineCase> {};

TEST_P(CompressSeries, KeepsPointsChoosesWidthAndMeasuresError) {
    const PipelineCase& c = GetParam();
    CompressStats stats;
    const Bytes s = compress_series(c.timestamps, c.values, c.mode, c.epsilon, c.n_out, &stats);
    ASSERT_GE(s.size(), HEADER_SIZE);
    const Series d = decode(s);
    EXPECT_EQ(d.timestamps, c.kept);
    EXPECT_EQ(stats.quant_bits, c.bits);
    EXPECT_EQ(s[6], c.bits);
    EXPECT_EQ(s[5], static_cast<std::uint8_t>(c.mode));
    EXPECT_EQ(bits_of(stats.max_error), bits_of(c.max_error)) << stats.max_error;
}

const Timestamps T5{0, 1000, 2000, 3000, 4000};
const Values TENT{0, 1, 2, 1, 0};
const Values PEAK{0, 0, 1, 0, 0};
const Timestamps T6{0, 1, 2, 3, 4, 5};
const Values FLOOR{0, 3, 0, 0, 0, 3};
const Values EQUAL{2.5, 2.5, 2.5, 2.5, 2.5};
// Quantisation error of the value 1 over [0, 2]: at 20 bits it becomes code
// 524288 of 1048575, at 8 bits code 128 of 255.
const double Q20 = 9.536752259009518e-07;
const double Q8 = 0.0039215686274509665;

const PipelineCase PIPELINE_CASES[] = {
    // One point: one bit, code 0, no error.
    {"single_point_rdp", {5}, {7.25}, RDP, 0.1, 0, {5}, 1, 0.0},
    {"single_point_vw", {5}, {7.25}, VW, 0.0, 3, {5}, 1, 0.0},
    {"single_point_rdpn", {5}, {7.25}, RDPN, 0.0, 3, {5}, 1, 0.0},
    // RDP: the tolerance is epsilon itself.
    {"rdp_bump", {1000, 2000, 3000}, {0, 1, 0}, RDP, 0.25, 0, {1000, 2000, 3000}, 3, 0.0},
    // VW keeping every point: no simplification error, epsilon 0, so the
    // tolerance is value_scale / 1e6 = 2e-6 and the width 20. The only error
    // is quantisation's at the value 1: code 524288 of 1048575 over [0, 2].
    {"vw_n_out_n", T5, TENT, VW, 0.0, 5, T5, 20, Q20},
    {"vw_n_out_above_n", T5, TENT, VW, 0.0, 6, T5, 20, Q20},
    // The dropped points lie on the kept segments: m is 0 again.
    {"vw_n_out_3", T5, TENT, VW, 0.0, 3, {0, 2000, 4000}, 20, 0.0},
    // The simplification error decides: m = 3 over a span of 3 is one bit.
    {"vw_floor_example", T6, FLOOR, VW, 0.0, 3, {0, 2, 5}, 1, 3.0},
    // value_scale comes from every value, the dropped peak included; the
    // kept values are equal.
    {"vw_drops_the_peak", {0, 1, 2}, {0, 100, 0}, VW, 0.0, 2, {0, 2}, 1, 100.0},
    // RDP-N keeping every point: epsilon is the tolerance when positive, and
    // value_scale / 1e6 otherwise.
    {"rdpn_keeps_all_epsilon", T5, TENT, RDPN, 0.01, 5, T5, 8, Q8},
    {"rdpn_keeps_all_zero_epsilon", T5, TENT, RDPN, 0.0, 9, T5, 20, Q20},
    {"rdpn_keeps_all_negative_epsilon", T5, TENT, RDPN, -1.0, 9, T5, 20, Q20},
    {"rdpn_keeps_all_nan_epsilon", T5, TENT, RDPN, NaN, 9, T5, 20, Q20},
    // value_scale is at least 1: the fallback tolerance for a range of 0.5 is
    // 1e-6, not 5e-7 (19 bits, not 20).
    {"rdpn_fallback_scale_at_least_one", {0, 1, 2}, {0, 0.5, 0}, RDPN, 0.0, 3, {0, 1, 2}, 19, 0.0},
    // A positive simplification error wins over epsilon: m = 0.5, span 1.
    {"rdpn_error_beats_epsilon", T5, PEAK, RDPN, 0.001, 3, {0, 2000, 4000}, 2, 0.5},
    // All values equal: one bit and no error, whatever the mode.
    {"equal_values_rdp", T5, EQUAL, RDP, 0.0, 0, {0, 4000}, 1, 0.0},
    {"equal_values_rdp_negative_epsilon", T5, EQUAL, RDP, -1.0, 0, T5, 1, 0.0},
    {"equal_values_vw", T5, EQUAL, VW, 0.0, 3, {0, 2000, 4000}, 1, 0.0},
    {"equal_values_rdpn", T5, EQUAL, RDPN, 0.0, 3, {0, 4000}, 1, 0.0},
    // Kept timestamps 2^63 ns and more apart: the dropped middle point lies
    // exactly on the line between the ends.
    {"extreme_timestamps_rdp",
     {I64_MIN, 0, I64_MAX},
     {0, 0.5, 1},
     RDP,
     0.1,
     0,
     {I64_MIN, I64_MAX},
     4,
     0.0},
    {"extreme_timestamps_vw",
     {I64_MIN, 0, I64_MAX},
     {0, 0.5, 1},
     VW,
     0.0,
     2,
     {I64_MIN, I64_MAX},
     20,
     0.0},
    {"extreme_timestamps_rdpn",
     {I64_MIN, 0, I64_MAX},
     {0, 0.5, 1},
     RDPN,
     0.0,
     2,
     {I64_MIN, I64_MAX},
     20,
     0.0},
    {"extreme_timestamps_all_kept",
     {I64_MIN, 0, I64_MAX},
     {0, 1, 0},
     RDP,
     0.1,
     0,
     {I64_MIN, 0, I64_MAX},
     4,
     0.0},
};

INSTANTIATE_TEST_SUITE_P(Cases, CompressSeries, ::testing::ValuesIn(PIPELINE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompressSeries, WritesTheThreePointExampleStream) {
    const Bytes expected{'Q', 'L', 'M', 'R', 1,    0,    3,    0,    0,    0,    0,    0,    0,   0,
                         0,   0,   0,   0,   0,    0,    0,    0,    0xF0, 0x3F, 3,    0,    0,   0,
                         3,   0,   0,   0,   0x00, 0x0E, 0x0D, 0xE8, 0x07, 0xE8, 0x07, 0xE8, 0x07};
    EXPECT_EQ(compress_series(Timestamps{1000, 2000, 3000}, Values{0, 1, 0}, RDP, 0.25, 0),
              expected);
}

TEST(CompressSeries, SinglePointStreamAndStatistics) {
    for (const SimplifyMode mode : test::modes_where([](const Simplifier& entry) {
             return entry.quantisation != Quantisation::OWN_CODES;
         })) {
        CompressStats stats;
        const Bytes s = compress_series(Timestamps{5}, Values{-3.0}, mode, 0.5, 4, &stats);
        Bytes expected{'Q', 'L', 'M', 'R', 1, static_cast<std::uint8_t>(mode), 1, 0};
        append_f64_le(expected, -3.0);
        append_f64_le(expected, 0.0);
        append_u32_le(expected, 1);
        append_u32_le(expected, 1);
        expected.push_back(0x00);
        expected.push_back(0x05);
        EXPECT_EQ(s, expected) << mode_name(mode);
        EXPECT_EQ(stats.n_input, 1u);
        EXPECT_EQ(stats.n_kept, 1u);
        EXPECT_EQ(stats.bytes_raw, 16u);
        EXPECT_EQ(stats.bytes_compressed, 34u);
        EXPECT_EQ(stats.ratio, 16.0 / 34.0);
        EXPECT_EQ(stats.max_error, 0.0);
        EXPECT_EQ(stats.quant_bits, 1);
    }
}

// ------------------------------------------------ properties of every call

struct RunCase {
    SimplifyMode mode;
    double epsilon;
    std::uint64_t n_out;
};

TEST(CompressSeries, StatisticsAndStreamAgreeOnRandomSeries) {
    // Every mode at every setting: each reads the one it takes. A step that
    // codes its own values takes epsilon as a bound, which must be positive.
    std::vector<RunCase> runs;
    for (const SimplifyMode mode : test::all_modes()) {
        for (const auto& [epsilon, n_out] :
             {std::pair{0.5, 2}, {0.02, 7}, {0.0, 3}, {0.1, 40}, {3.0, 150}, {0.0, 2000}}) {
            if (epsilon == 0.0 && codes_its_own_values(mode)) continue;
            runs.push_back({mode, epsilon, static_cast<std::uint64_t>(n_out)});
        }
    }
    for (const std::size_t n : {2u, 3u, 50u, 700u}) {
        for (const int levels : {0, 3}) {
            const auto s =
                quillmere::test::random_series(n, 500 + n + levels, levels, 1700000000000000000);
            const double scale = quillmere::test::value_scale_of(s.values);
            for (const RunCase& r : runs) {
                SCOPED_TRACE(::testing::Message()
                             << mode_name(r.mode) << " eps " << r.epsilon << " n_out " << r.n_out
                             << " n " << n << " levels " << levels);
                CompressStats stats;
                const Bytes stream =
                    compress_series(s.timestamps, s.values, r.mode, r.epsilon, r.n_out, &stats);
                EXPECT_EQ(compress_series(s.timestamps, s.values, r.mode, r.epsilon, r.n_out),
                          stream);

                // The kept points are the mode's step's, ends included.
                const Simplification step = simplify(s.timestamps, s.values, r.mode, r.epsilon,
                                                     r.n_out, scale, value_range(s.values));
                const std::vector<std::size_t> kept_at =
                    step.keep.empty() ? step.kept : kept_indices(step.keep);
                Timestamps kept;
                for (const std::size_t i : kept_at) kept.push_back(s.timestamps[i]);
                const Series d = decode(stream);
                EXPECT_EQ(d.timestamps, kept);
                ASSERT_GE(d.timestamps.size(), 2u);
                EXPECT_EQ(d.timestamps.front(), s.timestamps.front());
                EXPECT_EQ(d.timestamps.back(), s.timestamps.back());

                // Header and statistics.
                EXPECT_EQ(stream[5], static_cast<std::uint8_t>(r.mode));
                EXPECT_EQ(read_u32_le(stream.data(), 24), d.timestamps.size());
                EXPECT_EQ(read_u32_le(stream.data(), 28), n);
                EXPECT_EQ(stats.n_input, n);
                EXPECT_EQ(stats.n_kept, d.timestamps.size());
                EXPECT_EQ(stats.bytes_raw, 16u * n);
                EXPECT_EQ(stats.bytes_compressed, stream.size());
                EXPECT_EQ(stats.ratio,
                          static_cast<double>(16u * n) / static_cast<double>(stream.size()));
                EXPECT_EQ(stats.quant_bits, stream[6]);
                EXPECT_GE(stats.quant_bits, 1);
                EXPECT_LE(stats.quant_bits, 32);
                EXPECT_EQ(bits_of(stats.max_error),
                          bits_of(max_error_against(s.timestamps, s.values, d)));
                if (codes_its_own_values(r.mode)) {
                    EXPECT_LE(stats.max_error, r.epsilon);
                }
            }
        }
    }
}

// A compression codes its kept points a block at a time and the writer codes
// them again a stretch at a time, finding a stretch of flagged points from
// the nearest noted rank. On series long enough to be written in stretches,
// kept densely (flags) or sparsely (indices), the stream and statistics are
// those of the kept points gathered into arrays, coded, measured and written
// whole.
TEST(CompressSeries, LongStreamsMatchTheKeptPointsWrittenWhole) {
    const RunCase runs[] = {
        {RDP, 0.0, 0}, {RDP, 0.01, 0},     {RDP, 0.05, 0},
        {RDP, 0.2, 0}, {RDPN, 0.0, 40000}, {VW, 0.0, 35000},
    };
    for (const std::size_t n : {std::size_t{40961}, std::size_t{70001}}) {
        for (const int levels : {0, 3}) {
            const auto s =
                quillmere::test::random_series(n, 900 + n + levels, levels, 1700000000000000000);
            for (const RunCase& r : runs) {
                SCOPED_TRACE(::testing::Message() << mode_name(r.mode) << " eps " << r.epsilon
                                                  << " n " << n << " levels " << levels);
                CompressStats stats;
                const Bytes stream =
                    compress_series(s.timestamps, s.values, r.mode, r.epsilon, r.n_out, &stats);

                const Simplification simplification =
                    check_and_simplify(s.timestamps, s.values, r.mode, r.epsilon, r.n_out);
                const std::vector<std::size_t> kept = simplification.keep.empty()
                                                          ? simplification.kept
                                                          : kept_indices(simplification.keep);
                CompressStats whole_stats;
                const Bytes whole = write_kept_points(s.timestamps, s.values, r.mode, kept,
                                                      simplification.tolerance, &whole_stats);
                EXPECT_EQ(stream, whole);
                EXPECT_EQ(stats.n_kept, whole_stats.n_kept);
                EXPECT_EQ(stats.bytes_compressed, whole_stats.bytes_compressed);
                EXPECT_EQ(bits_of(stats.max_error), bits_of(whole_stats.max_error));
                EXPECT_EQ(stats.quant_bits, whole_stats.quant_bits);
            }
        }
    }
}

// RDP passes epsilon on unchecked; whatever it is, the stream decodes and
// the result is the same every time. Tolerances asking for no loss (zero,
// negative, NaN) get 32 bits.
struct EpsilonCase {
    const char* name;
    double epsilon;
    std::size_t kept;  // 0: the ends and whatever lies off the chord
    std::int32_t bits;
};

void PrintTo(const EpsilonCase& c, std::ostream* os) { *os << c.name; }

class RdpEpsilon : public ::testing::TestWithParam<EpsilonCase> {};

TEST_P(RdpEpsilon, GivesADecodableStream) {
    const EpsilonCase& c = GetParam();
    const auto s = quillmere::test::random_series(300, 17);
    CompressStats stats;
    const Bytes stream = compress_series(s.timestamps, s.values, RDP, c.epsilon, 0, &stats);
    EXPECT_EQ(compress_series(s.timestamps, s.values, RDP, c.epsilon, 0), stream);
    const Series d = decode(stream);
    if (c.kept != 0) {
        EXPECT_EQ(d.timestamps.size(), c.kept);
    }
    EXPECT_EQ(stats.quant_bits, c.bits);
    EXPECT_EQ(bits_of(stats.max_error), bits_of(max_error_against(s.timestamps, s.values, d)));
    EXPECT_TRUE(std::isfinite(stats.max_error));
}

const EpsilonCase EPSILON_CASES[] = {
    {"zero", 0.0, 0, 32},
    {"negative_zero", -0.0, 0, 32},
    {"negative", -1.0, 300, 32},
    {"nan", NaN, 2, 32},
    {"infinite", INF, 2, 1},
    {"negative_infinite_gets_32_bits_like_any_negative", -INF, 300, 32},
};

INSTANTIATE_TEST_SUITE_P(Cases, RdpEpsilon, ::testing::ValuesIn(EPSILON_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refusals

struct RefusalCase {
    const char* name;
    Timestamps timestamps;
    Values values;
    std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CompressRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CompressRefuses, InEveryMode) {
    const RefusalCase& c = GetParam();
    for (const SimplifyMode mode : test::all_modes()) {
        CompressStats stats;
        stats.n_input = 12345;
        EXPECT_EQ(message_of<std::invalid_argument>(
                      [&] { compress_series(c.timestamps, c.values, mode, 0.1, 3, &stats); }),
                  c.message)
            << mode_name(mode);
        EXPECT_EQ(stats.n_input, 12345u) << "statistics written for a refused series";
    }
}

const std::string TOO_WIDE =
    "quillmere: value range too wide (largest minus smallest value overflows a double)";

const RefusalCase REFUSAL_CASES[] = {
    {"different_lengths", {0, 1}, {0.0}, "quillmere: timestamps and values have different lengths"},
    {"empty", {}, {}, "quillmere: empty input"},
    {"not_increasing",
     {0, 2, 2},
     {0, 0, 0},
     "quillmere: timestamps not strictly increasing at index 2"},
    {"non_finite", {0, 1, 2}, {0, INF, 0}, "quillmere: non-finite value at index 1"},
    {"range_overflows", {0, 1}, {-DMAX, DMAX}, TOO_WIDE},
    {"range_overflows_inside", {0, 1, 2, 3}, {0, DMAX, 0, -DMAX / 2}, TOO_WIDE},
    // The series is validated before its range is taken.
    {"ordering_before_range",
     {1, 0},
     {-DMAX, DMAX},
     "quillmere: timestamps not strictly increasing at index 1"},
    {"finiteness_before_range",
     {0, 1, 2},
     {-DMAX, DMAX, NaN},
     "quillmere: non-finite value at index 2"},
};

INSTANTIATE_TEST_SUITE_P(Cases, CompressRefuses, ::testing::ValuesIn(REFUSAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A series long enough to be checked in stretches on every core, in the
// same pass that builds the boxes RDP and RDP-N search with, is refused as
// a short one is: the first fault in the same order, in the same words,
// wherever it lies (a stretch's first point, the short last block, a
// lane of the vector loops).
TEST(CompressRefuses, ALongSeriesAsAShortOne) {
    constexpr std::size_t n = (std::size_t{1} << 18) + 77;
    const std::string disorder = "quillmere: timestamps not strictly increasing at index ";
    const std::string non_finite = "quillmere: non-finite value at index ";
    struct Fault {
        const char* name;
        std::vector<std::size_t> disorders;
        std::vector<std::pair<std::size_t, double>> values;
        std::string message;
    };
    const std::size_t stretch_start = std::size_t{1} << 17;
    const std::vector<Fault> faults = {
        {"disorder_at_a_stretch_start",
         {stretch_start},
         {},
         disorder + std::to_string(stretch_start)},
        {"disorder_at_the_end", {n - 1}, {}, disorder + std::to_string(n - 1)},
        {"disorder_late_before_nan_early", {n - 5}, {{7, NaN}}, disorder + std::to_string(n - 5)},
        {"nan_in_the_short_last_block", {}, {{n - 2, NaN}}, non_finite + std::to_string(n - 2)},
        {"nan_in_a_vector_lane",
         {},
         {{64 * 1000 + 3, NaN}},
         non_finite + std::to_string(64000 + 3)},
        {"infinity", {}, {{n / 2, INF}}, non_finite + std::to_string(n / 2)},
        {"negative_infinity", {}, {{3, -INF}}, non_finite + std::to_string(3)},
        {"range_overflows", {}, {{10, -DMAX}, {n - 2, DMAX}}, TOO_WIDE},
        {"ordering_before_range",
         {n - 1},
         {{10, -DMAX}, {20, DMAX}},
         disorder + std::to_string(n - 1)},
    };
    for (const Fault& fault : faults) {
        Timestamps ts(n);
        for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i) * 1000;
        Values vs(n);
        for (std::size_t i = 0; i < n; ++i) vs[i] = std::sin(static_cast<double>(i) * 0.01);
        for (const std::size_t i : fault.disorders) ts[i] = ts[i - 1];
        for (const auto& [i, v] : fault.values) vs[i] = v;
        for (const SimplifyMode mode :
             test::modes_where([](const Simplifier& entry) { return entry.searches_with_boxes; })) {
            EXPECT_EQ(message_of<std::invalid_argument>(
                          [&] { compress_series(ts, vs, mode, 0.1, 1000); }),
                      fault.message)
                << fault.name << ", " << mode_name(mode);
        }
    }
    const Timestamps ts(n, 0);
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { compress_series(ts, Values(n - 1, 0.0), RDP, 0.1, 0); }),
              "quillmere: timestamps and values have different lengths");
}

// A range of exactly the largest double still fits.
TEST(CompressSeries, AcceptsTheWidestRangeThatFits) {
    const Timestamps ts{0, 1, 2, 3, 4, 5};
    const Values vs{-DMAX / 2, DMAX / 2, 0.0, DMAX / 4, -DMAX / 2, 1.0};
    for (const SimplifyMode mode : test::all_modes()) {
        CompressStats stats;
        // A bound (for a step that codes its own values) must be one that
        // 32-bit codes reach.
        const double epsilon = codes_its_own_values(mode) ? DMAX / 1e3 : 1.0;
        const Bytes s = compress_series(ts, vs, mode, epsilon, 3, &stats);
        const Series d = decode(s);
        ASSERT_GE(d.timestamps.size(), 2u) << mode_name(mode);
        EXPECT_EQ(d.timestamps.front(), 0) << mode_name(mode);
        EXPECT_EQ(d.timestamps.back(), 5) << mode_name(mode);
        EXPECT_EQ(bits_of(stats.max_error), bits_of(max_error_against(ts, vs, d)))
            << mode_name(mode);
    }
}

}  // namespace

// Flags are read eight at a time: every position within and across a word,
// lengths that leave a tail, and flags other than 1 (any non-zero byte keeps
// its point) must come out as the plain loop gives them.
TEST(KeptPointIndices, MatchesAByteByByteReading) {
    std::vector<KeepMask> masks{{}, {1}, {0, 0, 0}, KeepMask(8, 1), KeepMask(17, 0)};
    for (std::size_t at = 0; at < 19; ++at) {
        KeepMask one(19, 0);
        one[at] = at % 3 == 0 ? 1 : static_cast<std::uint8_t>(0x10 << (at % 4));
        masks.push_back(one);
    }
    std::mt19937_64 rng(5);
    for (const std::size_t n : {63u, 64u, 1001u}) {
        KeepMask mask(n);
        for (auto& flag : mask) flag = rng() % 5 == 0 ? static_cast<std::uint8_t>(rng()) : 0;
        masks.push_back(mask);
    }
    for (const KeepMask& mask : masks) {
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (mask[i] != 0) expected.push_back(i);
        }
        EXPECT_EQ(kept_point_indices(mask), expected) << "length " << mask.size();
        std::vector<std::size_t> reused{7, 8, 9};  // whatever a previous call left
        kept_point_indices_into(mask, reused);
        EXPECT_EQ(reused, expected) << "length " << mask.size();
    }
}
