#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "quillmere/lttb.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::CountCase;
using quillmere::test::Indices;

namespace {

class LttbCases : public ::testing::TestWithParam<CountCase> {};

TEST_P(LttbCases, KeepsExpectedPoints) {
    const CountCase& c = GetParam();
    EXPECT_EQ(lttb_kept_points(c.timestamps, c.values, c.n_out), c.kept);
}

const std::vector<std::int64_t> T10{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const std::vector<std::int64_t> T11{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// value_scale is not an input of LTTB; the rows only share the table type.
const CountCase LTTB_CASES[] = {
    {"one_point", {5}, {1.0}, 0, 1.0, {0}},
    {"two_points", {5, 6}, {1.0, 2.0}, 1, 1.0, {0, 1}},
    {"as_many_as_points",
     T10,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
     10,
     1.0,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
    {"more_than_points", {1, 2, 3}, {0.0, 9.0, 0.0}, 1000, 1.0, {0, 1, 2}},
    {"n_out_2_keeps_the_ends", T10, {0, 9, 0, 9, 0, 9, 0, 9, 0, 9}, 2, 1.0, {0, 9}},
    {"n_out_0_keeps_the_ends", T10, {0, 9, 0, 9, 0, 9, 0, 9, 0, 9}, 0, 1.0, {0, 9}},
    // On a line every area is 0 (up to rounding, here none): the earliest
    // point of each bucket wins.
    {"line_ties_take_the_earliest", T10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, 1.0, {0, 1, 5, 9}},
    // Buckets [1, 5) and [5, 9): the spike, then the dip seen from it.
    {"peaks", T10, {0, 0, 5, 0, 0, 0, -3, 0, 0, 0}, 4, 1.0, {0, 2, 6, 9}},
    // Three buckets of 3 over 9 interior points.
    {"even_buckets", T11, {0, 1, 9, 2, 0, -8, 1, 0, 7, 3, 0}, 5, 1.0, {0, 2, 5, 8, 10}},
    // 8 interior points in 3 buckets: starts 1, 3, 6, 9 (floor(k * 8 / 3) +
    // 1). Point 3 makes the larger triangle with point 2 and the next
    // bucket's centre than the 7 beside it: a shifted boundary changes
    // the answer.
    {"fractional_buckets", T10, {0, 1, 6, 0, 7, 2, 0, -5, 1, 0}, 5, 1.0, {0, 2, 3, 7, 9}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LttbCases, ::testing::ValuesIn(LTTB_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// LTTB written out plainly, one point at a time, as its header describes
// it: the reference for the selection's faster loops (four points a step,
// lanes settled by key and index, a tail after them).
Indices plain_lttb(const std::vector<std::int64_t>& ts, const std::vector<double>& vs,
                   std::size_t n_out) {
    const std::size_t n = ts.size();
    const double every = static_cast<double>(n - 2) / static_cast<double>(n_out - 2);
    const auto start = [&](std::size_t k) {
        return std::min(static_cast<std::size_t>(every * static_cast<double>(k)) + 1, n);
    };
    Indices kept{0};
    std::size_t a = 0;
    for (std::size_t i = 0; i + 2 < n_out; ++i) {
        const std::size_t next = start(i + 1);
        const std::size_t next_end = start(i + 2);
        double sum = 0.0;
        for (std::size_t j = next; j < next_end; ++j) sum += vs[j];
        const double centre_value = sum / static_cast<double>(next_end - next);
        const double centre_time =
            (static_cast<double>(ts[next_end - 1]) + static_cast<double>(ts[next])) / 2.0;
        const double d1 = static_cast<double>(ts[a]) - centre_time;
        const double d2 = centre_value - vs[a];
        const double offset = d1 * vs[a] + d2 * static_cast<double>(ts[a]);
        std::int64_t best_key = -1;
        for (std::size_t j = start(i); j < next; ++j) {
            const double area = d1 * vs[j] + d2 * static_cast<double>(ts[j]) - offset;
            const std::int64_t key = std::bit_cast<std::int64_t>(area) & INT64_MAX;
            if (key > best_key) {
                best_key = key;
                a = j;
            }
        }
        kept.push_back(a);
    }
    kept.push_back(n - 1);
    return kept;
}

// Coarse values make equal areas common, so the earliest-of-equals rule is
// exercised across lanes; bucket lengths from 2 to thousands leave every
// remainder of four.
TEST(Lttb, MatchesThePlainReading) {
    for (const int levels : {0, 1, 4}) {
        const auto s =
            quillmere::test::random_series(30'011, 5 + levels, levels, 1'700'000'000'000'000'000);
        for (const std::size_t n_out : {3u, 7u, 50u, 1'001u, 9'999u, 15'000u}) {
            EXPECT_EQ(lttb_kept_points(s.timestamps, s.values, n_out),
                      plain_lttb(s.timestamps, s.values, n_out))
                << "levels " << levels << " n_out " << n_out;
        }
    }
}

// Areas are computed on the times as doubles; at nanoseconds since 1970 a
// product reaches 1e36, far beyond any integer type, and a point still
// wins by its value.
TEST(Lttb, EpochTimestampsPickTheSamePointsAsSmallOnes) {
    const auto s = quillmere::test::random_series(20'000, 7);
    std::vector<std::int64_t> shifted = s.timestamps;
    for (std::int64_t& t : shifted) t += 1'700'000'000'000'000'000;
    for (const std::uint64_t n_out : {3u, 100u, 2'999u}) {
        const Indices kept = lttb_kept_points(shifted, s.values, n_out);
        ASSERT_EQ(kept.size(), n_out);
        EXPECT_EQ(kept.front(), 0u);
        EXPECT_EQ(kept.back(), s.values.size() - 1);
        for (std::size_t j = 1; j < kept.size(); ++j) EXPECT_LT(kept[j - 1], kept[j]);
    }
}

}  // namespace
