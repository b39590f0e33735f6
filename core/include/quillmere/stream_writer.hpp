// Writes the complete compressed stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillmere/quantisation.hpp"
#include "quillmere/types.hpp"

namespace quillmere {

// Header and payload for the kept timestamps (strictly increasing, as many
// as there are codes, at least one) and their quantised values. The caller
// guarantees that n_input and the kept count fit the header's 32-bit fields.
std::vector<std::uint8_t> encode_stream(SimplifyMode mode, const QuantisedValues& quantised,
                                        std::span<const std::int64_t> kept_timestamps,
                                        std::uint64_t n_input);

// The size in bytes of what encode_stream writes for the same arguments,
// without writing it: for a search that only needs to know a setting's
// size.
std::uint64_t encoded_size(const QuantisedValues& quantised,
                           std::span<const std::int64_t> kept_timestamps);

}  // namespace quillmere
