#include "quillmere/lttb.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_X86 1
#endif

namespace quillmere {

namespace {

// Where bucket k starts: floor(k * every) + 1, the product truncated as a
// cast truncates it.
std::size_t bucket_start(double every, std::size_t k) {
    return static_cast<std::size_t>(every * static_cast<double>(k)) + 1;
}

// Four buckets' means at a time, as the triangles ask for them: each
// bucket's values summed in index order from 0.0 and divided by its length.
// The four sums run side by side, each still one chain of additions in the
// same order, so the adder is not left waiting for every addition before
// the next; and the buckets are summed just before their triangles are
// measured, so their values are read from memory once and from the cache
// the second time.
class BucketMeans {
public:
    BucketMeans(std::span<const double> values, std::span<const std::size_t> starts)
        : values_(values), starts_(starts) {}

    // The mean of bucket k, 1 <= k < starts.size() - 1.
    double operator[](std::size_t k) {
        if (k >= filled_) fill(k);
        return means_[k - first_];
    }

private:
    static constexpr std::size_t LANES = 4;

    void fill(std::size_t k) {
        const std::size_t buckets = starts_.size() - 1;
        first_ = k;
        filled_ = std::min(k + LANES, buckets);
        const std::size_t lanes = filled_ - first_;
        std::size_t from[LANES] = {};
        std::size_t length[LANES] = {};
        double sum[LANES] = {};
        std::size_t common = SIZE_MAX;
        for (std::size_t l = 0; l < lanes; ++l) {
            from[l] = starts_[k + l];
            length[l] = starts_[k + l + 1] - from[l];
            common = std::min(common, length[l]);
        }
        if (lanes == LANES) {
            for (std::size_t j = 0; j < common; ++j) {
                for (std::size_t l = 0; l < LANES; ++l) sum[l] += values_[from[l] + j];
            }
        } else {
            common = 0;
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            for (std::size_t j = common; j < length[l]; ++j) sum[l] += values_[from[l] + j];
            means_[l] = sum[l] / static_cast<double>(length[l]);
        }
    }

    std::span<const double> values_;
    std::span<const std::size_t> starts_;
    std::size_t first_ = 0;
    std::size_t filled_ = 0;
    double means_[LANES] = {};
};

// |area| ordered as its bit pattern without the sign: for every area that
// is not NaN the same order as the magnitudes, and NaN above all of them.
std::int64_t magnitude_key(double area) { return std::bit_cast<std::int64_t>(area) & INT64_MAX; }

// The line whose distance from a bucket's points LTTB compares: twice the
// signed area of the triangle (a, point, centre) is
// d1 * value + d2 * time - offset, whatever the point.
struct Triangle {
    double d1;
    double d2;
    double offset;
};

// The point of largest magnitude_key in [first, end), the earliest of
// equal ones; `fallback` when the range is empty.
std::size_t plain_largest_area(std::span<const std::int64_t> timestamps,
                               std::span<const double> values, const Triangle& t, std::size_t first,
                               std::size_t end, std::size_t fallback, std::int64_t best_key = -1) {
    std::size_t best = fallback;
    for (std::size_t j = first; j < end; ++j) {
        const double area = t.d1 * values[j] + t.d2 * static_cast<double>(timestamps[j]) - t.offset;
        const std::int64_t key = magnitude_key(area);
        if (key > best_key) {
            best_key = key;
            best = j;
        }
    }
    return best;
}

#if defined(QUILLMERE_X86)

// Four timestamps as doubles, each rounded once to the nearest as a scalar
// conversion rounds: x = hi * 2^32 + lo in two doubles that hold their
// halves exactly (hi + 2^31 in the mantissa of 2^84 + 2^63, lo in that of
// 2^52), the constants taken off the first exactly, then one addition.
__attribute__((target("avx2"))) inline __m256d converted4(const std::int64_t* at) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i high =
        _mm256_xor_si256(_mm256_srli_epi64(x, 32), _mm256_set1_epi64x(0x4530000080000000));
    const __m256i low = _mm256_blend_epi32(x, _mm256_set1_epi64x(0x4330000000000000), 0b10101010);
    const __m256d high_less_constants =
        _mm256_sub_pd(_mm256_castsi256_pd(high), _mm256_set1_pd(0x1p84 + 0x1p63 + 0x1p52));
    return _mm256_add_pd(high_less_constants, _mm256_castsi256_pd(low));
}

// plain_largest_area four points a step, each lane keeping the earliest
// largest of its own points, the lanes then settled by key and, at equal
// keys, by the lower index. The scalar loop's conversion writes half a
// register and so waits for the previous point's arithmetic; this one has
// no chain from point to point.
__attribute__((target("avx2"))) std::size_t largest_area_avx2(
    std::span<const std::int64_t> timestamps, std::span<const double> values, const Triangle& t,
    std::size_t first, std::size_t end, std::size_t fallback) {
    if (end - first < 8) return plain_largest_area(timestamps, values, t, first, end, fallback);
    const __m256d d1 = _mm256_set1_pd(t.d1);
    const __m256d d2 = _mm256_set1_pd(t.d2);
    const __m256d offset = _mm256_set1_pd(t.offset);
    const __m256i magnitude = _mm256_set1_epi64x(INT64_MAX);
    __m256i best_key = _mm256_set1_epi64x(-1);
    __m256i best_index = _mm256_setzero_si256();
    __m256i index = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i four = _mm256_set1_epi64x(4);
    std::size_t j = first;
    for (; j + 4 <= end; j += 4) {
        const __m256d area =
            _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(d1, _mm256_loadu_pd(values.data() + j)),
                                        _mm256_mul_pd(d2, converted4(timestamps.data() + j))),
                          offset);
        const __m256i key = _mm256_and_si256(_mm256_castpd_si256(area), magnitude);
        const __m256i larger = _mm256_cmpgt_epi64(key, best_key);
        best_key = _mm256_blendv_epi8(best_key, key, larger);
        best_index = _mm256_blendv_epi8(best_index, index, larger);
        index = _mm256_add_epi64(index, four);
    }
    alignas(32) std::int64_t keys[4];
    alignas(32) std::int64_t offsets[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(keys), best_key);
    _mm256_store_si256(reinterpret_cast<__m256i*>(offsets), best_index);
    std::int64_t key = keys[0];
    std::int64_t at = offsets[0];
    for (int lane = 1; lane < 4; ++lane) {
        if (keys[lane] > key || (keys[lane] == key && offsets[lane] < at)) {
            key = keys[lane];
            at = offsets[lane];
        }
    }
    // The points left over come after every lane's, so they win only by a
    // larger key.
    return plain_largest_area(timestamps, values, t, j, end, first + static_cast<std::size_t>(at),
                              key);
}

#endif

std::size_t largest_area(std::span<const std::int64_t> timestamps, std::span<const double> values,
                         const Triangle& t, std::size_t first, std::size_t end,
                         std::size_t fallback) {
#if defined(QUILLMERE_X86)
    if (__builtin_cpu_supports("avx2")) {
        return largest_area_avx2(timestamps, values, t, first, end, fallback);
    }
#endif
    return plain_largest_area(timestamps, values, t, first, end, fallback);
}

}  // namespace

std::vector<std::size_t> lttb_kept_points(std::span<const std::int64_t> timestamps,
                                          std::span<const double> values, std::uint64_t n_out) {
    const std::size_t n = timestamps.size();
    if (n_out >= n || n <= 2) {
        std::vector<std::size_t> all(n);
        std::iota(all.begin(), all.end(), std::size_t{0});
        return all;
    }
    if (n_out < 3) return {0, n - 1};

    const auto out = static_cast<std::size_t>(n_out);
    const std::size_t buckets = out - 2;
    const double every = static_cast<double>(n - 2) / static_cast<double>(buckets);
    // starts[k] for k = 0 .. buckets; the last is where the centres' final
    // bucket starts, and that bucket runs to the end of the series.
    std::vector<std::size_t> starts(buckets + 2);
    for (std::size_t k = 0; k <= buckets; ++k) starts[k] = bucket_start(every, k);
    starts[buckets + 1] = std::min(bucket_start(every, buckets + 1), n);
    BucketMeans means(values, starts);

    std::vector<std::size_t> kept(out);
    kept[0] = 0;
    std::size_t a = 0;
    for (std::size_t i = 0; i < buckets; ++i) {
        const std::size_t next = starts[i + 1];
        const std::size_t next_end = starts[i + 2];
        const double centre_time = (static_cast<double>(timestamps[next_end - 1]) +
                                    static_cast<double>(timestamps[next])) /
                                   2.0;
        const double centre_value = means[i + 1];
        const double a_time = static_cast<double>(timestamps[a]);
        const double a_value = values[a];
        const double d1 = a_time - centre_time;
        const double d2 = centre_value - a_value;
        const Triangle triangle{d1, d2, d1 * a_value + d2 * a_time};
        a = largest_area(timestamps, values, triangle, starts[i], next, a);
        kept[i + 1] = a;
    }
    kept[out - 1] = n - 1;
    return kept;
}

}  // namespace quillmere
