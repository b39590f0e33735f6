// A second reader of the stream format, written plainly and apart from the
// core's decoder and byte helpers, so that the fuzz targets can tell what a
// stream must decode to (or which message must refuse it) without trusting
// the code under test. It stops at the first fault, exactly as the format
// prescribes, and reserves nothing up front: a count the payload cannot back
// simply runs out of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quillmere::fuzz {

struct ReferenceStream {
    std::string error;  // the message that must refuse the stream; empty when it decodes
    std::uint8_t mode = 0;
    std::uint8_t bits = 0;
    std::uint8_t reserved = 0;
    double base = 0.0;
    double span = 0.0;
    std::uint32_t n_kept = 0;
    std::uint32_t n_input = 0;
    std::vector<std::uint32_t> codes;
    std::vector<std::int64_t> timestamps;
};

namespace reference_detail {

inline std::uint64_t little_endian(const std::uint8_t* bytes, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | bytes[i];
    return v;
}

inline double as_double(std::uint64_t pattern) {
    double d;
    std::memcpy(&d, &pattern, sizeof d);
    return d;
}

// Unsigned LEB128: at most ten bytes, the tenth may not continue.
inline bool read_varint(const std::uint8_t* data, std::size_t size, std::size_t& pos,
                        std::uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
        if (pos >= size) return false;
        const std::uint8_t byte = data[pos++];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

}  // namespace reference_detail

inline ReferenceStream reference_decode(const std::uint8_t* data, std::size_t size) {
    using namespace reference_detail;
    ReferenceStream s;
    if (size < 32) {
        s.error = "quillmere: corrupt stream (too short)";
        return s;
    }
    if (data[0] != 'Q' || data[1] != 'L' || data[2] != 'M' || data[3] != 'R') {
        s.error = "quillmere: corrupt stream (bad magic)";
        return s;
    }
    if (data[4] != 1) {
        s.error = "quillmere: corrupt stream (unsupported version)";
        return s;
    }
    s.mode = data[5];
    s.bits = data[6];
    s.reserved = data[7];
    s.base = as_double(little_endian(data + 8, 8));
    s.span = as_double(little_endian(data + 16, 8));
    s.n_kept = static_cast<std::uint32_t>(little_endian(data + 24, 4));
    s.n_input = static_cast<std::uint32_t>(little_endian(data + 28, 4));
    if (s.n_kept == 0) {
        s.error = "quillmere: corrupt stream (n_kept=0)";
        return s;
    }

    std::size_t pos = 32;
    std::uint64_t v = 0;
    std::uint32_t code = 0;
    for (std::uint32_t i = 0; i < s.n_kept; ++i) {
        if (!read_varint(data, size, pos, v)) {
            s.error = "quillmere: corrupt stream";
            return s;
        }
        if (i == 0) {
            code = static_cast<std::uint32_t>(v);
        } else {
            // ZigZag back to a signed step, then added modulo 2^32.
            const std::uint64_t magnitude = v >> 1;
            const std::uint64_t step = (v & 1) ? ~magnitude : magnitude;
            code = static_cast<std::uint32_t>(code + static_cast<std::uint32_t>(step));
        }
        s.codes.push_back(code);
    }
    std::uint64_t timestamp = 0;
    for (std::uint32_t i = 0; i < s.n_kept; ++i) {
        if (!read_varint(data, size, pos, v)) {
            s.error = "quillmere: corrupt stream";
            return s;
        }
        timestamp = i == 0 ? v : timestamp + v;  // modulo 2^64
        s.timestamps.push_back(static_cast<std::int64_t>(timestamp));
    }
    return s;
}

}  // namespace quillmere::fuzz
