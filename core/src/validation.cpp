#include "quillmere/validation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_X86 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quillmere/parallel_work.hpp"

namespace quillmere {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

bool is_finite(double v) {
    // All exponent bits set: an infinity or a NaN of any sign and payload.
    constexpr std::uint64_t exponent_mask = 0x7FF0000000000000u;
    return (std::bit_cast<std::uint64_t>(v) & exponent_mask) != exponent_mask;
}

// Four running pairs rather than one: the comparisons of one value do not
// wait for those of the previous one. Value i goes to pair i mod 4, and
// values beyond the last multiple of four to pair 0. For finite values min
// and max need no care for NaN.
struct RunningRange {
    std::array<double, 4> lo = {INF, INF, INF, INF};
    std::array<double, 4> hi = {-INF, -INF, -INF, -INF};

    // Adds values (the first at a multiple of four) and tells whether all
    // were finite; one pass over them does both.
    bool add(std::span<const double> values) {
        std::size_t i = 0;
        bool finite = true;
#if defined(__SSE2__)
        // The same pairs two lanes at a time; a value is not finite when its
        // exponent bits, all in the upper half, are all set.
        const __m128i exponent = _mm_set1_epi64x(0x7FF0000000000000);
        __m128d lo01 = _mm_loadu_pd(&lo[0]);
        __m128d lo23 = _mm_loadu_pd(&lo[2]);
        __m128d hi01 = _mm_loadu_pd(&hi[0]);
        __m128d hi23 = _mm_loadu_pd(&hi[2]);
        __m128i all_set = _mm_setzero_si128();
        for (; i + 4 <= values.size(); i += 4) {
            const __m128d a = _mm_loadu_pd(&values[i]);
            const __m128d b = _mm_loadu_pd(&values[i + 2]);
            // minpd(x, m) is x < m ? x : m, as std::min(m, x) is.
            lo01 = _mm_min_pd(a, lo01);
            lo23 = _mm_min_pd(b, lo23);
            hi01 = _mm_max_pd(a, hi01);
            hi23 = _mm_max_pd(b, hi23);
            const __m128i ea = _mm_and_si128(_mm_castpd_si128(a), exponent);
            const __m128i eb = _mm_and_si128(_mm_castpd_si128(b), exponent);
            all_set = _mm_or_si128(all_set, _mm_or_si128(_mm_cmpeq_epi32(ea, exponent),
                                                         _mm_cmpeq_epi32(eb, exponent)));
        }
        _mm_storeu_pd(&lo[0], lo01);
        _mm_storeu_pd(&lo[2], lo23);
        _mm_storeu_pd(&hi[0], hi01);
        _mm_storeu_pd(&hi[2], hi23);
        // Only the upper 32-bit lanes compare the exponent.
        finite = (_mm_movemask_ps(_mm_castsi128_ps(all_set)) & 0b1010) == 0;
#else
        for (; i + 4 <= values.size(); i += 4) {
            for (std::size_t k = 0; k < 4; ++k) {
                lo[k] = std::min(lo[k], values[i + k]);
                hi[k] = std::max(hi[k], values[i + k]);
                finite &= is_finite(values[i + k]);
            }
        }
#endif
        for (; i < values.size(); ++i) {
            lo[0] = std::min(lo[0], values[i]);
            hi[0] = std::max(hi[0], values[i]);
            finite &= is_finite(values[i]);
        }
        return finite;
    }

    // Takes in the range of the values that follow these (their first at a
    // multiple of four): lane by lane, exactly as adding them here would
    // leave it, an earlier value kept where two compare equal.
    void merge(const RunningRange& later) {
        for (std::size_t k = 0; k < 4; ++k) {
            lo[k] = later.lo[k] < lo[k] ? later.lo[k] : lo[k];
            hi[k] = later.hi[k] > hi[k] ? later.hi[k] : hi[k];
        }
    }

    ValueRange result() const {
        return {std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])),
                std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]))};
    }
};

#if defined(QUILLMERE_X86)
// Whether each timestamp from i on, four at a time while four remain
// before `end`, exceeds the one before it; i is left at the first one not
// looked at.
__attribute__((target("avx2"))) bool increasing_avx2(const std::int64_t* timestamps, std::size_t& i,
                                                     std::size_t end) {
    __m256i all_greater = _mm256_set1_epi64x(-1);
    for (; i + 4 <= end; i += 4) {
        const __m256i now = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(timestamps + i));
        const __m256i before =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(timestamps + i - 1));
        all_greater = _mm256_and_si256(all_greater, _mm256_cmpgt_epi64(now, before));
    }
    return _mm256_movemask_pd(_mm256_castsi256_pd(all_greater)) == 0xF;
}
#endif

}  // namespace

bool timestamps_increase(const std::int64_t* timestamps, std::size_t begin, std::size_t end) {
    bool increasing = true;
    std::size_t i = begin;
#if defined(QUILLMERE_X86)
    if (__builtin_cpu_supports("avx2")) increasing = increasing_avx2(timestamps, i, end);
#endif
    for (; i < end; ++i) increasing &= timestamps[i] > timestamps[i - 1];
    return increasing;
}

namespace {

// Stretches of the series are checked in turn, a block at a time: a
// block's verdict is one flag without an early exit, and only a block with
// a fault is looked at again for the index.
constexpr std::size_t BLOCK = 4096;

// Long series are checked on several threads, in stretches of
// STRETCH_BLOCKS blocks (2^17 points).
constexpr std::size_t STRETCH_BLOCKS = 32;

constexpr std::size_t NO_FAULT = static_cast<std::size_t>(-1);

// What one stretch [first, end) of a series holds (first a multiple of
// BLOCK): its first timestamp not above the one before it, and, when its
// timestamps increase, its first value that is not finite and the running
// range of its values. The range comes from the same pass over the values
// as their finiteness: one pass over memory instead of two for every
// compression.
struct StretchCheck {
    std::size_t disorder = NO_FAULT;
    std::size_t non_finite = NO_FAULT;
    RunningRange range;
};

StretchCheck check_stretch(std::span<const std::int64_t> timestamps, std::span<const double> values,
                           std::size_t first, std::size_t end) {
    StretchCheck check;
    for (std::size_t start = std::max<std::size_t>(first, 1); start < end; start += BLOCK) {
        const std::size_t block_end = std::min(end, start + BLOCK);
        if (!timestamps_increase(timestamps.data(), start, block_end)) {
            std::size_t i = start;
            for (; timestamps[i] > timestamps[i - 1]; ++i) {
            }
            check.disorder = i;
            return check;
        }
    }
    for (std::size_t start = first; start < end; start += BLOCK) {
        const std::size_t block_end = std::min(end, start + BLOCK);
        if (!check.range.add(values.subspan(start, block_end - start))) {
            std::size_t i = start;
            while (is_finite(values[i])) ++i;
            check.non_finite = i;
            return check;
        }
    }
    return check;
}

// The series' faults in the order they are reported: the first disorder
// of the timestamps anywhere, then the first value that is not finite.
ValueRange checked_range(std::span<const std::int64_t> timestamps, std::span<const double> values) {
    if (timestamps.size() != values.size()) {
        throw std::invalid_argument("quillmere: timestamps and values have different lengths");
    }
    const std::size_t n = timestamps.size();
    if (n == 0) {
        throw std::invalid_argument("quillmere: empty input");
    }
    check_point_count(n);
    const std::size_t blocks = (n + BLOCK - 1) / BLOCK;
    const std::size_t workers = n < PARALLEL_SERIES_FROM ? 1 : worker_count(blocks);
    // Several stretches a worker, taken in turn: a helper that starts on a
    // CPU woken from idle runs slower at first, and equal shares would
    // leave the caller waiting for it.
    const std::size_t stretch = workers == 1 ? blocks * BLOCK : STRETCH_BLOCKS * BLOCK;
    std::vector<StretchCheck> checks((n + stretch - 1) / stretch);
    std::atomic<std::size_t> next{0};
    const auto check_stretches = [&](std::size_t) {
        for (std::size_t k = next++; k < checks.size(); k = next++) {
            checks[k] =
                check_stretch(timestamps, values, k * stretch, std::min(n, (k + 1) * stretch));
        }
    };
    run_workers(workers, check_stretches);
    for (const StretchCheck& check : checks) {
        if (check.disorder != NO_FAULT) {
            throw std::invalid_argument("quillmere: timestamps not strictly increasing at index " +
                                        std::to_string(static_cast<std::uint64_t>(check.disorder)));
        }
    }
    RunningRange range;
    for (const StretchCheck& check : checks) {
        if (check.non_finite != NO_FAULT) {
            throw std::invalid_argument(
                "quillmere: non-finite value at index " +
                std::to_string(static_cast<std::uint64_t>(check.non_finite)));
        }
        range.merge(check.range);
    }
    return range.result();
}

}  // namespace

void validate_series(std::span<const std::int64_t> timestamps, std::span<const double> values) {
    checked_range(timestamps, values);
}

ValueRange validated_range(std::span<const std::int64_t> timestamps,
                           std::span<const double> values) {
    return checked_range(timestamps, values);
}

ValueRange value_range(std::span<const double> values) {
    RunningRange range;
    range.add(values);
    return range.result();
}

void check_point_count(std::uint64_t n) {
    if (n > MAX_POINTS) {
        throw std::invalid_argument("quillmere: too many points (" + std::to_string(n) +
                                    "); a stream holds at most 4294967295");
    }
}

}  // namespace quillmere
