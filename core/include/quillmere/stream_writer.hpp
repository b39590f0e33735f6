// Writes the complete compressed stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quillmere/quantisation.hpp"
#include "quillmere/types.hpp"

namespace quillmere {

// Where a stream is written: called once, with the stream's size, before a
// byte is written, it returns room for exactly that many bytes, which the
// writer fills. A caller that hands out memory of its own (a Python bytes
// object) has the stream written where it stays, never copied there.
using StreamRoom = std::function<std::uint8_t*(std::size_t size)>;

// Room in `out`, resized to the stream's size.
inline StreamRoom vector_room(std::vector<std::uint8_t>& out) {
    return [&out](std::size_t size) {
        out.resize(size);
        return out.data();
    };
}

// Header and payload for the kept timestamps (strictly increasing, as many
// as there are codes, at least one) and their quantised values. The caller
// guarantees that n_input and the kept count fit the header's 32-bit fields.
std::vector<std::uint8_t> encode_stream(SimplifyMode mode, const QuantisedValues& quantised,
                                        std::span<const std::int64_t> kept_timestamps,
                                        std::uint64_t n_input);

// The same into the room `room` gives; returns the stream's size.
std::size_t encode_stream(SimplifyMode mode, const QuantisedValues& quantised,
                          std::span<const std::int64_t> kept_timestamps, std::uint64_t n_input,
                          const StreamRoom& room);

// Working storage for one stretch of kept points.
struct KeptStretchBuffers {
    std::vector<std::uint32_t> codes;
    std::vector<std::int64_t> times;
};

// Appends to `buffers` (empty when called) the codes and timestamps of kept
// points [first, end), after those of point first - 1 when first > 0. It
// may be called from several threads at once, each with buffers of its own.
using KeptStretch =
    std::function<void(std::size_t first, std::size_t end, KeptStretchBuffers& buffers)>;

// encode_stream for n_kept points (at least one) that `stretch` gives a
// stretch at a time, for a writer that has no arrays of all of them: each
// stretch is asked for twice, once to size it and once to write it.
std::size_t encode_stream(SimplifyMode mode, const QuantParams& params, std::size_t n_kept,
                          const KeptStretch& stretch, std::uint64_t n_input,
                          const StreamRoom& room);

// The size in bytes of what encode_stream writes for the same arguments,
// without writing it: for a search that only needs to know a setting's
// size.
std::uint64_t encoded_size(const QuantisedValues& quantised,
                           std::span<const std::int64_t> kept_timestamps);

// The bytes that the varints of points [begin, end) of those kept codes and
// timestamps take in the stream; from begin >= 1 they are differences from
// point begin - 1, which is read but not counted. encoded_size is the
// header plus this over all the points, so a caller that codes its points
// a stretch at a time sizes each stretch with the point before it in front.
std::uint64_t payload_size(std::span<const std::uint32_t> codes,
                           std::span<const std::int64_t> kept_timestamps, std::size_t begin,
                           std::size_t end);

}  // namespace quillmere
