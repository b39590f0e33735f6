#include "quillmere/curve.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_X86 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere {

#if defined(QUILLMERE_X86)

namespace {

// The constants of one line, four lanes of each.
struct FourLanesLine {
    __m256i start;
    __m256d denominator;
    __m256d rise;
    __m256d base;
};

// |value - line(time)| at the four points from `at`, each lane exactly as
// line_value and line_error's two-lane loop work it out.
__attribute__((target("avx2"))) inline __m256d four_line_errors(const FourLanesLine& line,
                                                                const std::int64_t* timestamps,
                                                                const double* values) {
    constexpr std::uint64_t two_52_bits = 0x4330000000000000u;
    const __m256i exponent = _mm256_set1_epi64x(static_cast<std::int64_t>(two_52_bits));
    const __m256d two_52 = _mm256_set1_pd(std::bit_cast<double>(two_52_bits));
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(timestamps));
    const __m256d dt = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_sub_epi64(t, line.start), exponent)), two_52);
    const __m256d curve =
        _mm256_add_pd(_mm256_mul_pd(line.rise, _mm256_div_pd(dt, line.denominator)), line.base);
    return _mm256_and_pd(_mm256_sub_pd(_mm256_loadu_pd(values), curve), magnitude);
}

// line_error's two-lane loop four points a step, for a segment of at least
// four points whose time span lies below 2^52 ns and is positive. The
// division is most of the work, and AVX divides four doubles in about the
// time SSE2 takes for two. A last partial step measures the segment's
// final four points again, which leaves the maximum as it is.
__attribute__((target("avx2"))) double line_error_avx2(const std::int64_t* timestamps,
                                                       const double* values, std::size_t first,
                                                       std::size_t end, std::int64_t t0,
                                                       std::int64_t t1, double v0, double v1) {
    const FourLanesLine line{_mm256_set1_epi64x(t0), _mm256_set1_pd(timestamp_difference(t1, t0)),
                             _mm256_set1_pd(v1 - v0), _mm256_set1_pd(v0)};
    // maxpd returns its second operand when either is NaN.
    __m256d worst = _mm256_setzero_pd();
    std::size_t i = first;
    for (; i + 4 <= end; i += 4) {
        worst = _mm256_max_pd(four_line_errors(line, timestamps + i, values + i), worst);
    }
    if (i < end) {
        worst =
            _mm256_max_pd(four_line_errors(line, timestamps + end - 4, values + end - 4), worst);
    }
    const __m128d halves =
        _mm_max_pd(_mm256_castpd256_pd128(worst), _mm256_extractf128_pd(worst, 1));
    double lanes[2];
    _mm_storeu_pd(lanes, halves);
    return lanes[0] > lanes[1] ? lanes[0] : lanes[1];
}

// line_error_above for a segment of at least 16 points whose time span lies
// below 2^52 ns and is positive. Every point is first measured without the
// division, against the fraction dt * (1 / span): that differs from the
// exact one by a few roundings of at most |fraction| <= 1, so the measure
// lies within a slack of a few units in the last place of |rise| + |v0|
// (and of itself) of the exact one. Sixteen points at a time whose measures
// all lie below the largest error found, less the slack, can none of them
// raise it and are left; the others are measured exactly. Most points of a
// series lie well below the largest error, and a multiplication costs a
// small part of a division.
__attribute__((target("avx2"))) double line_error_above_avx2(const std::int64_t* timestamps,
                                                             const double* values,
                                                             std::size_t first, std::size_t end,
                                                             std::int64_t t0, std::int64_t t1,
                                                             double v0, double v1, double known) {
    const double rise = v1 - v0;
    const double denominator = timestamp_difference(t1, t0);
    // 2^-48 is 32 units in the last place: more than the eight of |rise|
    // and two of |v0| that the roundings can add up to; the absolute term
    // covers products that fall below the normal doubles.
    const double slack = (std::fabs(rise) + std::fabs(v0)) * 0x1p-48 + 0x1p-1000;
    if (!std::isfinite(slack))
        return line_error_avx2(timestamps, values, first, end, t0, t1, v0, v1);
    const FourLanesLine line{_mm256_set1_epi64x(t0), _mm256_set1_pd(denominator),
                             _mm256_set1_pd(rise), _mm256_set1_pd(v0)};
    const __m256d inverse = _mm256_set1_pd(1.0 / denominator);
    constexpr std::uint64_t two_52_bits = 0x4330000000000000u;
    const __m256i exponent = _mm256_set1_epi64x(static_cast<std::int64_t>(two_52_bits));
    const __m256d two_52 = _mm256_set1_pd(std::bit_cast<double>(two_52_bits));
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    const auto rough_errors = [&](std::size_t at) __attribute__((target("avx2"))) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(timestamps + at));
        const __m256d dt = _mm256_sub_pd(
            _mm256_castsi256_pd(_mm256_or_si256(_mm256_sub_epi64(t, line.start), exponent)),
            two_52);
        const __m256d curve =
            _mm256_add_pd(_mm256_mul_pd(line.rise, _mm256_mul_pd(dt, inverse)), line.base);
        return _mm256_and_pd(_mm256_sub_pd(_mm256_loadu_pd(values + at), curve), magnitude);
    };
    double worst = 0.0;
    // A rough measure at or below `cut` leaves the exact one at or below
    // max(known, worst): the slack taken twice, and the factor, cover the
    // roundings of the measure and of the cut itself.
    const auto cut_below = [&] {
        const double cut = (std::max(known, worst) - 2.0 * slack) * (1.0 - 0x1p-47);
        return cut == cut ? cut : -std::numeric_limits<double>::infinity();
    };
    __m256d cut = _mm256_set1_pd(cut_below());
    // The last step takes the final sixteen points, some of them measured
    // already, which leaves the maximum as it is.
    for (std::size_t step = first;; step = std::min(step + 16, end - 16)) {
        const __m256d rough =
            _mm256_max_pd(_mm256_max_pd(rough_errors(step), rough_errors(step + 4)),
                          _mm256_max_pd(rough_errors(step + 8), rough_errors(step + 12)));
        // A NaN measure compares false, as the exact NaN counts as 0.
        if (_mm256_movemask_pd(_mm256_cmp_pd(rough, cut, _CMP_GT_OQ)) != 0) {
            const double exact =
                line_error_avx2(timestamps, values, step, step + 16, t0, t1, v0, v1);
            if (exact > worst) {
                worst = exact;
                cut = _mm256_set1_pd(cut_below());
            }
        }
        if (step + 16 == end) break;
    }
    return worst;
}

}  // namespace

#endif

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
#if defined(QUILLMERE_X86)
    if (t1 > t0 && span < (std::uint64_t{1} << 52) && end - first >= 8 &&
        __builtin_cpu_supports("avx2")) {
        return line_error_avx2(timestamps.data(), values.data(), first, end, t0, t1, v0, v1);
    }
#endif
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

double line_error_above(std::span<const std::int64_t> timestamps, std::span<const double> values,
                        std::size_t first, std::size_t end, std::int64_t t0, std::int64_t t1,
                        double v0, double v1, double known) {
#if defined(QUILLMERE_X86)
    const std::uint64_t span = static_cast<std::uint64_t>(t1) - static_cast<std::uint64_t>(t0);
    if (t1 > t0 && span < (std::uint64_t{1} << 52) && end - first >= 16 &&
        __builtin_cpu_supports("avx2")) {
        return line_error_above_avx2(timestamps.data(), values.data(), first, end, t0, t1, v0, v1,
                                     known);
    }
#endif
    (void)known;
    return line_error(timestamps, values, first, end, t0, t1, v0, v1);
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
