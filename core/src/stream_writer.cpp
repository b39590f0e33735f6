#include "quillmere/stream_writer.hpp"

#include "quillmere/stream_format.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "quillmere/parallel_work.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_X86 1
#endif

namespace quillmere {

namespace {

// Point i's varints: the first code and timestamp as they are, every later
// one as the difference from the point before (codes zigzagged, timestamps
// modulo 2^64, as the true difference is positive and may exceed 2^63 - 1).
std::uint64_t code_varint(const std::vector<std::uint32_t>& codes, std::size_t i) {
    if (i == 0) return codes[0];
    return zigzag(static_cast<std::int64_t>(codes[i]) - static_cast<std::int64_t>(codes[i - 1]));
}

std::uint64_t time_varint(std::span<const std::int64_t> kept_timestamps, std::size_t i) {
    if (i == 0) return static_cast<std::uint64_t>(kept_timestamps[0]);
    return static_cast<std::uint64_t>(kept_timestamps[i]) -
           static_cast<std::uint64_t>(kept_timestamps[i - 1]);
}

#if defined(QUILLMERE_X86)
// The bytes of the difference varints of points [1, last), four points at a
// time with AVX2: the zigzagged code differences and the timestamp
// differences, exactly as code_varint and time_varint form them. A varint of v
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
    size += varint_length(code_varint(codes, 0)) + varint_length(time_varint(kept_timestamps, 0));
    std::size_t i = 1;
#if defined(QUILLMERE_X86)
    if (__builtin_cpu_supports("avx2")) {
        size += difference_bytes_avx2(codes.data(), kept_timestamps.data(), i, n_kept);
    }
#endif
    for (; i < n_kept; ++i) {
        size +=
            varint_length(code_varint(codes, i)) + varint_length(time_varint(kept_timestamps, i));
    }
    return size;
}

namespace {

void append_header(std::vector<std::uint8_t>& out, SimplifyMode mode, const QuantParams& params,
                   std::size_t n_kept, std::uint64_t n_input) {
    for (const std::uint8_t byte : STREAM_MAGIC) out.push_back(byte);
    out.push_back(STREAM_VERSION);
    out.push_back(static_cast<std::uint8_t>(mode));
    out.push_back(static_cast<std::uint8_t>(params.bits));
    out.push_back(0);
    append_f64_le(out, params.base);
    append_f64_le(out, params.span);
    append_u32_le(out, static_cast<std::uint32_t>(n_kept));
    append_u32_le(out, static_cast<std::uint32_t>(n_input));
}

// From this many kept points a stream is written in stretches on as many
// threads as the machine has: below it, starting a thread costs more than
// the writing saves.
constexpr std::size_t STRETCHES_FROM = std::size_t{1} << 15;
constexpr std::size_t STRETCH_POINTS = std::size_t{1} << 13;
// The most bytes a varint takes: a code's (zigzagged, below 2^33) and a
// timestamp's.
constexpr std::size_t LONGEST_CODE_VARINT = 5;
constexpr std::size_t LONGEST_VARINT = 10;

// The varints of points [begin, end), the codes' and the timestamps' apart,
// each in room for the longest it could be.
struct WrittenStretch {
    std::unique_ptr<std::uint8_t[]> codes;
    std::size_t code_bytes = 0;
    std::unique_ptr<std::uint8_t[]> times;
    std::size_t time_bytes = 0;
};

WrittenStretch write_stretch(const std::vector<std::uint32_t>& codes,
                             std::span<const std::int64_t> kept_timestamps, std::size_t begin,
                             std::size_t end) {
    WrittenStretch stretch;
    const std::size_t points = end - begin;
    stretch.codes = std::make_unique_for_overwrite<std::uint8_t[]>(points * LONGEST_CODE_VARINT);
    stretch.times = std::make_unique_for_overwrite<std::uint8_t[]>(points * LONGEST_VARINT);
    std::uint8_t* code_cursor = stretch.codes.get();
    std::uint8_t* time_cursor = stretch.times.get();
    for (std::size_t i = begin; i < end; ++i) {
        code_cursor = put_varint(code_cursor, code_varint(codes, i));
        time_cursor = put_varint(time_cursor, time_varint(kept_timestamps, i));
    }
    stretch.code_bytes = static_cast<std::size_t>(code_cursor - stretch.codes.get());
    stretch.time_bytes = static_cast<std::size_t>(time_cursor - stretch.times.get());
    return stretch;
}

// A long stream: the stretches are written side by side, each into its own
// room, and then laid end to end, the codes' before the timestamps'.
std::vector<std::uint8_t> encode_in_stretches(SimplifyMode mode, const QuantisedValues& quantised,
                                              std::span<const std::int64_t> kept_timestamps,
                                              std::uint64_t n_input) {
    const std::size_t n_kept = quantised.codes.size();
    const std::size_t count = (n_kept + STRETCH_POINTS - 1) / STRETCH_POINTS;
    std::vector<WrittenStretch> stretches(count);
    std::atomic<std::size_t> next{0};
    run_workers(worker_count(count), [&](std::size_t) {
        for (std::size_t j = next++; j < count; j = next++) {
            const std::size_t begin = j * STRETCH_POINTS;
            stretches[j] = write_stretch(quantised.codes, kept_timestamps, begin,
                                         std::min(n_kept, begin + STRETCH_POINTS));
        }
    });
    std::size_t size = HEADER_SIZE;
    for (const WrittenStretch& stretch : stretches) size += stretch.code_bytes + stretch.time_bytes;
    std::vector<std::uint8_t> out;
    out.reserve(size);
    append_header(out, mode, quantised.params, n_kept, n_input);
    for (const WrittenStretch& stretch : stretches)
        out.insert(out.end(), stretch.codes.get(), stretch.codes.get() + stretch.code_bytes);
    for (const WrittenStretch& stretch : stretches)
        out.insert(out.end(), stretch.times.get(), stretch.times.get() + stretch.time_bytes);
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_stream(SimplifyMode mode, const QuantisedValues& quantised,
                                        std::span<const std::int64_t> kept_timestamps,
                                        std::uint64_t n_input) {
    const std::size_t n_kept = quantised.codes.size();
    if (n_kept >= STRETCHES_FROM) {
        return encode_in_stretches(mode, quantised, kept_timestamps, n_input);
    }
    std::vector<std::uint8_t> out;
    // Sizing first costs far less than the copies of a growing vector, and
    // lets the payload be written without a capacity test per byte.
    const auto size = static_cast<std::size_t>(encoded_size(quantised, kept_timestamps));
    // Room for one varint beyond the count: a varint is only written from
    // within the counted size, so a miscount is caught before it could
    // write past the buffer.
    out.reserve(size + LONGEST_VARINT);
    append_header(out, mode, quantised.params, n_kept, n_input);
    const std::size_t header = out.size();
    out.resize(size + LONGEST_VARINT);
    std::uint8_t* cursor = out.data() + header;
    const std::uint8_t* const counted_end = out.data() + size;
    const auto put = [&](std::uint64_t v) {
        if (cursor > counted_end) {
            throw std::logic_error("quillmere: a stream's size was counted wrongly");
        }
        cursor = put_varint(cursor, v);
    };
    for (std::size_t i = 0; i < n_kept; ++i) put(code_varint(quantised.codes, i));
    for (std::size_t i = 0; i < n_kept; ++i) put(time_varint(kept_timestamps, i));
    if (cursor != counted_end)
        throw std::logic_error("quillmere: a stream's size was counted wrongly");
    out.resize(size);
    return out;
}

}  // namespace quillmere
