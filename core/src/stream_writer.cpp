#include "quillmere/stream_writer.hpp"

#include "quillmere/stream_format.hpp"

namespace quillmere {

std::vector<std::uint8_t> encode_stream(SimplifyMode mode, const QuantisedValues& quantised,
                                        std::span<const std::int64_t> kept_timestamps,
                                        std::uint64_t n_input) {
    const auto& codes = quantised.codes;
    const std::size_t n_kept = codes.size();

    // The payload is built first so that the output is allocated once.
    std::vector<std::uint8_t> payload;
    payload.reserve(2 * n_kept + 16);
    if (n_kept > 0) {
        append_varint(payload, codes[0]);
        for (std::size_t i = 1; i < n_kept; ++i) {
            const std::int64_t d =
                static_cast<std::int64_t>(codes[i]) - static_cast<std::int64_t>(codes[i - 1]);
            append_varint(payload, zigzag(d));
        }
        append_varint(payload, static_cast<std::uint64_t>(kept_timestamps[0]));
        for (std::size_t i = 1; i < n_kept; ++i) {
            // Modulo 2^64: the true difference is positive and may exceed 2^63 - 1.
            append_varint(payload, static_cast<std::uint64_t>(kept_timestamps[i]) -
                                       static_cast<std::uint64_t>(kept_timestamps[i - 1]));
        }
    }

    std::vector<std::uint8_t> out;
    out.reserve(HEADER_SIZE + payload.size());
    for (const std::uint8_t byte : STREAM_MAGIC) out.push_back(byte);
    out.push_back(STREAM_VERSION);
    out.push_back(static_cast<std::uint8_t>(mode));
    out.push_back(static_cast<std::uint8_t>(quantised.params.bits));
    out.push_back(0);
    append_f64_le(out, quantised.params.base);
    append_f64_le(out, quantised.params.span);
    append_u32_le(out, static_cast<std::uint32_t>(n_kept));
    append_u32_le(out, static_cast<std::uint32_t>(n_input));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace quillmere
