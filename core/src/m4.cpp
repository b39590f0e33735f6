#include "quillmere/m4.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_X86 1
#endif

namespace quillmere {

namespace {

// The indices of the earliest smallest and earliest largest value in
// [first, end), which is not empty.
struct Extremes {
    std::size_t low;
    std::size_t high;
};

// Goes on with a scan that has found `found` (of values `low` and `high`) up
// to `next`: a later point wins only by a strictly more extreme value.
Extremes extend_extremes(std::span<const double> values, std::size_t next, std::size_t end,
                         Extremes found, double low, double high) {
    for (std::size_t i = next; i < end; ++i) {
        const double v = values[i];
        if (v < low) {
            low = v;
            found.low = i;
        }
        if (v > high) {
            high = v;
            found.high = i;
        }
    }
    return found;
}

Extremes scalar_extremes(std::span<const double> values, std::size_t first, std::size_t end) {
    return extend_extremes(values, first + 1, end, Extremes{first, first}, values[first],
                           values[first]);
}

#if defined(QUILLMERE_X86)

// scalar_extremes four points a step: each lane keeps the earliest
// smallest and largest of its own points, then the lanes are settled by
// value and, at equal values, by the lower index, which is the earliest
// extreme of the whole range. Without a branch a point, a bucket of random
// values costs no mispredicted jump for each new extreme it meets.
__attribute__((target("avx2"))) Extremes extremes_avx2(std::span<const double> values,
                                                       std::size_t first, std::size_t end) {
    if (end - first < 16) return scalar_extremes(values, first, end);
    const double* at = values.data() + first;
    __m256d low = _mm256_loadu_pd(at);
    __m256d high = low;
    __m256i low_index = _mm256_setr_epi64x(0, 1, 2, 3);
    __m256i high_index = low_index;
    __m256i index = low_index;
    const __m256i four = _mm256_set1_epi64x(4);
    const std::size_t count = end - first;
    std::size_t j = 4;
    for (; j + 4 <= count; j += 4) {
        index = _mm256_add_epi64(index, four);
        const __m256d v = _mm256_loadu_pd(at + j);
        const __m256d lower = _mm256_cmp_pd(v, low, _CMP_LT_OQ);
        const __m256d higher = _mm256_cmp_pd(v, high, _CMP_GT_OQ);
        low = _mm256_blendv_pd(low, v, lower);
        high = _mm256_blendv_pd(high, v, higher);
        low_index = _mm256_castpd_si256(
            _mm256_blendv_pd(_mm256_castsi256_pd(low_index), _mm256_castsi256_pd(index), lower));
        high_index = _mm256_castpd_si256(
            _mm256_blendv_pd(_mm256_castsi256_pd(high_index), _mm256_castsi256_pd(index), higher));
    }
    alignas(32) double lows[4];
    alignas(32) double highs[4];
    alignas(32) std::int64_t low_at[4];
    alignas(32) std::int64_t high_at[4];
    _mm256_store_pd(lows, low);
    _mm256_store_pd(highs, high);
    _mm256_store_si256(reinterpret_cast<__m256i*>(low_at), low_index);
    _mm256_store_si256(reinterpret_cast<__m256i*>(high_at), high_index);
    double lowest = lows[0];
    double highest = highs[0];
    std::int64_t lowest_at = low_at[0];
    std::int64_t highest_at = high_at[0];
    for (int lane = 1; lane < 4; ++lane) {
        if (lows[lane] < lowest || (lows[lane] == lowest && low_at[lane] < lowest_at)) {
            lowest = lows[lane];
            lowest_at = low_at[lane];
        }
        if (highs[lane] > highest || (highs[lane] == highest && high_at[lane] < highest_at)) {
            highest = highs[lane];
            highest_at = high_at[lane];
        }
    }
    // The points left over come after every lane's, so they win only by a
    // strictly more extreme value.
    const Extremes found{first + static_cast<std::size_t>(lowest_at),
                         first + static_cast<std::size_t>(highest_at)};
    return extend_extremes(values, first + j, end, found, lowest, highest);
}

#endif

Extremes plain_extremes(std::span<const double> values, std::size_t first, std::size_t end) {
#if defined(QUILLMERE_X86)
    if (__builtin_cpu_supports("avx2")) return extremes_avx2(values, first, end);
#endif
    return scalar_extremes(values, first, end);
}

// The first index in [first, end) whose value equals `level`; one exists.
std::size_t first_equal(std::span<const double> values, std::size_t first, std::size_t end,
                        double level) {
    std::size_t i = first;
    while (i + 1 < end && !(values[i] == level)) ++i;
    return i;
}

// The same as plain_extremes, reading whole blocks through their boxes:
// their value ranges find the extremes' levels and the first block holding
// each, which alone is then read again. Strict comparisons keep the
// earliest block, as they keep the earliest point.
constexpr std::size_t BOXED_FROM_BLOCKS = 16;

Extremes boxed_extremes(const BlockBoxes& boxes, std::span<const double> values, std::size_t first,
                        std::size_t end) {
    constexpr std::size_t BLOCK = BlockBoxes::BLOCK_POINTS;
    const std::size_t whole_first = (first + BLOCK - 1) / BLOCK * BLOCK;
    const std::size_t whole_end = end / BLOCK * BLOCK;
    // Below some blocks, one pass of four lanes costs less than the boxes,
    // the ends outside them and the blocks read again.
    if (boxes.nodes.empty() || whole_end < whole_first + BOXED_FROM_BLOCKS * BLOCK) {
        return plain_extremes(values, first, end);
    }
    // Where an extreme was seen: a point, or a block to be read again.
    struct Seen {
        double level;
        std::size_t index;
        bool block;
    };
    Seen low{std::numeric_limits<double>::infinity(), first, false};
    Seen high{-std::numeric_limits<double>::infinity(), first, false};
    const auto points = [&](std::size_t from, std::size_t to) {
        if (from == to) return;
        const Extremes e = plain_extremes(values, from, to);
        if (values[e.low] < low.level) low = {values[e.low], e.low, false};
        if (values[e.high] > high.level) high = {values[e.high], e.high, false};
    };
    points(first, whole_first);
    const BlockBoxes::Box* leaves = boxes.nodes.data() + boxes.leaf_count;
    for (std::size_t b = whole_first / BLOCK; b < whole_end / BLOCK; ++b) {
        const BlockBoxes::Box& box = leaves[b];
        if (box.value_min < low.level) low = {box.value_min, b, true};
        if (box.value_max > high.level) high = {box.value_max, b, true};
    }
    points(whole_end, end);
    const auto resolve = [&](const Seen& seen) {
        if (!seen.block) return seen.index;
        const std::size_t start = seen.index * BLOCK;
        return first_equal(values, start, start + BLOCK, seen.level);
    };
    return {resolve(low), resolve(high)};
}

// What an int64 time compares with: the double truncated towards zero, as
// a float-to-integer conversion does, and saturated where it leaves the
// int64 range (a conversion there has no value; saturating keeps a bucket
// that reaches past every time whole).
std::int64_t truncated_time(double t) {
    constexpr double limit = 0x1p63;
    if (!(t < limit)) return std::numeric_limits<std::int64_t>::max();
    if (!(t >= -limit)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

// The first index after `from` whose time exceeds `limit`, or the length
// of the series, where timestamps[from] <= limit. Searched from `from` in
// steps that start at `guess` (a bucket's expected length) and double, then
// by halves within the last step: a bucket's end lies near its start, and a
// search over the whole rest of a long series would fetch a cache line from
// afar at nearly every probe, for every bucket.
std::size_t first_after(std::span<const std::int64_t> timestamps, std::size_t from,
                        std::int64_t limit, std::size_t guess) {
    const std::size_t n = timestamps.size();
    std::size_t below = from;
    std::size_t step = std::max<std::size_t>(guess, 1);
    while (step < n - below && timestamps[below + step] <= limit) {
        below += step;
        step *= 2;
    }
    const std::size_t above = step < n - below ? below + step : n;
    return static_cast<std::size_t>(
        std::upper_bound(timestamps.begin() + static_cast<std::ptrdiff_t>(below + 1),
                         timestamps.begin() + static_cast<std::ptrdiff_t>(above), limit) -
        timestamps.begin());
}

}  // namespace

std::vector<std::size_t> m4_kept_points(std::span<const std::int64_t> timestamps,
                                        std::span<const double> values, std::uint64_t n_out,
                                        const BlockBoxes& boxes) {
    const std::size_t n = timestamps.size();
    if (n_out >= n || n <= 2) {
        std::vector<std::size_t> all(n);
        std::iota(all.begin(), all.end(), std::size_t{0});
        return all;
    }
    const auto buckets = static_cast<std::size_t>(n_out / 4);
    if (buckets == 0) return {0, n - 1};
    const double count = static_cast<double>(buckets);
    const double t0 = static_cast<double>(timestamps[0]);
    // Each end divided first, so that the difference cannot overflow.
    const double step = static_cast<double>(timestamps[n - 1]) / count - t0 / count;

    std::vector<std::size_t> kept;
    kept.reserve(std::min<std::size_t>(n, 4 * buckets + 2));
    // A bucket's points follow the last kept point of the bucket before,
    // and its own are ascending, so skipping a repeat of the last one kept
    // leaves each index once.
    const auto keep = [&kept](std::size_t i) {
        if (kept.empty() || kept.back() != i) kept.push_back(i);
    };
    keep(0);
    std::size_t first = 0;
    for (std::size_t i = 0; i < buckets && first < n; ++i) {
        const double half = static_cast<double>(i + 1) / 2.0;
        const std::int64_t limit = truncated_time(t0 + step * half + step * half + 1e-12);
        if (timestamps[first] >= limit) continue;
        const std::size_t end = first_after(timestamps, first, limit, (n - first) / (buckets - i));
        if (end - first <= 4) {
            for (std::size_t j = first; j < end; ++j) keep(j);
        } else {
            const Extremes e = boxed_extremes(boxes, values, first, end);
            keep(first);
            keep(std::min(e.low, e.high));
            keep(std::max(e.low, e.high));
            keep(end - 1);
        }
        first = end;
    }
    keep(n - 1);
    return kept;
}

}  // namespace quillmere
