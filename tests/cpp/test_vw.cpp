#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillmere/area_heap.hpp"
#include "quillmere/vw.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::Indices;
using quillmere::test::kept_indices;

namespace {

constexpr std::int64_t EPOCH_NS = 1700000000000000000;
const double DMAX = std::numeric_limits<double>::max();

using VwCase = quillmere::test::CountCase;

class SimplifyVw : public ::testing::TestWithParam<VwCase> {};

TEST_P(SimplifyVw, KeepsExpectedPoints) {
    const VwCase& c = GetParam();
    const KeepMask keep = simplify_vw(c.timestamps, c.values, c.n_out, c.value_scale);
    ASSERT_EQ(keep.size(), c.timestamps.size());
    EXPECT_EQ(kept_indices(keep), c.kept);
}

const std::vector<std::int64_t> T5{0, 1, 2, 3, 4};
const std::vector<double> RAMP5{0, 1, 2, 3, 4};
const std::vector<std::int64_t> T6{0, 1, 2, 3, 4, 5};

const VwCase VW_CASES[] = {
    // Counts: n_out above n keeps everything, 0 and 1 ask for the two ends.
    {"empty", {}, {}, 3, 1.0, {}},
    {"one_point_n_out_0", {3}, {1.0}, 0, 1.0, {0}},
    {"one_point_n_out_5", {3}, {1.0}, 5, 1.0, {0}},
    {"two_points_n_out_0", {3, 4}, {1.0, 2.0}, 0, 1.0, {0, 1}},
    {"two_points_n_out_1", {3, 4}, {1.0, 2.0}, 1, 1.0, {0, 1}},
    {"ramp_n_out_0", T5, RAMP5, 0, 4.0, {0, 4}},
    {"ramp_n_out_1", T5, RAMP5, 1, 4.0, {0, 4}},
    {"ramp_n_out_2", T5, RAMP5, 2, 4.0, {0, 4}},
    {"ramp_n_out_n", T5, RAMP5, 5, 4.0, {0, 1, 2, 3, 4}},
    {"ramp_n_out_above_n", T5, RAMP5, 6, 4.0, {0, 1, 2, 3, 4}},
    {"ramp_n_out_max", T5, RAMP5, std::numeric_limits<std::uint64_t>::max(), 4.0, {0, 1, 2, 3, 4}},
    // Every area of a straight ramp is 0: the heap alone decides, and it
    // removes 1, then 3 (then 5).
    {"ramp_ties_0_to_4", T5, RAMP5, 3, 4.0, {0, 2, 4}},
    {"ramp_ties_0_to_4_n_out_4", T5, RAMP5, 4, 4.0, {0, 2, 3, 4}},
    {"ramp_ties_0_to_6", {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6}, 4, 6.0, {0, 2, 4, 6}},
    // All timestamps convert to one double: every area is 0, same heap order.
    {"same_double_timestamps",
     {EPOCH_NS, EPOCH_NS + 1, EPOCH_NS + 2, EPOCH_NS + 3, EPOCH_NS + 4},
     {5.0, -1.0, 7.0, 0.5, 2.0},
     3,
     8.0,
     {0, 2, 4}},
    // The floor: 3 goes, then 1; point 2's new area of 0 is raised to the
    // floor, which ties it with 4, and the heap removes 4. Without the floor
    // 2 would go instead.
    {"floor_example", T6, {0, 3, 0, 0, 0, 3}, 3, 3.0, {0, 2, 5}},
    // Each of these differs from the result of one plausible mistake:
    // treating a stale heap entry as live keeps {0, 1, 4};
    {"stale_entry_skipped", T5, {0, 4, 1, 2, 3}, 3, 4.0, {0, 2, 4}},
    // re-weighing the right neighbour before the left keeps {0, 3, 4};
    {"left_neighbour_pushed_first", T5, {0, 2, 3, 4, 4}, 3, 4.0, {0, 1, 4}},
    // moving the left child up on equal keys keeps {0, 3, 4, 5};
    {"right_child_moves_up_on_ties", T6, {2, 1, 1, 1, 0, 4}, 4, 4.0, {0, 1, 4, 5}},
    // and dropping the floor keeps {0, 4, 5}.
    {"floor_applies_to_both_neighbours", T6, {2, 0, 4, 2, 4, 1}, 3, 4.0, {0, 2, 5}},
    // Clear winners: the smallest triangle goes first.
    {"smallest_area_first", T5, {0, 10, 2, 1, 0}, 4, 10.0, {0, 1, 2, 4}},
    {"reweighed_neighbour_goes_next", T5, {0, 10, 2, 1, 0}, 3, 10.0, {0, 1, 4}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SimplifyVw, ::testing::ValuesIn(VW_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Below n the result holds exactly target points, the two ends among them.
TEST(SimplifyVw, KeepsExactlyTargetPointsWithBothEnds) {
    for (const std::size_t n : {3u, 4u, 10u, 101u, 1000u, 5000u}) {
        for (const int levels : {0, 1}) {
            const auto s = quillmere::test::random_series(n, 1000 + n, levels);
            const double scale = quillmere::test::value_scale_of(s.values);
            for (const std::uint64_t n_out :
                 {std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{n / 2}, std::uint64_t{n - 1}}) {
                const std::uint64_t target = n_out < 2 ? 2 : n_out;
                const Indices kept =
                    kept_indices(simplify_vw(s.timestamps, s.values, n_out, scale));
                ASSERT_EQ(kept.size(), target) << "n " << n << " n_out " << n_out;
                EXPECT_EQ(kept.front(), 0u);
                EXPECT_EQ(kept.back(), n - 1);
            }
        }
    }
}

// Values near the largest double make triangle areas overflow to infinity
// (or NaN); a live point must still never count as removed.
TEST(SimplifyVw, OverflowingAreasStillGiveExactlyTargetPoints) {
    const std::vector<std::int64_t> ts{0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<std::vector<double>> series = {
        {DMAX, -DMAX, DMAX, -DMAX, DMAX, -DMAX, DMAX, -DMAX},
        {0.0, DMAX, -DMAX, 0.0, DMAX, DMAX, -DMAX, 1.0},
        {DMAX, DMAX, DMAX, -DMAX, -DMAX, -DMAX, DMAX, DMAX},
    };
    for (std::size_t k = 0; k < series.size(); ++k) {
        for (std::uint64_t n_out = 2; n_out < ts.size(); ++n_out) {
            const Indices kept = kept_indices(simplify_vw(ts, series[k], n_out, DMAX));
            ASSERT_EQ(kept.size(), n_out) << "series " << k << " n_out " << n_out;
            EXPECT_EQ(kept.front(), 0u);
            EXPECT_EQ(kept.back(), ts.size() - 1);
        }
    }
}

TEST(SimplifyVw, IsRepeatable) {
    const auto s = quillmere::test::random_series(2000, 5, 1);
    const double scale = quillmere::test::value_scale_of(s.values);
    EXPECT_EQ(simplify_vw(s.timestamps, s.values, 100, scale),
              simplify_vw(s.timestamps, s.values, 100, scale));
}

// Visvalingam-Whyatt written out plainly, with the array heap spelled out
// step by step, as a reference for the library's faster version.
struct PlainHeap {
    std::vector<AreaHeapEntry> a;
    void place_up(std::size_t h, const AreaHeapEntry& e) {
        while (h > 0 && a[(h - 1) / 2].key < e.key) {
            a[h] = a[(h - 1) / 2];
            h = (h - 1) / 2;
        }
        a[h] = e;
    }
    void push(const AreaHeapEntry& e) {
        a.push_back(e);
        place_up(a.size() - 1, e);
    }
    AreaHeapEntry pop() {
        const AreaHeapEntry top = a[0];
        const std::size_t m = a.size();
        const AreaHeapEntry last = a[m - 1];
        a.pop_back();
        if (m >= 2) {
            const std::size_t b = m - 1;
            const std::size_t inner = (b - 1) / 2;
            std::size_t i = 0;
            while (i < inner) {
                std::size_t c = 2 * i + 2;
                if (a[c].key < a[c - 1].key) c = c - 1;
                a[i] = a[c];
                i = c;
            }
            if (i == inner && b % 2 == 0) {
                a[i] = a[b - 1];
                i = b - 1;
            }
            place_up(i, last);
        }
        return top;
    }
};

Indices plain_vw(const std::vector<std::int64_t>& ts, const std::vector<double>& vs,
                 std::uint64_t n_out, double value_scale) {
    const std::size_t n = ts.size();
    const std::size_t target = n_out > n ? n : std::max<std::size_t>(n_out, 2);
    std::vector<bool> removed(n, false);
    if (n > target) {
        std::vector<double> x(n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            x[i] = static_cast<double>(ts[i]) - static_cast<double>(ts[0]);
        if (x[n - 1] > 0) {
            const double f = value_scale / x[n - 1];
            for (double& xi : x) xi *= f;
        }
        const auto area_of = [&](std::size_t a, std::size_t b, std::size_t c) {
            return std::fabs((x[b] - x[a]) * (vs[c] - vs[a]) - (x[c] - x[a]) * (vs[b] - vs[a])) *
                   0.5;
        };
        std::vector<std::size_t> prev(n), next(n);
        std::vector<std::uint64_t> gen(n, 0);
        std::vector<double> area(n, std::numeric_limits<double>::infinity());
        for (std::size_t i = 0; i < n; ++i) {
            prev[i] = i == 0 ? 0 : i - 1;
            next[i] = i + 1 == n ? n - 1 : i + 1;
        }
        PlainHeap heap;
        for (std::size_t j = 1; j + 1 < n; ++j) area[j] = area_of(j - 1, j, j + 1);
        for (std::size_t j = 1; j + 1 < n; ++j) heap.push({area_key(area[j]), j, 0});
        std::size_t alive = n;
        double floor = 0.0;
        while (alive > target && !heap.a.empty()) {
            const AreaHeapEntry e = heap.pop();
            const std::size_t j = e.index;
            if (e.generation != gen[j]) continue;
            floor = std::max(area[j], floor);
            area[j] = std::numeric_limits<double>::infinity();
            removed[j] = true;
            const std::size_t p = prev[j], q = next[j];
            next[p] = q;
            prev[q] = p;
            --alive;
            if (p != 0) {
                area[p] = std::max(floor, area_of(prev[p], p, q));
                heap.push({area_key(area[p]), p, ++gen[p]});
            }
            if (q != n - 1) {
                area[q] = std::max(floor, area_of(p, q, next[q]));
                heap.push({area_key(area[q]), q, ++gen[q]});
            }
        }
    }
    Indices kept;
    for (std::size_t i = 0; i < n; ++i) {
        if (!removed[i]) kept.push_back(i);
    }
    return kept;
}

TEST(SimplifyVw, AgreesWithThePlainAlgorithmOnRandomSeries) {
    for (const std::size_t n : {5u, 40u, 333u, 4000u}) {
        for (const int levels : {0, 1, 3}) {
            auto s = quillmere::test::random_series(n, 300 + n + levels, levels);
            if (levels == 3) {
                // Evenly spaced: many equal areas for the heap to decide.
                for (std::size_t i = 0; i < n; ++i) s.timestamps[i] = static_cast<std::int64_t>(i);
            }
            const double scale = quillmere::test::value_scale_of(s.values);
            for (const std::uint64_t n_out : {std::uint64_t{2}, std::uint64_t{n / 7 + 2},
                                              std::uint64_t{n / 2}, std::uint64_t{n - 1}}) {
                EXPECT_EQ(kept_indices(simplify_vw(s.timestamps, s.values, n_out, scale)),
                          plain_vw(s.timestamps, s.values, n_out, scale))
                    << "n " << n << " levels " << levels << " n_out " << n_out;
            }
        }
    }
}

// The heap's arrangement decides between equal areas, so its pop order on
// equal keys is pinned here. A negative entry pops; any other pushes that
// key, with the push's ordinal (from 1) as index. The heap is drained at the
// end.
struct HeapCase {
    const char* name;
    std::vector<std::int64_t> operations;
    std::vector<std::uint64_t> popped;
};

void PrintTo(const HeapCase& c, std::ostream* os) { *os << c.name; }

class AreaHeapOrder : public ::testing::TestWithParam<HeapCase> {};

TEST_P(AreaHeapOrder, PopsInPinnedOrder) {
    const HeapCase& c = GetParam();
    AreaHeap heap;
    std::vector<std::uint64_t> popped;
    std::uint64_t ordinal = 0;
    for (const std::int64_t op : c.operations) {
        if (op < 0) {
            popped.push_back(heap.pop().index);
        } else {
            heap.push({static_cast<std::uint64_t>(op), ++ordinal, 0});
        }
    }
    while (!heap.empty()) popped.push_back(heap.pop().index);
    EXPECT_EQ(popped, c.popped);
}

const HeapCase HEAP_CASES[] = {
    {"five_equal", {7, 7, 7, 7, 7}, {1, 3, 5, 2, 4}},
    {"eight_equal", {7, 7, 7, 7, 7, 7, 7, 7}, {1, 3, 7, 6, 8, 5, 2, 4}},
    {"smaller_key_first_then_equal", {5, 7, 7, 7, 7, 7}, {2, 3, 6, 5, 4, 1}},
    {"mixed_keys", {7, 7, 5, 7, 7, 5, 7}, {1, 7, 2, 5, 4, 3, 6}},
    {"three_key_levels", {1, 2, 2, 1, 2, 2, 1}, {2, 3, 6, 5, 7, 4, 1}},
    {"interleaved_pops", {3, 3, -1, 3, 3, 3, -1, 3}, {1, 2, 4, 5, 3, 6}},
    {"interleaved_pops_2", {7, 7, 7, -1, 7, 7, -1, -1, 7}, {1, 2, 4, 3, 5, 6}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AreaHeapOrder, ::testing::ValuesIn(HEAP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Heaps of hundreds of thousands of entries, grown by pushes alone (moved
// to larger room as they grow) and reserved at once, pop equal keys in the
// plain array heap's order: few distinct keys, pops and pushes interleaved,
// and both parities of the count left at each pop.
TEST(AreaHeapOrder, LargeHeapsPopAsThePlainArrayHeap) {
    for (const std::size_t reserved : {std::size_t{0}, std::size_t{400000}}) {
        std::mt19937_64 rng(reserved + 17);
        AreaHeap heap;
        heap.reserve(reserved);
        PlainHeap plain;
        std::uint64_t ordinal = 0;
        const auto push = [&] {
            const AreaHeapEntry e{rng() % 40, ++ordinal, 0};
            heap.push(e);
            plain.push(e);
        };
        std::size_t differences = 0;
        const auto pop = [&] {
            if (heap.pop().index != plain.pop().index) ++differences;
        };
        for (int i = 0; i < 150000; ++i) push();
        for (int round = 0; round < 60000; ++round) {
            pop();
            pop();
            if (round % 3 != 0) pop();
            push();
            push();
        }
        while (!plain.a.empty()) {
            ASSERT_FALSE(heap.empty());
            pop();
        }
        EXPECT_TRUE(heap.empty());
        EXPECT_EQ(differences, 0u) << "reserved " << reserved;
    }
}

// Keys are the complemented bit patterns of the areas, so the smallest area,
// zero included, comes out first.
TEST(AreaHeapOrder, SmallestAreaPopsFirst) {
    AreaHeap heap;
    const double areas[] = {2.0, 0.5, std::numeric_limits<double>::infinity(), 0.0, 1.0, 1e-300};
    for (std::uint64_t i = 0; i < std::size(areas); ++i) heap.push({area_key(areas[i]), i, 0});
    std::vector<std::uint64_t> popped;
    while (!heap.empty()) popped.push_back(heap.pop().index);
    EXPECT_EQ(popped, (std::vector<std::uint64_t>{3, 5, 1, 4, 0, 2}));
}

}  // namespace
