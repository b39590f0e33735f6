// The compressed stream's constants and its byte-level building blocks,
// shared by the writer and the decoder.
//
// Layout: a 32-byte little-endian header (magic "QLMR", version, mode, bits,
// a reserved 0, base and span as binary64, n_kept and n_input as u32), then
// n_kept varints of ZigZag code deltas (the first code plain) and n_kept
// varints of timestamp deltas modulo 2^64 (the first timestamp plain).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere {

inline constexpr std::size_t HEADER_SIZE = 32;
inline constexpr std::uint8_t STREAM_VERSION = 1;
inline constexpr std::array<std::uint8_t, 4> STREAM_MAGIC = {'Q', 'L', 'M', 'R'};

// Protocol Buffers' signed mapping: 0, -1, 1, -2 ... to 0, 1, 2, 3 ...
inline std::uint64_t zigzag(std::int64_t d) {
    return (static_cast<std::uint64_t>(d) << 1) ^ static_cast<std::uint64_t>(d >> 63);
}

inline std::int64_t zigzag_decode(std::uint64_t z) {
    return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1u) + 1u));
}

// Unsigned LEB128, least significant group first, no redundant bytes.
// put_varint writes it at `out`, which must have room for it, and returns
// the position after it: a writer that sized its output first writes
// without a capacity test per byte.
inline std::uint8_t* put_varint(std::uint8_t* out, std::uint64_t v) {
    while (v >= 128u) {
        *out++ = static_cast<std::uint8_t>((v & 0x7Fu) | 0x80u);
        v >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(v);
    return out;
}

inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 128u) {
        out.push_back(static_cast<std::uint8_t>((v & 0x7Fu) | 0x80u));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// The number of bytes append_varint writes for v: one per started group
// of 7 bits, and one for 0.
inline std::size_t varint_length(std::uint64_t v) {
    // Without a branch: sizing a stream takes the length of every code
    // difference, whose size follows the noise. v | 1 gives 0 the one byte
    // that every value below 128 takes.
    return (static_cast<std::size_t>(std::bit_width(v | 1u)) + 6) / 7;
}

inline void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline void append_f64_le(std::vector<std::uint8_t>& out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

// Readers assemble byte by byte, so the input needs no alignment. The caller
// guarantees that the bytes exist.
inline std::uint32_t read_u32_le(const std::uint8_t* bytes, std::size_t offset) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return v;
}

inline double read_f64_le(const std::uint8_t* bytes, std::size_t offset) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[offset + i]) << (8 * i);
    return std::bit_cast<double>(v);
}

// Reads one varint at `position`, never past `length`. A tenth byte
// contributes only its lowest bit; a tenth byte that still has its top bit
// set, or running out of input, fails. Over-long encodings are accepted.
struct VarintResult {
    std::uint64_t value;
    bool ok;
};
inline VarintResult decode_varint(const std::uint8_t* bytes, std::size_t length,
                                  std::size_t& position) {
    std::uint64_t value = 0;
    unsigned shift = 0;
    while (position < length) {
        const std::uint8_t byte = bytes[position++];
        value |= static_cast<std::uint64_t>(byte & 0x7Fu) << shift;
        if ((byte & 0x80u) == 0) return {value, true};
        shift += 7;
        if (shift >= 64) return {0, false};
    }
    return {0, false};
}

}  // namespace quillmere
