#include "quillmere/farthest_point.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "quillmere/curve.hpp"
#include "quillmere/parallel_work.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_X86 1
#endif

namespace quillmere {

namespace {

// Where a search reads its times: an array given whole, or the series'
// timestamps, converted as they are read (SeriesTimes).
struct TimeArray {
    const double* time;
    double operator[](std::size_t i) const { return time[i]; }
    void prefetch(std::size_t i) const { __builtin_prefetch(time + i); }
};

// One segment's search for its farthest interior point.
//
// Distances are compared, not squares: two different squares can share a
// square root, and such a tie must go to the lower index. The square root is
// monotonic, though, so a point can only beat the best distance when its
// square beats the best square; the root is taken just for those few
// candidates, and the comparison that decides stays between distances.
template <class Times>
struct SegmentScan {
    Times time;
    const double* values;
    double time_a;
    double value_a;
    double dt;
    double dv;
    double length_squared;
    FarthestPoint best;
    double best_squared = 0.0;

    void consider(std::size_t i, double squared) {
        if (squared > best_squared) {
            const double distance = std::sqrt(squared);
            if (distance > best.distance) {
                best = {i, distance};
                best_squared = squared;
            }
        }
    }

    // The distance to the closed segment: the projection is clamped to its
    // ends. min and max in this form keep a NaN as it is, exactly like the
    // plain comparisons would.
    double squared_distance(std::size_t i) const {
        const double t = time[i];
        const double et = t - time_a;
        const double ev = values[i] - value_a;
        const double s = (ev * dv + et * dt) / length_squared;
        const double c = std::min(std::max(s, 0.0), 1.0);
        const double rv = values[i] - (c * dv + value_a);
        const double rt = t - (c * dt + time_a);
        return rv * rv + rt * rt;
    }
};

#if defined(QUILLMERE_X86)

// Four times at once. Timestamps are converted exactly as one conversion
// each would: x = hi * 2^32 + lo splits into two doubles that hold their
// halves exactly (hi + 2^31 in the mantissa of 2^84 + 2^63, lo in that of
// 2^52); taking the constants off the first is exact, and the one addition
// that follows is the only rounding, to the nearest double as the scalar
// conversion rounds.
__attribute__((target("avx2"))) inline __m256d times4(const TimeArray& times, std::size_t i) {
    return _mm256_loadu_pd(times.time + i);
}

__attribute__((target("avx2"))) inline __m256d times4(const SeriesTimes& times, std::size_t i) {
    const __m256i x =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(times.timestamps.data() + i));
    const __m256i high =
        _mm256_xor_si256(_mm256_srli_epi64(x, 32), _mm256_set1_epi64x(0x4530000080000000));
    const __m256i low = _mm256_blend_epi32(x, _mm256_set1_epi64x(0x4330000000000000), 0b10101010);
    const __m256d high_less_constants =
        _mm256_sub_pd(_mm256_castsi256_pd(high), _mm256_set1_pd(0x1p84 + 0x1p63 + 0x1p52));
    const __m256d converted = _mm256_add_pd(high_less_constants, _mm256_castsi256_pd(low));
    return _mm256_mul_pd(_mm256_sub_pd(converted, _mm256_set1_pd(times.axis.first())),
                         _mm256_set1_pd(times.axis.stretch()));
}

#endif

#if defined(__SSE2__)

inline __m128d times2(const TimeArray& times, std::size_t i) {
    return _mm_loadu_pd(times.time + i);
}

inline __m128d times2(const SeriesTimes& times, std::size_t i) {
    return _mm_set_pd(times[i + 1], times[i]);
}

#endif

// The vector kernels below run the same operations on several points per
// instruction. Every step is a correctly rounded IEEE operation on each
// lane, with no fused multiply-add, so the squares are bit-identical to the
// scalar ones; only the rare candidates that beat the best square leave the
// vector registers, in index order. Each returns the first index it did not
// examine; the scalar loop finishes the segment.
#if defined(QUILLMERE_X86)

template <class Times>
__attribute__((target("avx2"))) std::size_t scan_avx2(SegmentScan<Times>& scan, std::size_t i,
                                                      std::size_t last) {
    const __m256d time_a = _mm256_set1_pd(scan.time_a);
    const __m256d value_a = _mm256_set1_pd(scan.value_a);
    const __m256d dt = _mm256_set1_pd(scan.dt);
    const __m256d dv = _mm256_set1_pd(scan.dv);
    const __m256d length_squared = _mm256_set1_pd(scan.length_squared);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d best_squared = _mm256_set1_pd(scan.best_squared);
    for (; i + 4 <= last; i += 4) {
        const __m256d t = times4(scan.time, i);
        const __m256d v = _mm256_loadu_pd(scan.values + i);
        const __m256d et = _mm256_sub_pd(t, time_a);
        const __m256d ev = _mm256_sub_pd(v, value_a);
        const __m256d s = _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(ev, dv), _mm256_mul_pd(et, dt)),
                                        length_squared);
        // max(0, s) and min(1, .) return their second operand on NaN.
        const __m256d c = _mm256_min_pd(one, _mm256_max_pd(zero, s));
        const __m256d rv = _mm256_sub_pd(v, _mm256_add_pd(_mm256_mul_pd(c, dv), value_a));
        const __m256d rt = _mm256_sub_pd(t, _mm256_add_pd(_mm256_mul_pd(c, dt), time_a));
        const __m256d squared = _mm256_add_pd(_mm256_mul_pd(rv, rv), _mm256_mul_pd(rt, rt));
        if (_mm256_movemask_pd(_mm256_cmp_pd(squared, best_squared, _CMP_GT_OQ)) != 0) {
            alignas(32) double lanes[4];
            _mm256_store_pd(lanes, squared);
            for (std::size_t k = 0; k < 4; ++k) scan.consider(i + k, lanes[k]);
            best_squared = _mm256_set1_pd(scan.best_squared);
        }
    }
    return i;
}

#endif

#if defined(__SSE2__)

template <class Times>
std::size_t scan_sse2(SegmentScan<Times>& scan, std::size_t i, std::size_t last) {
    const __m128d time_a = _mm_set1_pd(scan.time_a);
    const __m128d value_a = _mm_set1_pd(scan.value_a);
    const __m128d dt = _mm_set1_pd(scan.dt);
    const __m128d dv = _mm_set1_pd(scan.dv);
    const __m128d length_squared = _mm_set1_pd(scan.length_squared);
    const __m128d zero = _mm_setzero_pd();
    const __m128d one = _mm_set1_pd(1.0);
    __m128d best_squared = _mm_set1_pd(scan.best_squared);
    for (; i + 2 <= last; i += 2) {
        const __m128d t = times2(scan.time, i);
        const __m128d v = _mm_loadu_pd(scan.values + i);
        const __m128d et = _mm_sub_pd(t, time_a);
        const __m128d ev = _mm_sub_pd(v, value_a);
        const __m128d s =
            _mm_div_pd(_mm_add_pd(_mm_mul_pd(ev, dv), _mm_mul_pd(et, dt)), length_squared);
        const __m128d c = _mm_min_pd(one, _mm_max_pd(zero, s));
        const __m128d rv = _mm_sub_pd(v, _mm_add_pd(_mm_mul_pd(c, dv), value_a));
        const __m128d rt = _mm_sub_pd(t, _mm_add_pd(_mm_mul_pd(c, dt), time_a));
        const __m128d squared = _mm_add_pd(_mm_mul_pd(rv, rv), _mm_mul_pd(rt, rt));
        if (_mm_movemask_pd(_mm_cmpgt_pd(squared, best_squared)) != 0) {
            scan.consider(i, _mm_cvtsd_f64(squared));
            scan.consider(i + 1, _mm_cvtsd_f64(_mm_unpackhi_pd(squared, squared)));
            best_squared = _mm_set1_pd(scan.best_squared);
        }
    }
    return i;
}

#endif

// Scans points i .. end - 1 in index order, the vector kernels first.
template <class Times>
void scan_points(SegmentScan<Times>& scan, std::size_t i, std::size_t end) {
#if defined(QUILLMERE_X86)
    if (__builtin_cpu_supports("avx2")) i = scan_avx2(scan, i, end);
#endif
#if defined(__SSE2__)
    i = scan_sse2(scan, i, end);
#endif
    for (; i < end; ++i) scan.consider(i, scan.squared_distance(i));
}

// Segments shorter than this are scanned plainly: below it, walking the
// boxes costs more than the points it could skip.
constexpr std::size_t PRUNED_SEGMENT_MIN = 2048;

// Where the bound below is trusted. Every coordinate at most 2^400 in
// magnitude keeps all squares and sums of squares finite, and a chord of
// squared length at least 2^-800 keeps the projection's quotient accurate
// to far below the margin even when products underflow. Outside these
// limits the search scans plainly.
constexpr double COORDINATE_MAX = 0x1p400;
constexpr double CHORD_LENGTH_SQUARED_MIN = 0x1p-800;

// A computed distance, and the computed distance of a box corner, each
// differ from the exact distance to the closed segment by a few dozen
// roundings of the largest coordinate (the projection's error moves the
// nearest point by no more than that), plus at most 2^-536 from products
// that underflow. The margin covers both sides with a factor of a thousand
// to spare.
constexpr double MARGIN_RELATIVE = 0x1p-36;
constexpr double MARGIN_ABSOLUTE = 0x1p-500;

// The distance from a point of a box to a closed segment is convex in the
// point, so its greatest value over the box is at one of the four corners.
// The corners are measured with the same operations as the points; the
// margin turns the result into a bound on every computed distance inside.
template <class Times>
double box_bound(const SegmentScan<Times>& scan, const BlockBoxes::Box& box, double margin) {
#if defined(__SSE2__)
    // Both time ends of the box in the two lanes, each value end in turn:
    // the plain version's operations below, two corners per instruction.
    // The squares are never NaN here, so their maximum does not depend on
    // the order.
    const __m128d time_a = _mm_set1_pd(scan.time_a);
    const __m128d value_a = _mm_set1_pd(scan.value_a);
    const __m128d dt = _mm_set1_pd(scan.dt);
    const __m128d dv = _mm_set1_pd(scan.dv);
    const __m128d t = _mm_set_pd(box.time_max, box.time_min);
    const __m128d et = _mm_sub_pd(t, time_a);
    const auto corners = [&](double value) {
        const __m128d v = _mm_set1_pd(value);
        const __m128d ev = _mm_sub_pd(v, value_a);
        const __m128d s = _mm_div_pd(_mm_add_pd(_mm_mul_pd(ev, dv), _mm_mul_pd(et, dt)),
                                     _mm_set1_pd(scan.length_squared));
        const __m128d c = _mm_min_pd(_mm_set1_pd(1.0), _mm_max_pd(_mm_setzero_pd(), s));
        const __m128d rv = _mm_sub_pd(v, _mm_add_pd(_mm_mul_pd(c, dv), value_a));
        const __m128d rt = _mm_sub_pd(t, _mm_add_pd(_mm_mul_pd(c, dt), time_a));
        return _mm_add_pd(_mm_mul_pd(rv, rv), _mm_mul_pd(rt, rt));
    };
    const __m128d both = _mm_max_pd(corners(box.value_min), corners(box.value_max));
    const double squared =
        std::max(_mm_cvtsd_f64(both), _mm_cvtsd_f64(_mm_unpackhi_pd(both, both)));
#else
    const auto corner = [&scan](double t, double v) {
        const double et = t - scan.time_a;
        const double ev = v - scan.value_a;
        const double s = (ev * scan.dv + et * scan.dt) / scan.length_squared;
        const double c = std::min(std::max(s, 0.0), 1.0);
        const double rv = v - (c * scan.dv + scan.value_a);
        const double rt = t - (c * scan.dt + scan.time_a);
        return rv * rv + rt * rt;
    };
    const double squared = std::max(
        std::max(corner(box.time_min, box.value_min), corner(box.time_min, box.value_max)),
        std::max(corner(box.time_max, box.value_min), corner(box.time_max, box.value_max)));
#endif
    return std::sqrt(squared) + margin;
}

// Blocks are visited out of index order, so a block before the best point
// so far is searched on its own and wins a tie by its lower index; a block
// after it must beat the best strictly, exactly as the plain scan would.
template <class Times>
void scan_block(SegmentScan<Times>& scan, std::size_t begin, std::size_t end) {
    if (begin > scan.best.index) {
        scan_points(scan, begin, end);
        return;
    }
    SegmentScan<Times> block = scan;
    block.best = {begin, 0.0};
    block.best_squared = 0.0;
    scan_points(block, begin, end);
    if (block.best.distance > scan.best.distance ||
        (block.best.distance == scan.best.distance && block.best.index < scan.best.index)) {
        scan.best = block.best;
        scan.best_squared = block.best_squared;
    }
}

// Examines every interior point in index order.
template <class Times>
FarthestPoint plain_farthest_point(const Times& time, const double* values, std::size_t first,
                                   std::size_t last) {
    const double time_a = time[first];
    const double value_a = values[first];
    const double dt = time[last] - time_a;
    const double dv = values[last] - value_a;
    SegmentScan<Times> scan{
        time, values, time_a, value_a, dt, dv, dv * dv + dt * dt, {first + 1, 0.0}};

    if (scan.length_squared == 0.0) {
        // Both ends coincide: the distance is to the first end.
        for (std::size_t i = first + 1; i < last; ++i) {
            const double et = time[i] - time_a;
            const double ev = values[i] - value_a;
            scan.consider(i, ev * ev + et * et);
        }
        return scan.best;
    }
    scan_points(scan, first + 1, last);
    return scan.best;
}

}  // namespace

FarthestPoint farthest_point(const double* time, const double* values, std::size_t first,
                             std::size_t last) {
    return plain_farthest_point(TimeArray{time}, values, first, last);
}

namespace {

std::size_t block_count(std::size_t n) {
    return (n + BlockBoxes::BLOCK_POINTS - 1) / BlockBoxes::BLOCK_POINTS;
}

// Room for the boxes of n points, none of them written yet: every node is
// written once, by the caller and finish_boxes, with no pass to fill them
// first.
BlockBoxes unwritten_boxes(std::size_t n) {
    BlockBoxes boxes;
    boxes.leaf_count = std::bit_ceil(block_count(n));
    boxes.nodes.resize(2 * boxes.leaf_count);
    return boxes;
}

// Given the leaves of the blocks of n points, writes the empty leaves after
// them and every node above from its children, and sets the margin; or
// returns no boxes where the coordinates are too large for them.
BlockBoxes finish_boxes(BlockBoxes boxes, std::size_t n) {
    const std::size_t blocks = block_count(n);
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr BlockBoxes::Box empty{inf, -inf, inf, -inf};
    boxes.nodes[0] = empty;  // unused
    for (std::size_t j = blocks; j < boxes.leaf_count; ++j)
        boxes.nodes[boxes.leaf_count + j] = empty;
    for (std::size_t k = boxes.leaf_count - 1; k >= 1; --k) {
        const BlockBoxes::Box& left = boxes.nodes[2 * k];
        const BlockBoxes::Box& right = boxes.nodes[2 * k + 1];
        boxes.nodes[k] = {
            std::min(left.time_min, right.time_min), std::max(left.time_max, right.time_max),
            std::min(left.value_min, right.value_min), std::max(left.value_max, right.value_max)};
    }
    // The largest magnitude of any coordinate, read off the root's box: the
    // largest |x| of a set is the larger of |min| and |max|. Coordinates are
    // finite, so the boxes hold them exactly.
    const BlockBoxes::Box& all = boxes.nodes[1];
    const double largest = std::max(std::max(std::fabs(all.time_min), std::fabs(all.time_max)),
                                    std::max(std::fabs(all.value_min), std::fabs(all.value_max)));
    if (!(largest <= COORDINATE_MAX)) return {};
    boxes.rounding_margin = largest * MARGIN_RELATIVE + MARGIN_ABSOLUTE;
    return boxes;
}

// The smallest and largest of x[begin] .. x[end - 1], and whether every
// one of them is finite. Four at a step in two running pairs of lanes: min
// and max are exact in any order, so this is what a plain loop finds,
// without its chain of dependent comparisons. A NaN can slip past min and
// max, so the same pass notes any unordered value; an infinity cannot, and
// shows in the range.
struct CheckedRange {
    double low;
    double high;
    bool finite;
};

CheckedRange checked_range_of(const double* x, std::size_t begin, std::size_t end) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    double low = inf;
    double high = -inf;
    bool ordered = true;
    std::size_t i = begin;
#if defined(QUILLMERE_X86) && defined(__SSE2__)
    if (end - begin >= 4) {
        __m128d lows[2] = {_mm_set1_pd(inf), _mm_set1_pd(inf)};
        __m128d highs[2] = {_mm_set1_pd(-inf), _mm_set1_pd(-inf)};
        __m128d unordered = _mm_setzero_pd();
        for (; i + 4 <= end; i += 4) {
            for (std::size_t h = 0; h < 2; ++h) {
                const __m128d v = _mm_loadu_pd(x + i + 2 * h);
                lows[h] = _mm_min_pd(lows[h], v);
                highs[h] = _mm_max_pd(highs[h], v);
                unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(v, v));
            }
        }
        const __m128d l = _mm_min_pd(lows[0], lows[1]);
        const __m128d h = _mm_max_pd(highs[0], highs[1]);
        low = std::min(_mm_cvtsd_f64(l), _mm_cvtsd_f64(_mm_unpackhi_pd(l, l)));
        high = std::max(_mm_cvtsd_f64(h), _mm_cvtsd_f64(_mm_unpackhi_pd(h, h)));
        ordered = _mm_movemask_pd(unordered) == 0;
    }
#endif
    for (; i < end; ++i) {
        low = std::min(low, x[i]);
        high = std::max(high, x[i]);
        ordered &= !std::isnan(x[i]);
    }
    return {low, high, ordered && std::isfinite(low) && std::isfinite(high)};
}

std::pair<double, double> range_of(const double* x, std::size_t begin, std::size_t end) {
    const CheckedRange range = checked_range_of(x, begin, end);
    return {range.low, range.high};
}

// The boxes of n points, leaf j from leaf_box(begin, end) for its points,
// and every node above from its children.
template <class LeafBox>
BlockBoxes boxes_of(std::size_t n, LeafBox leaf_box) {
    if (n < PRUNED_SEGMENT_MIN) return {};
    BlockBoxes boxes = unwritten_boxes(n);
    for (std::size_t j = 0; j < block_count(n); ++j) {
        const std::size_t begin = j * BlockBoxes::BLOCK_POINTS;
        const std::size_t end = std::min(n, begin + BlockBoxes::BLOCK_POINTS);
        boxes.nodes[boxes.leaf_count + j] = leaf_box(begin, end);
    }
    return finish_boxes(std::move(boxes), n);
}

}  // namespace

BlockBoxes block_boxes(std::span<const double> time, std::span<const double> values) {
    return boxes_of(time.size(), [&](std::size_t begin, std::size_t end) {
        const auto [time_min, time_max] = range_of(time.data(), begin, end);
        const auto [value_min, value_max] = range_of(values.data(), begin, end);
        return BlockBoxes::Box{time_min, time_max, value_min, value_max};
    });
}

BlockBoxes block_boxes(std::span<const std::int64_t> timestamps, const TimeAxis& axis,
                       std::span<const double> values) {
    // A timestamp read a block's length apart from the last is a fresh
    // cache line that the hardware does not fetch ahead: asked for some
    // blocks before it is read, its wait overlaps the blocks in between.
    constexpr std::size_t FETCH_AHEAD = 16 * BlockBoxes::BLOCK_POINTS;
    const std::size_t n = timestamps.size();
    return boxes_of(n, [&](std::size_t begin, std::size_t end) {
        if (end + FETCH_AHEAD < n) {
            // A block's first timestamp, and the one before it, which may
            // end the line before.
            __builtin_prefetch(timestamps.data() + end + FETCH_AHEAD - 1);
            __builtin_prefetch(timestamps.data() + end + FETCH_AHEAD);
        }
        const auto [value_min, value_max] = range_of(values.data(), begin, end);
        return BlockBoxes::Box{axis(timestamps[begin]), axis(timestamps[end - 1]), value_min,
                               value_max};
    });
}

std::optional<CheckedBoxes> checked_block_boxes(std::span<const std::int64_t> timestamps,
                                                std::span<const double> values) {
    const std::size_t n = timestamps.size();
    if (values.size() != n || n < PRUNED_SEGMENT_MIN || n > MAX_POINTS) return std::nullopt;
    BlockBoxes boxes = unwritten_boxes(n);
    BlockBoxes::Box* leaves = boxes.nodes.data() + boxes.leaf_count;
    const std::size_t blocks = block_count(n);
    // Stretches of 2^17 points, several a worker, taken in turn: each
    // checks its timestamps first, which leaves them in the cache for the
    // corners its blocks then read.
    constexpr std::size_t STRETCH_BLOCKS = 2048;
    struct Stretch {
        bool clean = false;
        ValueRange range;
    };
    std::vector<Stretch> stretches((blocks + STRETCH_BLOCKS - 1) / STRETCH_BLOCKS);
    std::atomic<std::size_t> next{0};
    const auto check_stretches = [&](std::size_t) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        for (std::size_t k = next++; k < stretches.size(); k = next++) {
            const std::size_t first_block = k * STRETCH_BLOCKS;
            const std::size_t end_block = std::min(blocks, first_block + STRETCH_BLOCKS);
            const std::size_t first = first_block * BlockBoxes::BLOCK_POINTS;
            const std::size_t end = std::min(n, end_block * BlockBoxes::BLOCK_POINTS);
            bool clean =
                timestamps_increase(timestamps.data(), std::max<std::size_t>(first, 1), end);
            ValueRange range{inf, -inf};
            for (std::size_t j = first_block; j < end_block; ++j) {
                const std::size_t begin = j * BlockBoxes::BLOCK_POINTS;
                const std::size_t block_end = std::min(n, begin + BlockBoxes::BLOCK_POINTS);
                const CheckedRange block = checked_range_of(values.data(), begin, block_end);
                clean &= block.finite;
                range.lo = std::min(range.lo, block.low);
                range.hi = std::max(range.hi, block.high);
                // The corners' timestamps, held as they are until the
                // range, and so the axis, is known.
                leaves[j] = {std::bit_cast<double>(timestamps[begin]),
                             std::bit_cast<double>(timestamps[block_end - 1]), block.low,
                             block.high};
            }
            stretches[k] = {clean, range};
        }
    };
    run_workers(n < PARALLEL_SERIES_FROM ? 1 : worker_count(stretches.size()), check_stretches);

    CheckedBoxes checked{{}, stretches.front().range};
    for (const Stretch& stretch : stretches) {
        if (!stretch.clean) return std::nullopt;
        checked.range.lo = std::min(checked.range.lo, stretch.range.lo);
        checked.range.hi = std::max(checked.range.hi, stretch.range.hi);
    }
    if (std::isinf(checked.range.hi - checked.range.lo)) return std::nullopt;
    const TimeAxis axis(timestamps, value_scale_of(checked.range));
    for (std::size_t j = 0; j < blocks; ++j) {
        leaves[j].time_min = axis(std::bit_cast<std::int64_t>(leaves[j].time_min));
        leaves[j].time_max = axis(std::bit_cast<std::int64_t>(leaves[j].time_max));
    }
    checked.boxes = finish_boxes(std::move(boxes), n);
    return checked;
}

namespace {

template <class Times>
FarthestPoint pruned_farthest_point(const BlockBoxes& boxes, const Times& times,
                                    const double* values, std::size_t first, std::size_t last) {
    if (boxes.nodes.empty() || last - first < PRUNED_SEGMENT_MIN) {
        return plain_farthest_point(times, values, first, last);
    }
    const double time_a = times[first];
    const double value_a = values[first];
    const double dt = times[last] - time_a;
    const double dv = values[last] - value_a;
    SegmentScan<Times> scan{times,           values, time_a, value_a, dt, dv, dv * dv + dt * dt,
                            {first + 1, 0.0}};
    if (!(scan.length_squared >= CHORD_LENGTH_SQUARED_MIN)) {
        return plain_farthest_point(times, values, first, last);
    }

    // Depth first, the child with the larger bound first, so that a good
    // best is found early and prunes the rest. A node is skipped only when
    // its bound is strictly below the best distance: at equality a lower
    // index could still win the tie. Each visit pushes at most two nodes and
    // the tree is at most 64 levels deep, so the stack never overflows.
    struct Pending {
        std::size_t node;
        double bound;
    };
    std::array<Pending, 2 * 64 + 2> stack;
    std::size_t depth = 0;
    const std::size_t begin = first + 1;  // interior points: begin .. last - 1
    const std::size_t leaf_count = boxes.leaf_count;
    const int leaf_level = std::bit_width(leaf_count) - 1;
    const auto overlaps = [&](std::size_t node) {
        const int level = std::bit_width(node) - 1;
        const std::size_t span = std::size_t{1} << (leaf_level - level);
        const std::size_t node_first =
            (node - (std::size_t{1} << level)) * span * BlockBoxes::BLOCK_POINTS;
        const std::size_t node_end = node_first + span * BlockBoxes::BLOCK_POINTS;
        return node_first < last && node_end > begin;
    };
    // The walk starts at the smallest node holding every interior point:
    // above it only one child of each node overlaps the segment, and no
    // bound can be below the best distance of 0 there, so starting at the
    // root would walk the same path to it, one box bound per level, which
    // in a long series is most of the walk for a short segment.
    const std::size_t first_leaf = leaf_count + begin / BlockBoxes::BLOCK_POINTS;
    const std::size_t last_leaf = leaf_count + (last - 1) / BlockBoxes::BLOCK_POINTS;
    const std::size_t start = first_leaf >> std::bit_width(first_leaf ^ last_leaf);
    stack[depth++] = {start, box_bound(scan, boxes.nodes[start], boxes.rounding_margin)};
    while (depth > 0) {
        const Pending pending = stack[--depth];
        if (pending.bound < scan.best.distance) continue;
        if (pending.node >= leaf_count) {
            const std::size_t block_first = (pending.node - leaf_count) * BlockBoxes::BLOCK_POINTS;
            const std::size_t from = std::max(begin, block_first);
            const std::size_t to = std::min(last, block_first + BlockBoxes::BLOCK_POINTS);
            // The block to be scanned next, where it is one, lies anywhere
            // in the series: asked for now, its points arrive while this
            // block is scanned. On a long series the pruned search's blocks
            // are mostly far from the cache. (A prefetch past the last point
            // of a short last block is harmless: prefetches never fault.)
            if (depth > 0 && stack[depth - 1].node >= leaf_count) {
                const std::size_t next_first =
                    (stack[depth - 1].node - leaf_count) * BlockBoxes::BLOCK_POINTS;
                for (std::size_t k = 0; k < BlockBoxes::BLOCK_POINTS; k += 8) {
                    times.prefetch(next_first + k);
                    __builtin_prefetch(values + next_first + k);
                }
            }
            scan_block(scan, from, to);
            continue;
        }
        Pending children[2];
        std::size_t count = 0;
        for (const std::size_t child : {2 * pending.node, 2 * pending.node + 1}) {
            if (!overlaps(child)) continue;
            const double bound = box_bound(scan, boxes.nodes[child], boxes.rounding_margin);
            if (bound < scan.best.distance) continue;
            children[count++] = {child, bound};
        }
        if (count == 2 && children[0].bound > children[1].bound) {
            std::swap(children[0], children[1]);
        }
        for (std::size_t c = 0; c < count; ++c) {
            // Its children's boxes, read when it comes off the stack: on a
            // long series the tree of boxes outgrows the cache, and without
            // this most of the walk waited for them.
            if (children[c].node < leaf_count)
                __builtin_prefetch(&boxes.nodes[2 * children[c].node]);
            stack[depth++] = children[c];
        }
    }
    return scan.best;
}

}  // namespace

FarthestPoint farthest_point(const BlockBoxes& boxes, const double* time, const double* values,
                             std::size_t first, std::size_t last) {
    return pruned_farthest_point(boxes, TimeArray{time}, values, first, last);
}

FarthestPoint farthest_point(const BlockBoxes& boxes, const SeriesTimes& times,
                             const double* values, std::size_t first, std::size_t last) {
    return pruned_farthest_point(boxes, times, values, first, last);
}

double line_error(const BlockBoxes& boxes, std::span<const std::int64_t> timestamps,
                  std::span<const double> values, std::size_t first, std::size_t end,
                  std::int64_t t0, std::int64_t t1, double v0, double v1, double known) {
    constexpr std::size_t BLOCK = BlockBoxes::BLOCK_POINTS;
    // Beyond 2^52 ns the plain measure takes another path, and a segment of
    // a couple of blocks gains nothing.
    const std::uint64_t span = static_cast<std::uint64_t>(t1) - static_cast<std::uint64_t>(t0);
    if (boxes.nodes.empty() || !(t1 > t0) || span >= (std::uint64_t{1} << 52) ||
        end - first < 4 * BLOCK) {
        return line_error_above(timestamps, values, first, end, t0, t1, v0, v1, known);
    }
    const std::int64_t ends[2] = {t0, t1};
    const double levels[2] = {v0, v1};
    const std::size_t whole_first = (first + BLOCK - 1) / BLOCK * BLOCK;
    const std::size_t whole_end = end / BLOCK * BLOCK;
    double worst = line_error(timestamps, values, first, whole_first, t0, t1, v0, v1);
    // As for the boxes, a block's first and last timestamps are lines of
    // their own that the hardware does not fetch ahead.
    constexpr std::size_t FETCH_AHEAD = 16 * BLOCK;
    for (std::size_t b = whole_first; b < whole_end; b += BLOCK) {
        if (b + FETCH_AHEAD < whole_end) {
            __builtin_prefetch(timestamps.data() + b + FETCH_AHEAD);
            __builtin_prefetch(timestamps.data() + b + FETCH_AHEAD + BLOCK - 1);
        }
        const BlockBoxes::Box& box = boxes.nodes[boxes.leaf_count + b / BLOCK];
        const double at_first = line_value(ends, levels, 0, timestamps[b]);
        const double at_last = line_value(ends, levels, 0, timestamps[b + BLOCK - 1]);
        const double line_low = std::min(at_first, at_last);
        const double line_high = std::max(at_first, at_last);
        const double bound =
            std::max(std::fabs(box.value_max - line_low), std::fabs(box.value_min - line_high));
        if (bound > std::max(known, worst)) {
            worst = std::max(worst, line_error_above(timestamps, values, b, b + BLOCK, t0, t1, v0,
                                                     v1, std::max(known, worst)));
        }
    }
    return std::max(worst, line_error(timestamps, values, whole_end, end, t0, t1, v0, v1));
}

double curve_error(const BlockBoxes& boxes, std::span<const std::int64_t> timestamps,
                   std::span<const double> values, std::span<const std::int64_t> kept_timestamps,
                   std::span<const double> kept_values) {
    return curve_error_by_segments(timestamps, values, kept_timestamps, kept_values,
                                   [&](std::size_t first, std::size_t end, std::int64_t t0,
                                       std::int64_t t1, double v0, double v1, double known) {
                                       return line_error(boxes, timestamps, values, first, end, t0,
                                                         t1, v0, v1, known);
                                   });
}

}  // namespace quillmere
