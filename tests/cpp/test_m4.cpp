#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/farthest_point.hpp"
#include "quillmere/m4.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::CountCase;
using quillmere::test::Indices;

namespace {

class M4Cases : public ::testing::TestWithParam<CountCase> {};

TEST_P(M4Cases, KeepsExpectedPoints) {
    const CountCase& c = GetParam();
    EXPECT_EQ(m4_kept_points(c.timestamps, c.values, c.n_out), c.kept);
}

const std::vector<std::int64_t> T13{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const std::vector<double> V13{1, 4, -2, 3, 0, 5, 2, -1, 6, 0, -4, 2, 1};

// Two buckets whose limit a float rounds below the last time: the last
// bucket stops at point 8, and point 9 is kept as the end.
constexpr std::int64_t T0 = 135951006097486908;
const std::vector<std::int64_t> SHORT_LAST_BUCKET{
    T0,          T0 + 50000,  T0 + 100000, T0 + 150000, T0 + 200000,
    T0 + 250000, T0 + 300000, T0 + 350000, T0 + 400000, 135951006098006419};

// value_scale is not an input of M4; the rows only share the table type.
const CountCase M4_CASES[] = {
    {"one_point", {5}, {1.0}, 0, 1.0, {0}},
    {"two_points", {5, 6}, {1.0, 2.0}, 0, 1.0, {0, 1}},
    {"as_many_as_points", {1, 2, 3, 4, 5}, {3, 1, 4, 1, 5}, 5, 1.0, {0, 1, 2, 3, 4}},
    {"under_four_keeps_the_ends", T13, V13, 3, 1.0, {0, 12}},
    // Times 0..6 and 7..12 (each bucket's limit included): first, the
    // extremes in time order, last.
    {"two_buckets", T13, V13, 8, 1.0, {0, 2, 5, 6, 7, 8, 10, 12}},
    // 9 and 10 leave a remainder: floor(n_out / 4) = 2 buckets as for 8.
    {"remainder_ignored", T13, V13, 10, 1.0, {0, 2, 5, 6, 7, 8, 10, 12}},
    // One bucket: the whole series.
    {"one_bucket", T13, V13, 4, 1.0, {0, 8, 10, 12}},
    // Three buckets of 11 1/3 ns: the first holds 0..5 (min 1 twice: the
    // earlier wins), the second none of the points, the third 28..34.
    {"empty_bucket_and_ties",
     {0, 1, 2, 3, 4, 5, 28, 29, 30, 31, 32, 33, 34},
     {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9},
     12,
     1.0,
     {0, 1, 5, 6, 12}},
    // Six buckets over 13 points: buckets of two or three points keep all.
    {"small_buckets_keep_all", T13, V13, 24, 1.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    {"last_bucket_short_of_the_end",
     SHORT_LAST_BUCKET,
     {0, 5, -1, 2, 3, 1, 4, 0, 2, 7},
     8,
     1.0,
     {0, 1, 2, 5, 6, 7, 8, 9}},
};

INSTANTIATE_TEST_SUITE_P(Cases, M4Cases, ::testing::ValuesIn(M4_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Extremes read from the blocks' value ranges are the points a scan finds,
// ties included (values on a coarse grid repeat often), for buckets from a
// few blocks to many and with edges anywhere inside a block.
TEST(M4, BoxesFindTheSameExtremesAsAScan) {
    for (const int levels : {0, 2}) {
        const auto s = quillmere::test::random_series(100'003, 11, levels);
        const std::optional<CheckedBoxes> checked = checked_block_boxes(s.timestamps, s.values);
        ASSERT_TRUE(checked.has_value());
        ASSERT_FALSE(checked->boxes.nodes.empty());
        for (const std::uint64_t n_out : {4u, 8u, 402u, 4'000u, 40'000u}) {
            const Indices plain = m4_kept_points(s.timestamps, s.values, n_out);
            EXPECT_EQ(m4_kept_points(s.timestamps, s.values, n_out, checked->boxes), plain)
                << "levels " << levels << " n_out " << n_out;
            EXPECT_LE(plain.size(), n_out + 1);
        }
    }
}

}  // namespace
