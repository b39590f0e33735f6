// Reads a compressed stream back into kept timestamps and reconstructed values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quillmere/types.hpp"

namespace quillmere {

// Throws std::runtime_error with a message starting "quillmere: corrupt
// stream" for any damaged input; reads nothing outside [bytes, bytes +
// length) and reserves no more than the input's own length can hold.
Series decode_stream(const std::uint8_t* bytes, std::size_t length);

// The same in two steps, for a caller that keeps the result in storage of
// its own: the number of points the stream holds, from a header that passes
// every check made before anything is reserved (so the input's length can
// hold them), and then the points decoded into `timestamps` and `values`,
// which must hold exactly that many.
std::size_t stream_point_count(const std::uint8_t* bytes, std::size_t length);
void decode_stream_into(const std::uint8_t* bytes, std::size_t length,
                        std::span<std::int64_t> timestamps, std::span<double> values);

}  // namespace quillmere
