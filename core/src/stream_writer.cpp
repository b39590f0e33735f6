#include "quillmere/stream_writer.hpp"

#include "quillmere/stream_format.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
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
std::uint64_t code_varint(std::span<const std::uint32_t> codes, std::size_t i) {
    if (i == 0) return codes[0];
    return zigzag(static_cast<std::int64_t>(codes[i]) - static_cast<std::int64_t>(codes[i - 1]));
}

std::uint64_t time_varint(std::span<const std::int64_t> kept_timestamps, std::size_t i) {
    if (i == 0) return static_cast<std::uint64_t>(kept_timestamps[0]);
    return static_cast<std::uint64_t>(kept_timestamps[i]) -
           static_cast<std::uint64_t>(kept_timestamps[i - 1]);
}

// How many bytes the code varints and the timestamp varints of some points
// take, apart: the codes' all come before the timestamps' in a stream.
struct VarintBytes {
    std::size_t codes = 0;
    std::size_t times = 0;
};

#if defined(QUILLMERE_X86)
// The bytes of the difference varints of points [i, last), i >= 1, four
// points at a time with AVX2: the zigzagged code differences and the
// timestamp differences, exactly as code_varint and time_varint form them,
// added to `bytes` apart. A varint of v takes one byte and one more for each
// k with v >> 7k not zero; a code difference, below 2^33 after zigzag, needs
// k up to 4, a timestamp difference up to 9. A search sizes a trial of
// millions of points this way, where the byte-by-byte count was a tenth of
// its time.
__attribute__((target("avx2"))) void difference_bytes_avx2(const std::uint32_t* codes,
                                                           const std::int64_t* times,
                                                           std::size_t& i, std::size_t last,
                                                           VarintBytes& bytes) {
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
    alignas(32) std::uint64_t code_lanes[4];
    alignas(32) std::uint64_t time_lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(code_lanes), zero_code_shifts);
    _mm256_store_si256(reinterpret_cast<__m256i*>(time_lanes), zero_time_shifts);
    const std::size_t points = i - first;
    bytes.codes += points * (1 + 4);
    bytes.times += points * (1 + 9);
    for (int lane = 0; lane < 4; ++lane) {
        bytes.codes -= static_cast<std::size_t>(code_lanes[lane]);
        bytes.times -= static_cast<std::size_t>(time_lanes[lane]);
    }
}
#endif

// The bytes of the varints of points [begin, end).
VarintBytes varint_bytes(std::span<const std::uint32_t> codes,
                         std::span<const std::int64_t> kept_timestamps, std::size_t begin,
                         std::size_t end) {
    VarintBytes bytes;
    std::size_t i = begin;
    if (i == 0 && i < end) {
        bytes.codes += varint_length(code_varint(codes, 0));
        bytes.times += varint_length(time_varint(kept_timestamps, 0));
        ++i;
    }
#if defined(QUILLMERE_X86)
    if (__builtin_cpu_supports("avx2")) {
        difference_bytes_avx2(codes.data(), kept_timestamps.data(), i, end, bytes);
    }
#endif
    for (; i < end; ++i) {
        bytes.codes += varint_length(code_varint(codes, i));
        bytes.times += varint_length(time_varint(kept_timestamps, i));
    }
    return bytes;
}

}  // namespace

std::uint64_t encoded_size(const QuantisedValues& quantised,
                           std::span<const std::int64_t> kept_timestamps) {
    return HEADER_SIZE + payload_size(quantised.codes, kept_timestamps, 0, quantised.codes.size());
}

std::uint64_t payload_size(std::span<const std::uint32_t> codes,
                           std::span<const std::int64_t> kept_timestamps, std::size_t begin,
                           std::size_t end) {
    const VarintBytes bytes = varint_bytes(codes, kept_timestamps, begin, end);
    return bytes.codes + bytes.times;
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

// Stretches are sized on the calling thread below this many kept points,
// where the count takes less than starting a helper.
constexpr std::size_t SIZED_IN_PARALLEL_FROM = std::size_t{1} << 20;

// Runs stretch(j) for every j below `count`, on helpers when `parallel`.
void for_each_stretch(std::size_t count, bool parallel,
                      const std::function<void(std::size_t)>& stretch) {
    if (!parallel) {
        for (std::size_t j = 0; j < count; ++j) stretch(j);
        return;
    }
    std::atomic<std::size_t> next{0};
    run_workers(worker_count(count), [&](std::size_t) {
        for (std::size_t j = next++; j < count; j = next++) stretch(j);
    });
}

// Writes each varint of `value(i)` for i in [begin, end) at `cursor`, never
// past `end_of_room`. False when the room was too small: the count that
// sized it was wrong, and nothing was written beyond it.
template <class Value>
bool write_varints(std::uint8_t* cursor, std::uint8_t* end_of_room, std::size_t begin,
                   std::size_t end, std::size_t longest, Value value) {
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint64_t v = value(i);
        const auto room = static_cast<std::size_t>(end_of_room - cursor);
        if (room < longest && varint_length(v) > room) return false;
        cursor = put_varint(cursor, v);
    }
    return cursor == end_of_room;
}

// The codes and timestamps of one stretch of kept points, renumbered: the
// varints of points [begin, end) of these are the stretch's, and point
// begin - 1, when begin is 1, is the point before the stretch.
struct StretchPoints {
    std::span<const std::uint32_t> codes;
    std::span<const std::int64_t> times;
    std::size_t begin;
    std::size_t end;
};

// Every stretch of points is sized first, which places its codes' and its
// timestamps' varints in the stream, and then the stretches are written
// straight into their places, a long stream's side by side on several
// threads. Writing each into room of its own and laying them end to end
// afterwards took a third more fresh memory than the stream itself, and a
// copy of it; and sizing first lets the caller give the room, so that the
// stream is written where it will stay. `stretch_of(first, end, buffers)`
// gives kept points [first, end), in `buffers` where they are not at hand.
template <class StretchOf>
std::size_t encode_in_stretches(SimplifyMode mode, const QuantParams& params, std::size_t n_kept,
                                std::uint64_t n_input, const StreamRoom& room,
                                StretchOf stretch_of) {
    const bool in_stretches = n_kept >= STRETCHES_FROM;
    const std::size_t stretch_points =
        in_stretches ? STRETCH_POINTS : std::max<std::size_t>(n_kept, 1);
    const std::size_t count = (n_kept + stretch_points - 1) / stretch_points;
    const auto points_of = [&](std::size_t j, KeptStretchBuffers& buffers) {
        return stretch_of(j * stretch_points, std::min(n_kept, (j + 1) * stretch_points), buffers);
    };

    std::vector<VarintBytes> sizes(count);
    for_each_stretch(count, n_kept >= SIZED_IN_PARALLEL_FROM, [&](std::size_t j) {
        KeptStretchBuffers buffers;
        const StretchPoints points = points_of(j, buffers);
        sizes[j] = varint_bytes(points.codes, points.times, points.begin, points.end);
    });
    std::vector<std::size_t> code_offsets(count + 1);
    std::vector<std::size_t> time_offsets(count + 1);
    code_offsets[0] = HEADER_SIZE;
    for (std::size_t j = 0; j < count; ++j) code_offsets[j + 1] = code_offsets[j] + sizes[j].codes;
    time_offsets[0] = code_offsets[count];
    for (std::size_t j = 0; j < count; ++j) time_offsets[j + 1] = time_offsets[j] + sizes[j].times;
    const std::size_t size = time_offsets[count];

    std::vector<std::uint8_t> header;
    append_header(header, mode, params, n_kept, n_input);
    std::uint8_t* const stream = room(size);
    std::copy(header.begin(), header.end(), stream);
    std::atomic<bool> miscounted{false};
    for_each_stretch(count, in_stretches, [&](std::size_t j) {
        KeptStretchBuffers buffers;
        const StretchPoints points = points_of(j, buffers);
        const bool codes_fit = write_varints(
            stream + code_offsets[j], stream + code_offsets[j + 1], points.begin, points.end,
            LONGEST_CODE_VARINT, [&](std::size_t i) { return code_varint(points.codes, i); });
        const bool times_fit = write_varints(
            stream + time_offsets[j], stream + time_offsets[j + 1], points.begin, points.end,
            LONGEST_VARINT, [&](std::size_t i) { return time_varint(points.times, i); });
        if (!codes_fit || !times_fit) miscounted = true;
    });
    if (miscounted) throw std::logic_error("quillmere: a stream's size was counted wrongly");
    return size;
}

}  // namespace

std::size_t encode_stream(SimplifyMode mode, const QuantisedValues& quantised,
                          std::span<const std::int64_t> kept_timestamps, std::uint64_t n_input,
                          const StreamRoom& room) {
    return encode_in_stretches(mode, quantised.params, quantised.codes.size(), n_input, room,
                               [&](std::size_t first, std::size_t end, KeptStretchBuffers&) {
                                   return StretchPoints{quantised.codes, kept_timestamps, first,
                                                        end};
                               });
}

std::size_t encode_stream(SimplifyMode mode, const QuantParams& params, std::size_t n_kept,
                          const KeptStretch& stretch, std::uint64_t n_input,
                          const StreamRoom& room) {
    return encode_in_stretches(
        mode, params, n_kept, n_input, room,
        [&](std::size_t first, std::size_t end, KeptStretchBuffers& buffers) {
            buffers.codes.clear();
            buffers.times.clear();
            stretch(first, end, buffers);
            const std::size_t begin = first == 0 ? 0 : 1;
            if (buffers.codes.size() != begin + (end - first) ||
                buffers.times.size() != buffers.codes.size()) {
                throw std::logic_error("quillmere: a stretch of kept points came back wrong");
            }
            return StretchPoints{buffers.codes, buffers.times, begin, buffers.codes.size()};
        });
}

std::vector<std::uint8_t> encode_stream(SimplifyMode mode, const QuantisedValues& quantised,
                                        std::span<const std::int64_t> kept_timestamps,
                                        std::uint64_t n_input) {
    std::vector<std::uint8_t> out;
    encode_stream(mode, quantised, kept_timestamps, n_input, vector_room(out));
    return out;
}

}  // namespace quillmere
