// Straight-line interpolation of a sampled series at one timestamp.
#pragma once

#include <cstdint>
#include <span>

namespace quillmere {

// Clamps to the first or last value outside the sampled range. Reads the
// inputs in place with one binary search. Throws std::invalid_argument when
// there are no timestamps, or when `values` is shorter than `timestamps`
// (it is never read past its end). Order and finiteness are not checked.
double interpolate_at(std::span<const std::int64_t> timestamps, std::span<const double> values,
                      std::int64_t t);

}  // namespace quillmere
