#include "quillmere/m4.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

namespace quillmere {

namespace {

// The indices of the earliest smallest and earliest largest value in
// [first, end), which is not empty.
struct Extremes {
    std::size_t low;
    std::size_t high;
};

Extremes plain_extremes(std::span<const double> values, std::size_t first, std::size_t end) {
    Extremes found{first, first};
    double low = values[first];
    double high = low;
    for (std::size_t i = first + 1; i < end; ++i) {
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
Extremes boxed_extremes(const BlockBoxes& boxes, std::span<const double> values, std::size_t first,
                        std::size_t end) {
    constexpr std::size_t BLOCK = BlockBoxes::BLOCK_POINTS;
    const std::size_t whole_first = (first + BLOCK - 1) / BLOCK * BLOCK;
    const std::size_t whole_end = end / BLOCK * BLOCK;
    if (boxes.nodes.empty() || whole_end < whole_first + 2 * BLOCK) {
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
        for (std::size_t i = from; i < to; ++i) {
            const double v = values[i];
            if (v < low.level) low = {v, i, false};
            if (v > high.level) high = {v, i, false};
        }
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
        const std::size_t end = static_cast<std::size_t>(
            std::upper_bound(timestamps.begin() + static_cast<std::ptrdiff_t>(first),
                             timestamps.end(), limit) -
            timestamps.begin());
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
