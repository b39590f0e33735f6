#include "quillmere/rdp.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quillmere/normalised_plane.hpp"

namespace quillmere {

FarthestPoint farthest_point(const double* time, const double* values, std::size_t first,
                             std::size_t last) {
    const double time_a = time[first];
    const double value_a = values[first];
    const double dt = time[last] - time_a;
    const double dv = values[last] - value_a;
    const double length_squared = dv * dv + dt * dt;

    // Distances are compared, not squares: two different squares can share a
    // square root, and such a tie must go to the lower index. The square root
    // is monotonic, though, so a point can only beat the best distance when
    // its square beats the best square; the root is taken just for those few
    // candidates, and the comparison that decides stays between distances.
    FarthestPoint best{first + 1, 0.0};
    double best_squared = 0.0;
    const auto consider = [&](std::size_t i, double squared) {
        if (squared > best_squared) {
            const double distance = std::sqrt(squared);
            if (distance > best.distance) {
                best = {i, distance};
                best_squared = squared;
            }
        }
    };

    if (length_squared == 0.0) {
        // Both ends coincide: the distance is to the first end.
        for (std::size_t i = first + 1; i < last; ++i) {
            const double et = time[i] - time_a;
            const double ev = values[i] - value_a;
            consider(i, ev * ev + et * et);
        }
        return best;
    }
    // The distance of a point to the closed segment: its projection is
    // clamped to the segment's ends. min and max in this form keep a NaN as
    // it is, exactly like the plain comparisons would.
    const auto squared_distance = [&](std::size_t i) {
        const double et = time[i] - time_a;
        const double ev = values[i] - value_a;
        const double s = (ev * dv + et * dt) / length_squared;
        const double c = std::min(std::max(s, 0.0), 1.0);
        const double rv = values[i] - (c * dv + value_a);
        const double rt = time[i] - (c * dt + time_a);
        return rv * rv + rt * rt;
    };

    std::size_t i = first + 1;
#if defined(__SSE2__)
    // The same operations, two points per instruction. Every step is a
    // correctly rounded IEEE operation on each lane, so the squares are
    // bit-identical to the scalar ones; only the rare candidates that beat
    // the best square leave the vector registers.
    const __m128d time_a2 = _mm_set1_pd(time_a);
    const __m128d value_a2 = _mm_set1_pd(value_a);
    const __m128d dt2 = _mm_set1_pd(dt);
    const __m128d dv2 = _mm_set1_pd(dv);
    const __m128d length_squared2 = _mm_set1_pd(length_squared);
    const __m128d zero2 = _mm_setzero_pd();
    const __m128d one2 = _mm_set1_pd(1.0);
    __m128d best_squared2 = _mm_set1_pd(best_squared);
    for (; i + 2 <= last; i += 2) {
        const __m128d t = _mm_loadu_pd(time + i);
        const __m128d v = _mm_loadu_pd(values + i);
        const __m128d et = _mm_sub_pd(t, time_a2);
        const __m128d ev = _mm_sub_pd(v, value_a2);
        const __m128d s =
            _mm_div_pd(_mm_add_pd(_mm_mul_pd(ev, dv2), _mm_mul_pd(et, dt2)), length_squared2);
        // max(0, s) and min(1, .) return their second operand on NaN.
        const __m128d c = _mm_min_pd(one2, _mm_max_pd(zero2, s));
        const __m128d rv = _mm_sub_pd(v, _mm_add_pd(_mm_mul_pd(c, dv2), value_a2));
        const __m128d rt = _mm_sub_pd(t, _mm_add_pd(_mm_mul_pd(c, dt2), time_a2));
        const __m128d squared = _mm_add_pd(_mm_mul_pd(rv, rv), _mm_mul_pd(rt, rt));
        if (_mm_movemask_pd(_mm_cmpgt_pd(squared, best_squared2)) != 0) {
            consider(i, _mm_cvtsd_f64(squared));
            consider(i + 1, _mm_cvtsd_f64(_mm_unpackhi_pd(squared, squared)));
            best_squared2 = _mm_set1_pd(best_squared);
        }
    }
#endif
    for (; i < last; ++i) consider(i, squared_distance(i));
    return best;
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
