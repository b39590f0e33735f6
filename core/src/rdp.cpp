#include "quillmere/rdp.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_X86 1
#endif

#include "quillmere/normalised_plane.hpp"

namespace quillmere {

namespace {

// One segment's search for its farthest interior point.
//
// Distances are compared, not squares: two different squares can share a
// square root, and such a tie must go to the lower index. The square root is
// monotonic, though, so a point can only beat the best distance when its
// square beats the best square; the root is taken just for those few
// candidates, and the comparison that decides stays between distances.
struct SegmentScan {
    const double* time;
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
        const double et = time[i] - time_a;
        const double ev = values[i] - value_a;
        const double s = (ev * dv + et * dt) / length_squared;
        const double c = std::min(std::max(s, 0.0), 1.0);
        const double rv = values[i] - (c * dv + value_a);
        const double rt = time[i] - (c * dt + time_a);
        return rv * rv + rt * rt;
    }
};

// The vector kernels below run the same operations on several points per
// instruction. Every step is a correctly rounded IEEE operation on each
// lane, with no fused multiply-add, so the squares are bit-identical to the
// scalar ones; only the rare candidates that beat the best square leave the
// vector registers, in index order. Each returns the first index it did not
// examine; the scalar loop finishes the segment.
#if defined(QUILLMERE_X86)

__attribute__((target("avx2"))) std::size_t scan_avx2(SegmentScan& scan, std::size_t i,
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
        const __m256d t = _mm256_loadu_pd(scan.time + i);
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

std::size_t scan_sse2(SegmentScan& scan, std::size_t i, std::size_t last) {
    const __m128d time_a = _mm_set1_pd(scan.time_a);
    const __m128d value_a = _mm_set1_pd(scan.value_a);
    const __m128d dt = _mm_set1_pd(scan.dt);
    const __m128d dv = _mm_set1_pd(scan.dv);
    const __m128d length_squared = _mm_set1_pd(scan.length_squared);
    const __m128d zero = _mm_setzero_pd();
    const __m128d one = _mm_set1_pd(1.0);
    __m128d best_squared = _mm_set1_pd(scan.best_squared);
    for (; i + 2 <= last; i += 2) {
        const __m128d t = _mm_loadu_pd(scan.time + i);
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

}  // namespace

FarthestPoint farthest_point(const double* time, const double* values, std::size_t first,
                             std::size_t last) {
    const double time_a = time[first];
    const double value_a = values[first];
    const double dt = time[last] - time_a;
    const double dv = values[last] - value_a;
    SegmentScan scan{time, values, time_a, value_a, dt, dv, dv * dv + dt * dt, {first + 1, 0.0}};

    if (scan.length_squared == 0.0) {
        // Both ends coincide: the distance is to the first end.
        for (std::size_t i = first + 1; i < last; ++i) {
            const double et = time[i] - time_a;
            const double ev = values[i] - value_a;
            scan.consider(i, ev * ev + et * et);
        }
        return scan.best;
    }

    std::size_t i = first + 1;
#if defined(QUILLMERE_X86)
    if (__builtin_cpu_supports("avx2")) i = scan_avx2(scan, i, last);
#endif
#if defined(__SSE2__)
    i = scan_sse2(scan, i, last);
#endif
    for (; i < last; ++i) scan.consider(i, scan.squared_distance(i));
    return scan.best;
}

KeepMask simplify_rdp(std::span<const std::int64_t> timestamps, std::span<const double> values,
                      double epsilon, double value_scale) {
    const std::size_t n = timestamps.size();
    KeepMask keep(n, 0);
    if (n >= 1) keep[0] = 1;
    if (n >= 2) keep[n - 1] = 1;
    if (n <= 2) return keep;

    const std::vector<double> time = normalised_time(timestamps, value_scale);
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    stack.emplace_back(0, n - 1);
    while (!stack.empty()) {
        const auto [first, last] = stack.back();
        stack.pop_back();
        if (last <= first + 1) continue;
        const FarthestPoint far = farthest_point(time.data(), values.data(), first, last);
        if (far.distance > epsilon) {
            keep[far.index] = 1;
            stack.emplace_back(first, far.index);
            stack.emplace_back(far.index, last);  // examined next
        }
    }
    return keep;
}

}  // namespace quillmere
