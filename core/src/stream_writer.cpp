#include "quillmere/stream_writer.hpp"

#include "quillmere/stream_format.hpp"

#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_X86 1
#endif

namespace quillmere {

namespace {

// Hands every payload varint to `emit` in stream order: the first code,
// the zigzagged code differences, the first timestamp, then the timestamp
// differences. Sizing a stream (encoded_size) counts the same varints its
// own way, for speed; the tests hold the two to the same answer.
template <class Emit>
void for_each_payload_varint(const std::vector<std::uint32_t>& codes,
                             std::span<const std::int64_t> kept_timestamps, Emit emit) {
    const std::size_t n_kept = codes.size();
    if (n_kept == 0) return;
    emit(codes[0]);
    for (std::size_t i = 1; i < n_kept; ++i) {
        const std::int64_t d =
            static_cast<std::int64_t>(codes[i]) - static_cast<std::int64_t>(codes[i - 1]);
        emit(zigzag(d));
    }
    emit(static_cast<std::uint64_t>(kept_timestamps[0]));
    for (std::size_t i = 1; i < n_kept; ++i) {
        // Modulo 2^64: the true difference is positive and may exceed 2^63 - 1.
        emit(static_cast<std::uint64_t>(kept_timestamps[i]) -
             static_cast<std::uint64_t>(kept_timestamps[i - 1]));
    }
}

#if defined(QUILLMERE_X86)
// The bytes of the difference varints of points [1, last), four points at a
// time with AVX2: the zigzagged code differences and the timestamp
// differences, exactly as for_each_payload_varint forms them. A varint of v
// takes one byte and one more for each k with v >> 7k not zero; a code
// difference, below 2^33 after zigzag, needs k up to 4, a timestamp
// difference up to 9. A search sizes a trial of millions of points this
// way, where the byte-by-byte count was a tenth of its time.
__attribute__((target("avx2"))) std::uint64_t difference_bytes_avx2(const std::uint32_t* codes,
                                                                    const std::int64_t* times,
                                                                    std::size_t& i,
                                                                    std::size_t last) {
    const __m256i zero = _mm256_setzero_si256();
    // Each lane counts the shifts that left zero: the length is then one
    // byte plus every shift that did not.
    __m256i zero_code_shifts = zero;
    __m256i zero_time_shifts = zero;
    const std::size_t first = i;
    for (; i + 4 <= last; i += 4) {
        const __m256i code =
            _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i)));
        const __m256i before =
            _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i - 1)));
        const __m256i d = _mm256_sub_epi64(code, before);
        const __m256i zz = _mm256_xor_si256(_mm256_slli_epi64(d, 1), _mm256_cmpgt_epi64(zero, d));
        const __m256i t =
            _mm256_sub_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(times + i)),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(times + i - 1)));
        for (int k = 1; k <= 4; ++k) {
            zero_code_shifts = _mm256_sub_epi64(
                zero_code_shifts, _mm256_cmpeq_epi64(_mm256_srli_epi64(zz, 7 * k), zero));
        }
        for (int k = 1; k <= 9; ++k) {
            zero_time_shifts = _mm256_sub_epi64(
                zero_time_shifts, _mm256_cmpeq_epi64(_mm256_srli_epi64(t, 7 * k), zero));
        }
    }
    alignas(32) std::uint64_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), zero_code_shifts);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 4), zero_time_shifts);
    std::uint64_t zero_shifts = 0;
    for (const std::uint64_t lane : lanes) zero_shifts += lane;
    const std::uint64_t points = i - first;
    return points * (1 + 4) + points * (1 + 9) - zero_shifts;
}
#endif

}  // namespace

std::uint64_t encoded_size(const QuantisedValues& quantised,
                           std::span<const std::int64_t> kept_timestamps) {
    const std::vector<std::uint32_t>& codes = quantised.codes;
    const std::size_t n_kept = codes.size();
    std::uint64_t size = HEADER_SIZE;
    if (n_kept == 0) return size;
    size += varint_length(codes[0]) + varint_length(static_cast<std::uint64_t>(kept_timestamps[0]));
    std::size_t i = 1;
#if defined(QUILLMERE_X86)
    if (__builtin_cpu_supports("avx2")) {
        size += difference_bytes_avx2(codes.data(), kept_timestamps.data(), i, n_kept);
    }
#endif
    for (; i < n_kept; ++i) {
        const std::int64_t d =
            static_cast<std::int64_t>(codes[i]) - static_cast<std::int64_t>(codes[i - 1]);
        size += varint_length(zigzag(d)) +
                varint_length(static_cast<std::uint64_t>(kept_timestamps[i]) -
                              static_cast<std::uint64_t>(kept_timestamps[i - 1]));
    }
    return size;
}

std::vector<std::uint8_t> encode_stream(SimplifyMode mode, const QuantisedValues& quantised,
                                        std::span<const std::int64_t> kept_timestamps,
                                        std::uint64_t n_input) {
    const std::size_t n_kept = quantised.codes.size();
    std::vector<std::uint8_t> out;
    // Sizing first costs far less than the copies of a growing vector, and
    // lets the payload be written without a capacity test per byte.
    const auto size = static_cast<std::size_t>(encoded_size(quantised, kept_timestamps));
    // Room for one varint beyond the count: a varint is only written from
    // within the counted size, so a miscount is caught before it could
    // write past the buffer.
    constexpr std::size_t LONGEST_VARINT = 10;
    out.reserve(size + LONGEST_VARINT);
    for (const std::uint8_t byte : STREAM_MAGIC) out.push_back(byte);
    out.push_back(STREAM_VERSION);
    out.push_back(static_cast<std::uint8_t>(mode));
    out.push_back(static_cast<std::uint8_t>(quantised.params.bits));
    out.push_back(0);
    append_f64_le(out, quantised.params.base);
    append_f64_le(out, quantised.params.span);
    append_u32_le(out, static_cast<std::uint32_t>(n_kept));
    append_u32_le(out, static_cast<std::uint32_t>(n_input));
    const std::size_t header = out.size();
    out.resize(size + LONGEST_VARINT);
    std::uint8_t* cursor = out.data() + header;
    const std::uint8_t* const counted_end = out.data() + size;
    const auto miscounted = [] {
        return std::logic_error("quillmere: a stream's size was counted wrongly");
    };
    for_each_payload_varint(quantised.codes, kept_timestamps, [&](std::uint64_t v) {
        if (cursor > counted_end) throw miscounted();
        cursor = put_varint(cursor, v);
    });
    if (cursor != counted_end) throw miscounted();
    out.resize(size);
    return out;
}

}  // namespace quillmere
