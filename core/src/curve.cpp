#include "quillmere/curve.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere {

std::size_t first_not_before(std::span<const std::int64_t> timestamps, std::size_t from,
                             std::int64_t end) {
    constexpr std::size_t LINEAR = 16;
    const std::size_t n = timestamps.size();
    std::size_t i = from;
    for (const std::size_t stop = std::min(n, from + LINEAR); i < stop; ++i) {
        if (timestamps[i] >= end) return i;
    }
    std::size_t step = LINEAR;
    while (i < n) {
        const std::size_t probe = std::min(n - 1, i + step);
        if (timestamps[probe] >= end) {
            return static_cast<std::size_t>(
                std::lower_bound(timestamps.begin() + static_cast<std::ptrdiff_t>(i),
                                 timestamps.begin() + static_cast<std::ptrdiff_t>(probe), end) -
                timestamps.begin());
        }
        i = probe + 1;
        step *= 2;
    }
    return n;
}

double line_error(std::span<const std::int64_t> timestamps, std::span<const double> values,
                  std::size_t first, std::size_t end, std::int64_t t0, std::int64_t t1, double v0,
                  double v1) {
    const std::int64_t ends[2] = {t0, t1};
    const double levels[2] = {v0, v1};
    double m = 0.0;
    std::size_t i = first;
#if defined(__SSE2__)
    // Two points at a time: the division dominates, and SSE2 divides two
    // doubles in about the time of one. Each lane does exactly line_value's
    // operations; the time difference, below 2^52 here, becomes a double
    // exactly by the usual exponent trick, since SSE2 has no 64-bit integer
    // conversion. The maximum ignores NaNs as the scalar loop does. An odd
    // last point is taken with the one before it: measuring a point twice
    // leaves the maximum as it is, and short segments, common where a
    // series keeps many points, are spared a loop that mispredicts.
    constexpr std::uint64_t two_52_bits = 0x4330000000000000u;
    const std::uint64_t span = static_cast<std::uint64_t>(t1) - static_cast<std::uint64_t>(t0);
    if (t1 > t0 && span < (std::uint64_t{1} << 52) && end - first >= 2) {
        const __m128i start = _mm_set1_epi64x(t0);
        const __m128i exponent = _mm_set1_epi64x(static_cast<std::int64_t>(two_52_bits));
        const __m128d two_52 = _mm_set1_pd(std::bit_cast<double>(two_52_bits));
        const __m128d denominator = _mm_set1_pd(timestamp_difference(t1, t0));
        const __m128d rise = _mm_set1_pd(v1 - v0);
        const __m128d base = _mm_set1_pd(v0);
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
        __m128d worst = _mm_setzero_pd();
        const auto pair_error = [&](std::size_t at) {
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&timestamps[at]));
            const __m128d dt = _mm_sub_pd(
                _mm_castsi128_pd(_mm_or_si128(_mm_sub_epi64(t, start), exponent)), two_52);
            const __m128d curve = _mm_add_pd(_mm_mul_pd(rise, _mm_div_pd(dt, denominator)), base);
            return _mm_and_pd(_mm_sub_pd(_mm_loadu_pd(&values[at]), curve), magnitude);
        };
        // maxpd returns its second operand when either is NaN.
        for (; i + 2 <= end; i += 2) worst = _mm_max_pd(pair_error(i), worst);
        if (i < end) {
            worst = _mm_max_pd(pair_error(end - 2), worst);
            i = end;
        }
        double lanes[2];
        _mm_storeu_pd(lanes, worst);
        m = lanes[0] > lanes[1] ? lanes[0] : lanes[1];
    }
#endif
    for (; i < end; ++i) {
        const double e = std::fabs(values[i] - line_value(ends, levels, 0, timestamps[i]));
        if (e > m) m = e;
    }
    return m;
}

double curve_error(std::span<const std::int64_t> timestamps, std::span<const double> values,
                   std::span<const std::int64_t> kept_timestamps,
                   std::span<const double> kept_values) {
    return curve_error_by_segments(timestamps, values, kept_timestamps, kept_values,
                                   [&](std::size_t first, std::size_t end, std::int64_t t0,
                                       std::int64_t t1, double v0, double v1, double /*known*/) {
                                       return line_error(timestamps, values, first, end, t0, t1, v0,
                                                         v1);
                                   });
}

}  // namespace quillmere
