#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/validation.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::message_of;

namespace {

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

struct ValidationCase {
    std::string name;
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
    std::string message;  // empty: the series is accepted
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ValidateSeries : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidateSeries, ReportsTheFirstFaultOrAccepts) {
    const ValidationCase& c = GetParam();
    const std::string got =
        message_of<std::invalid_argument>([&] { validate_series(c.timestamps, c.values); });
    EXPECT_EQ(got, c.message.empty() ? "<no exception>" : c.message);
}

const std::string LENGTHS = "quillmere: timestamps and values have different lengths";
const std::string EMPTY = "quillmere: empty input";
const std::string ORDER = "quillmere: timestamps not strictly increasing at index ";
const std::string FINITE = "quillmere: non-finite value at index ";

// A NaN with its sign bit set and a payload, and a signalling NaN: every
// pattern with all exponent bits set is refused, whatever else it carries.
const double NEGATIVE_NAN_WITH_PAYLOAD = std::bit_cast<double>(std::uint64_t{0xFFF0000000000123});
const double SIGNALLING_NAN = std::bit_cast<double>(std::uint64_t{0x7FF0000000000001});

std::vector<std::int64_t> iota_timestamps(std::size_t n) {
    std::vector<std::int64_t> ts(n);
    for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i);
    return ts;
}

std::vector<ValidationCase> validation_cases() {
    std::vector<ValidationCase> cases = {
        // Lengths are compared before anything else.
        {"both_empty", {}, {}, EMPTY},
        {"timestamps_empty_values_not", {}, {1.0}, LENGTHS},
        {"values_empty_timestamps_not", {1}, {}, LENGTHS},
        {"lengths_beat_ordering_and_finiteness", {3, 2, 1}, {NaN, 1.0}, LENGTHS},
        // Ordering: the later point of the first offending pair.
        {"repeated_timestamp", {5, 5}, {1.0, 2.0}, ORDER + "1"},
        {"first_fault_only", {1, 3, 2, 2}, {0.0, 0.0, 0.0, 0.0}, ORDER + "2"},
        {"decreasing", {10, 9}, {0.0, 0.0}, ORDER + "1"},
        {"ordering_beats_earlier_nan", {0, 1, 2, 3, 3}, {NaN, 0.0, 0.0, 0.0, 0.0}, ORDER + "4"},
        {"ordering_beats_later_infinity", {0, 2, 1}, {0.0, 0.0, INF}, ORDER + "2"},
        // Signed comparison: -1 before 0 is in order, the wrap from the
        // largest to the smallest timestamp is not.
        {"negative_before_zero_in_order", {-1, 0}, {0.0, 0.0}, ""},
        {"max_then_min", {I64_MAX, I64_MIN}, {0.0, 0.0}, ORDER + "1"},
        // Finiteness, in ascending order.
        {"nan_at_one", {0, 1}, {1.0, NaN}, FINITE + "1"},
        {"negative_infinity_at_zero", {0, 1}, {-INF, 1.0}, FINITE + "0"},
        {"positive_infinity", {0, 1, 2}, {0.0, 0.0, INF}, FINITE + "2"},
        {"first_of_two_non_finite", {0, 1, 2, 3}, {0.0, NaN, 0.0, INF}, FINITE + "1"},
        {"negative_nan_with_payload", {0, 1}, {0.0, NEGATIVE_NAN_WITH_PAYLOAD}, FINITE + "1"},
        {"signalling_nan", {0}, {SIGNALLING_NAN}, FINITE + "0"},
        // Accepted.
        {"single_point", {42}, {3.5}, ""},
        {"single_point_extreme_timestamp", {I64_MIN}, {0.0}, ""},
        {"extreme_timestamps", {I64_MIN, I64_MAX}, {0.0, 0.0}, ""},
        {"extremes_around_zero", {I64_MIN, -1, 0, I64_MAX}, {0.0, 0.0, 0.0, 0.0}, ""},
        {"negative_zero_and_subnormals",
         {-3, -2, -1, 0},
         {-0.0, std::numeric_limits<double>::denorm_min(),
          -std::numeric_limits<double>::denorm_min(), 0.0},
         ""},
        {"largest_finite_values",
         {0, 1, 2},
         {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
          std::numeric_limits<double>::min()},
         ""},
    };

    // The index is written as plain decimal digits, however many there are.
    std::vector<std::int64_t> ts = iota_timestamps(1235);
    std::vector<double> vs(ts.size(), 0.0);
    ts[1234] = ts[1233];
    cases.push_back({"four_digit_ordering_index", ts, vs, ORDER + "1234"});
    ts = iota_timestamps(1235);
    vs[1000] = NaN;
    cases.push_back({"four_digit_finiteness_index", ts, vs, FINITE + "1000"});

    // Values are checked several at a time and in blocks: every lane of a
    // group of four, a later block, the tail past the last group of four,
    // and the first of two faults in one group are each found at their own
    // index.
    struct Fault {
        std::size_t index;
        double value;
    };
    const std::size_t long_n = 2 * 4096 + 7;
    for (const Fault fault :
         {Fault{4, NaN}, Fault{5, INF}, Fault{6, -INF}, Fault{7, NEGATIVE_NAN_WITH_PAYLOAD},
          Fault{4096 + 3, SIGNALLING_NAN}, Fault{long_n - 1, NaN}, Fault{long_n - 7, INF}}) {
        std::vector<double> values(long_n, 1.0);
        values[fault.index] = fault.value;
        cases.push_back({"long_series_fault_at_" + std::to_string(fault.index),
                         iota_timestamps(long_n), values, FINITE + std::to_string(fault.index)});
    }
    // Order is checked the same way: a repeated or a smaller timestamp in
    // each lane of a group, in a later block and in the tail.
    for (const std::size_t at : {std::size_t{1}, std::size_t{6}, std::size_t{7}, std::size_t{8},
                                 std::size_t{4096 + 2}, long_n - 1}) {
        for (const std::int64_t step : {std::int64_t{0}, std::int64_t{-5}}) {
            std::vector<std::int64_t> times = iota_timestamps(long_n);
            times[at] = times[at - 1] + step;
            cases.push_back({"long_series_order_fault_at_" + std::to_string(at) +
                                 (step == 0 ? "_repeated" : "_smaller"),
                             times, std::vector<double>(long_n, 1.0), ORDER + std::to_string(at)});
        }
    }
    std::vector<double> two_faults(long_n, 1.0);
    two_faults[4096 + 2] = INF;
    two_faults[4096 + 1] = NaN;
    cases.push_back({"first_of_two_in_one_group", iota_timestamps(long_n), two_faults,
                     FINITE + std::to_string(4096 + 1)});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ValidateSeries, ::testing::ValuesIn(validation_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The range validated_range gives with its checks is the plain smallest
// and largest value, wherever they lie among the running pairs and blocks.
TEST(ValidatedRange, IsThePlainSmallestAndLargest) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{4099},
                                std::size_t{3 * 4096}}) {
        for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            std::vector<double> values(n);
            for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<double>(i % 17) - 8.0;
            values[at] = -1e300;
            values[n - 1 - at] = 1e300;
            const ValueRange range = validated_range(iota_timestamps(n), values);
            const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
            EXPECT_EQ(range.lo, *lo) << n << " " << at;
            EXPECT_EQ(range.hi, *hi) << n << " " << at;
            EXPECT_EQ(value_range(values).lo, range.lo);
            EXPECT_EQ(value_range(values).hi, range.hi);
        }
    }
}

// A series long enough to be checked in stretches on several threads
// reports what one pass from the start would: a disorder of the timestamps
// anywhere before a value that is not finite, and the first of each; and
// its range keeps the zero that one pass keeps, whichever stretch holds it.
TEST(ValidatedRange, ALongSeriesReportsAsOnePassWould) {
    constexpr std::size_t n = (std::size_t{1} << 20) + 4099;
    const std::vector<std::int64_t> ts = iota_timestamps(n);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string disorder = "quillmere: timestamps not strictly increasing at index ";
    const std::string non_finite = "quillmere: non-finite value at index ";
    struct Fault {
        const char* name;
        std::vector<std::size_t> disorders;
        std::vector<std::size_t> nans;
        std::string message;
    };
    const std::vector<Fault> faults = {
        {"disorder_late_beats_nan_early", {n - 5}, {7}, disorder + std::to_string(n - 5)},
        {"first_of_two_disorders", {n / 2 + 3, n - 2}, {}, disorder + std::to_string(n / 2 + 3)},
        {"first_of_two_nans", {}, {n / 2 + 1, n - 1}, non_finite + std::to_string(n / 2 + 1)},
        {"nan_in_the_last_value", {}, {n - 1}, non_finite + std::to_string(n - 1)},
    };
    for (const Fault& fault : faults) {
        std::vector<std::int64_t> times = ts;
        std::vector<double> values(n, 1.0);
        for (const std::size_t i : fault.disorders) times[i] = times[i - 1];
        for (const std::size_t i : fault.nans) values[i] = nan;
        EXPECT_EQ(message_of<std::invalid_argument>([&] { validated_range(times, values); }),
                  fault.message)
            << fault.name;
    }
    // Zeros of both signs compare equal: the one kept depends on where
    // each lies, in every lane of the running pairs and in every stretch.
    for (const std::size_t negative_from : {std::size_t{0}, n / 3, n / 2, n - 3}) {
        std::vector<double> values(n, 0.0);
        for (std::size_t i = negative_from; i < n; i += 5) values[i] = -0.0;
        const ValueRange whole = value_range(values);
        const ValueRange checked = validated_range(ts, values);
        EXPECT_EQ(std::signbit(checked.lo), std::signbit(whole.lo)) << negative_from;
        EXPECT_EQ(std::signbit(checked.hi), std::signbit(whole.hi)) << negative_from;
    }
}

TEST(CheckPointCount, AcceptsEveryCountAHeaderCanHold) {
    for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4294967295}}) {
        EXPECT_NO_THROW(check_point_count(n)) << n;
    }
}

TEST(CheckPointCount, RefusesCountsBeyondThirtyTwoBits) {
    EXPECT_EQ(message_of<std::invalid_argument>([] { check_point_count(4294967296u); }),
              "quillmere: too many points (4294967296); a stream holds at most 4294967295");
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [] { check_point_count(std::numeric_limits<std::uint64_t>::max()); }),
              "quillmere: too many points (18446744073709551615); a stream holds at most "
              "4294967295");
}

}  // namespace
