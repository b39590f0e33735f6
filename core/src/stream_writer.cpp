#include "quillmere/stream_writer.hpp"

#include "quillmere/stream_format.hpp"

namespace quillmere {

namespace {

// Hands every payload varint to `emit` in stream order: the first code,
// the zigzagged code differences, the first timestamp, then the timestamp
// differences. Writing and sizing a stream both go through here, so they
// cannot disagree.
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

}  // namespace

std::uint64_t encoded_size(const QuantisedValues& quantised,
                           std::span<const std::int64_t> kept_timestamps) {
    std::uint64_t size = HEADER_SIZE;
    for_each_payload_varint(quantised.codes, kept_timestamps,
                            [&size](std::uint64_t v) { size += varint_length(v); });
    return size;
}

std::vector<std::uint8_t> encode_stream(SimplifyMode mode, const QuantisedValues& quantised,
                                        std::span<const std::int64_t> kept_timestamps,
                                        std::uint64_t n_input) {
    const std::size_t n_kept = quantised.codes.size();
    std::vector<std::uint8_t> out;
    // Sizing first costs far less than the copies of a growing vector.
    out.reserve(static_cast<std::size_t>(encoded_size(quantised, kept_timestamps)));
    for (const std::uint8_t byte : STREAM_MAGIC) out.push_back(byte);
    out.push_back(STREAM_VERSION);
    out.push_back(static_cast<std::uint8_t>(mode));
    out.push_back(static_cast<std::uint8_t>(quantised.params.bits));
    out.push_back(0);
    append_f64_le(out, quantised.params.base);
    append_f64_le(out, quantised.params.span);
    append_u32_le(out, static_cast<std::uint32_t>(n_kept));
    append_u32_le(out, static_cast<std::uint32_t>(n_input));
    for_each_payload_varint(quantised.codes, kept_timestamps,
                            [&out](std::uint64_t v) { append_varint(out, v); });
    return out;
}

}  // namespace quillmere
