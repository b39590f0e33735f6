#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quillmere/quantisation.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::bits_of;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
const double DENORM = std::numeric_limits<double>::denorm_min();
constexpr std::uint32_t MAX32 = 4294967295u;

// Equal bit patterns, or both NaN (whose pattern the platform chooses).
::testing::AssertionResult same_doubles(const std::vector<double>& got,
                                        const std::vector<double>& expected) {
    if (got.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "sizes " << got.size() << " and " << expected.size();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool both_nan = std::isnan(got[i]) && std::isnan(expected[i]);
        if (!both_nan && bits_of(got[i]) != bits_of(expected[i])) {
            return ::testing::AssertionFailure()
                   << "at " << i << ": got " << ::testing::PrintToString(got[i]) << ", expected "
                   << ::testing::PrintToString(expected[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

struct WidthCase {
    const char* name;
    double span;
    double tolerance;
    std::int32_t bits;
};

void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class QuantisationWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(QuantisationWidth, ChoosesBits) {
    const WidthCase& c = GetParam();
    EXPECT_EQ(quantisation_width(c.span, c.tolerance), c.bits);
}

const WidthCase WIDTH_CASES[] = {
    // ceil(log2(ceil(r) + 1)), clamped to 1 ... 32.
    {"r_0_3", 0.3, 1.0, 1},
    {"r_1", 1.0, 1.0, 1},
    {"r_just_above_1", 1.0000001, 1.0, 2},
    {"r_4", 4.0, 1.0, 3},
    {"r_100", 100.0, 1.0, 7},
    {"r_255", 255.0, 1.0, 8},
    {"r_255_5", 255.5, 1.0, 9},
    {"r_1e6", 1e6, 1.0, 20},
    {"r_2_31_minus_1", 2147483647.0, 1.0, 31},
    {"r_2_31", 2147483648.0, 1.0, 32},
    {"r_2_32_clamped", 4294967296.0, 1.0, 32},
    {"r_1e12_clamped", 1e12, 1.0, 32},
    {"r_largest_finite_clamped", std::numeric_limits<double>::max(), 1.0, 32},
    {"r_tiny", 1e-300, 1.0, 1},
    {"r_zero", 0.0, 1.0, 1},
    // Tolerances that ask for no loss, or make no sense, get 32 bits.
    {"zero_tolerance", 1.0, 0.0, 32},
    {"negative_zero_tolerance", 1.0, -0.0, 32},
    {"negative_tolerance", 1.0, -0.25, 32},
    {"nan_tolerance", 1.0, NaN, 32},
    // -inf is a negative tolerance like any other; span / -inf is -0.0,
    // which must not slip through as a ratio of 0 (1 bit).
    {"negative_infinite_tolerance_gets_32_bits_like_any_negative", 1.0, -INF, 32},
    {"ratio_overflows", 1.0, DENORM, 32},
    {"infinite_span", INF, 1.0, 32},
    // An infinite tolerance allows any error.
    {"infinite_tolerance", 1.0, INF, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuantisationWidth, ::testing::ValuesIn(WIDTH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct QuantiseCase {
    const char* name;
    std::vector<double> values;
    double tolerance;
    double base;
    double span;
    std::int32_t bits;
    std::vector<std::uint32_t> codes;
    std::vector<double> restored;
};

void PrintTo(const QuantiseCase& c, std::ostream* os) { *os << c.name; }

class QuantiseValues : public ::testing::TestWithParam<QuantiseCase> {};

TEST_P(QuantiseValues, CodesAndRestores) {
    const QuantiseCase& c = GetParam();
    const QuantisedValues q = quantise_values(c.values, c.tolerance);
    EXPECT_EQ(bits_of(q.params.base), bits_of(c.base));
    EXPECT_EQ(bits_of(q.params.span), bits_of(c.span));
    EXPECT_EQ(q.params.bits, c.bits);
    EXPECT_EQ(q.codes, c.codes);
    EXPECT_TRUE(same_doubles(
        dequantise_values(q.codes, q.params.base, q.params.span, q.params.bits), c.restored));
}

const QuantiseCase QUANTISE_CASES[] = {
    {"bump_tolerance_quarter", {0.0, 1.0, 0.0}, 0.25, 0.0, 1.0, 3, {0, 7, 0}, {0.0, 1.0, 0.0}},
    // Of equal smallest values the first is the base, down to a zero's sign.
    {"negative_zero_first",
     {1.0, -0.0, 0.0, 1.0, 0.5},
     0.5,
     -0.0,
     1.0,
     2,
     {3, 0, 0, 3, 2},
     {1.0, 0.0, 0.0, 1.0, 0.6666666666666666}},
    {"positive_zero_first",
     {1.0, 0.0, 2.0, 1.0, -0.0},
     0.5,
     0.0,
     2.0,
     3,
     {4, 0, 7, 4, 0},
     {1.1428571428571428, 0.0, 2.0, 1.1428571428571428, 0.0}},
    // 0.5 lies exactly halfway and rounds away from zero.
    {"half_rounds_up", {0.0, 0.5, 1.0}, 1.0, 0.0, 1.0, 1, {0, 1, 1}, {0.0, 1.0, 1.0}},
    // 10.3 - 10.0 is 0.3000000000000007, so x is just above 4.5.
    {"just_above_half",
     {10.0, 10.3, 11.0},
     0.1,
     10.0,
     1.0,
     4,
     {0, 5, 15},
     {10.0, 10.333333333333334, 11.0}},
    {"negative_values",
     {-5.0, -3.0, -1.0},
     0.5,
     -5.0,
     4.0,
     4,
     {0, 8, 15},
     {-5.0, -2.8666666666666667, -1.0}},
    {"tolerance_above_span", {0.0, 0.3, 1.0}, 5.0, 0.0, 1.0, 1, {0, 0, 1}, {0.0, 0.0, 1.0}},
    // Order of the values does not matter for base and span.
    {"unsorted", {3.0, 1.0, 2.0}, 1.0, 1.0, 2.0, 2, {3, 0, 2}, {3.0, 1.0, 2.333333333333333}},
    // Equal values: span 0, one bit, every code 0, whatever the tolerance.
    {"single_value", {3.5}, 0.1, 3.5, 0.0, 1, {0}, {3.5}},
    {"equal_values_zero_tolerance", {2.0, 2.0, 2.0}, 0.0, 2.0, 0.0, 1, {0, 0, 0}, {2.0, 2.0, 2.0}},
    {"equal_values_nan_tolerance", {-1.0, -1.0}, NaN, -1.0, 0.0, 1, {0, 0}, {-1.0, -1.0}},
    // 32 bits: codes reach 4294967295, and 2^31 * (2^32 - 1) / 2^32 =
    // 2147483647.5 rounds away from zero.
    {"thirty_two_bits",
     {0.0, 2147483648.0, 4294967296.0},
     1.0,
     0.0,
     4294967296.0,
     32,
     {0, 2147483648u, MAX32},
     {0.0, 2147483648.5, 4294967296.0}},
    {"zero_tolerance_gives_32_bits", {0.0, 1.0}, 0.0, 0.0, 1.0, 32, {0, MAX32}, {0.0, 1.0}},
    {"negative_tolerance_gives_32_bits", {0.0, 1.0}, -1.0, 0.0, 1.0, 32, {0, MAX32}, {0.0, 1.0}},
    {"nan_tolerance_gives_32_bits", {0.0, 1.0}, NaN, 0.0, 1.0, 32, {0, MAX32}, {0.0, 1.0}},
    {"infinite_tolerance_gives_1_bit",
     {0.0, 0.4, 1.0},
     INF,
     0.0,
     1.0,
     1,
     {0, 0, 1},
     {0.0, 0.0, 1.0}},
    // A subnormal span makes maxcode / span overflow to infinity. The
    // smallest value is pinned to code 0 and everything above it to maxcode;
    // the restored values all come back as the base.
    {"subnormal_span_one_bit", {0.0, DENORM}, 1e-300, 0.0, DENORM, 1, {0, 1}, {0.0, 0.0}},
    {"subnormal_span_32_bits",
     {-DENORM, 0.0, DENORM},
     0.0,
     -DENORM,
     2 * DENORM,
     32,
     {0, MAX32, MAX32},
     {-DENORM, -DENORM, -DENORM}},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuantiseValues, ::testing::ValuesIn(QUANTISE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Below 32 bits the level spacing is at most the tolerance, so every value
// comes back within half a tolerance (up to rounding).
TEST(QuantiseValues, RestoresWithinHalfATolerance) {
    const auto s = quillmere::test::random_series(3000, 9);
    for (const double tolerance : {10.0, 1.0, 0.1, 1e-3, 1e-6}) {
        const QuantisedValues q = quantise_values(s.values, tolerance);
        ASSERT_LT(q.params.bits, 32);
        const std::vector<double> restored =
            dequantise_values(q.codes, q.params.base, q.params.span, q.params.bits);
        for (std::size_t i = 0; i < restored.size(); ++i) {
            ASSERT_LE(std::fabs(restored[i] - s.values[i]), tolerance * 0.5 * (1 + 1e-9))
                << "tolerance " << tolerance << " at " << i;
        }
    }
}

// Codes are the scaled position rounded half away from zero. The ties and
// their neighbours one ulp either side are where a rounding shortcut goes
// wrong (0.49999999999999994 + 0.5 rounds up to 1 in double), and the ends
// of the code range are where it could overflow.
TEST(QuantiseValues, RoundsHalfAwayFromZeroAtTiesAndEnds) {
    for (const std::int32_t bits : {3, 20, 32}) {
        const double top = std::ldexp(1.0, bits) - 1.0;
        // Values on a span of exactly top, so the scale is 1 and the scaled
        // position is the value itself.
        std::vector<double> values{0.0, top};
        for (const double whole : {0.0, 1.0, 2.0, 5.0, top - 2.0, top - 1.0}) {
            for (const double tie : {whole + 0.5, whole + 0.25, whole + 0.75}) {
                values.push_back(tie);
                values.push_back(std::nextafter(tie, -INF));
                values.push_back(std::nextafter(tie, INF));
            }
        }
        values.push_back(std::nextafter(top, -INF));
        values.push_back(0.49999999999999994);
        const QuantisedValues q = quantise_values(values, 1.0);
        ASSERT_EQ(q.params.bits, bits);
        ASSERT_EQ(q.params.span, top);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double expected = std::round(values[i]);
            EXPECT_EQ(q.codes[i], static_cast<std::uint32_t>(expected))
                << "bits " << bits << " value " << values[i];
        }
    }
}

struct DequantiseCase {
    const char* name;
    std::vector<std::uint32_t> codes;
    double base;
    double span;
    std::int32_t bits;
    std::vector<double> expected;
};

void PrintTo(const DequantiseCase& c, std::ostream* os) { *os << c.name; }

class DequantiseValues : public ::testing::TestWithParam<DequantiseCase> {};

TEST_P(DequantiseValues, RestoresValues) {
    const DequantiseCase& c = GetParam();
    EXPECT_TRUE(same_doubles(dequantise_values(c.codes, c.base, c.span, c.bits), c.expected));
}

const DequantiseCase DEQUANTISE_CASES[] = {
    {"no_codes", {}, 1.0, 1.0, 3, {}},
    // Division by the scale, not multiplication by span / maxcode (which
    // would give 0.09999999999999999 here).
    {"divides_by_scale", {0, 1, 2, 3}, 0.0, 0.3, 2, {0.0, 0.1, 0.2, 0.3}},
    {"adds_base_last", {0, 5, 15}, 10.0, 1.0, 4, {10.0, 10.333333333333334, 11.0}},
    {"largest_code", {MAX32}, 0.0, 1.0, 32, {1.0}},
    // A zero width or a span that is not positive gives the base.
    {"bits_zero", {0, 5, 9}, 2.5, 1.0, 0, {2.5, 2.5, 2.5}},
    {"span_zero", {0, 1, 200}, -4.0, 0.0, 8, {-4.0, -4.0, -4.0}},
    {"span_negative_zero", {3}, 1.0, -0.0, 8, {1.0}},
    {"span_negative", {0, 1, 2}, 7.0, -1.0, 2, {7.0, 7.0, 7.0}},
    // NaN is not <= 0: the division runs and gives NaN.
    {"span_nan", {0, 1}, 0.0, NaN, 3, {NaN, NaN}},
    // Widths a damaged header may carry; the shift is taken modulo 64, so 33
    // gives 2^33 - 1 levels, 64 gives maxcode 0 (x / 0) and 255 gives 2^63 - 1.
    {"bits_33", {0, 1}, 0.0, 1.0, 33, {0.0, 1.0 / 8589934591.0}},
    {"bits_64", {0, 1, 2}, 0.0, 1.0, 64, {NaN, INF, INF}},
    {"bits_255", {0, 1}, 0.0, 1.0, 255, {0.0, std::ldexp(1.0, -63)}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DequantiseValues, ::testing::ValuesIn(DEQUANTISE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
