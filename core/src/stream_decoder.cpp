#include "quillmere/stream_decoder.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <vector>

#include "quillmere/quantisation.hpp"
#include "quillmere/stream_format.hpp"

namespace quillmere {

namespace {

[[noreturn]] void corrupt(const char* message) { throw std::runtime_error(message); }

std::uint64_t next_varint(const std::uint8_t* bytes, std::size_t length, std::size_t& position) {
    const VarintResult r = decode_varint(bytes, length, position);
    if (!r.ok) corrupt("quillmere: corrupt stream");
    return r.value;
}

}  // namespace

std::size_t stream_point_count(const std::uint8_t* bytes, std::size_t length) {
    if (length < HEADER_SIZE) corrupt("quillmere: corrupt stream (too short)");
    if (!std::equal(STREAM_MAGIC.begin(), STREAM_MAGIC.end(), bytes)) {
        corrupt("quillmere: corrupt stream (bad magic)");
    }
    if (bytes[4] != STREAM_VERSION) corrupt("quillmere: corrupt stream (unsupported version)");
    const std::uint32_t n_kept = read_u32_le(bytes, 24);
    if (n_kept == 0) corrupt("quillmere: corrupt stream (n_kept=0)");
    // Every entry takes at least one byte and there are two per point, so a
    // count the payload cannot hold is refused before anything is reserved:
    // a few bytes must never buy gigabytes. Such a stream would fail anyway
    // when a varint ran past the end, with this same message.
    if (n_kept > (length - HEADER_SIZE) / 2) corrupt("quillmere: corrupt stream");
    return n_kept;
}

void decode_stream_into(const std::uint8_t* bytes, std::size_t length,
                        std::span<std::int64_t> timestamps, std::span<double> values) {
    const std::size_t n_kept = stream_point_count(bytes, length);
    if (timestamps.size() != n_kept || values.size() != n_kept) {
        throw std::logic_error("quillmere: decode_stream_into needs room for exactly the stream");
    }
    // Codes are restored a run at a time as they are decoded: only a run of
    // them is ever held, not an array of them all.
    const CodeRestorer restorer(read_f64_le(bytes, 8), read_f64_le(bytes, 16), bytes[6]);
    constexpr std::size_t RUN = 1024;
    std::array<std::uint32_t, RUN> run;
    std::size_t position = HEADER_SIZE;
    std::uint32_t code = 0;
    for (std::size_t first = 0; first < n_kept; first += RUN) {
        const std::size_t count = std::min(RUN, n_kept - first);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t v = next_varint(bytes, length, position);
            // The first code as it is, every later one as a zigzagged
            // difference from the one before (modulo 2^32).
            code = first + i == 0 ? static_cast<std::uint32_t>(v)
                                  : code + static_cast<std::uint32_t>(zigzag_decode(v));
            run[i] = code;
        }
        restorer.restore(std::span<const std::uint32_t>(run.data(), count),
                         values.subspan(first, count));
    }
    std::uint64_t timestamp = next_varint(bytes, length, position);
    timestamps[0] = static_cast<std::int64_t>(timestamp);
    for (std::size_t i = 1; i < n_kept; ++i) {
        timestamp += next_varint(bytes, length, position);  // modulo 2^64
        timestamps[i] = static_cast<std::int64_t>(timestamp);
    }
}

Series decode_stream(const std::uint8_t* bytes, std::size_t length) {
    const std::size_t n_kept = stream_point_count(bytes, length);
    Series series;
    series.timestamps.resize(n_kept);
    series.values.resize(n_kept);
    decode_stream_into(bytes, length, series.timestamps, series.values);
    return series;
}

}  // namespace quillmere
