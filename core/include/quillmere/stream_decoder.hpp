// Reads a compressed stream back into kept timestamps and reconstructed values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quillmere/types.hpp"

namespace quillmere {

// Throws std::runtime_error with a message starting "quillmere: corrupt
// stream" for any damaged input; reads nothing outside [bytes, bytes +
// length) and reserves no more than the input's own length can hold.
Series decode_stream(const std::uint8_t* bytes, std::size_t length);

}  // namespace quillmere
