#include "quillmere/stream_decoder.hpp"

#include <algorithm>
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

Series decode_stream(const std::uint8_t* bytes, std::size_t length) {
    if (length < HEADER_SIZE) corrupt("quillmere: corrupt stream (too short)");
    if (!std::equal(STREAM_MAGIC.begin(), STREAM_MAGIC.end(), bytes)) {
        corrupt("quillmere: corrupt stream (bad magic)");
    }
    if (bytes[4] != STREAM_VERSION) corrupt("quillmere: corrupt stream (unsupported version)");
    const double base = read_f64_le(bytes, 8);
    const double span = read_f64_le(bytes, 16);
    const std::uint32_t n_kept = read_u32_le(bytes, 24);
    if (n_kept == 0) corrupt("quillmere: corrupt stream (n_kept=0)");
    const std::int32_t bits = bytes[6];

    // Every entry takes at least one byte and there are two per point, so a
    // count the payload cannot hold is refused before anything is reserved:
    // a few bytes must never buy gigabytes. Such a stream would fail anyway
    // when a varint ran past the end, with this same message.
    if (n_kept > (length - HEADER_SIZE) / 2) corrupt("quillmere: corrupt stream");

    std::size_t position = HEADER_SIZE;
    std::vector<std::uint32_t> codes;
    codes.reserve(n_kept);
    std::uint32_t code = static_cast<std::uint32_t>(next_varint(bytes, length, position));
    codes.push_back(code);
    for (std::uint32_t i = 1; i < n_kept; ++i) {
        code += static_cast<std::uint32_t>(zigzag_decode(next_varint(bytes, length, position)));
        codes.push_back(code);
    }

    Series series;
    series.values = dequantise_values(codes, base, span, bits);
    series.timestamps.reserve(n_kept);
    std::uint64_t timestamp = next_varint(bytes, length, position);
    series.timestamps.push_back(static_cast<std::int64_t>(timestamp));
    for (std::uint32_t i = 1; i < n_kept; ++i) {
        timestamp += next_varint(bytes, length, position);  // modulo 2^64
        series.timestamps.push_back(static_cast<std::int64_t>(timestamp));
    }
    return series;
}

}  // namespace quillmere
