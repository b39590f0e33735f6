// Visvalingam–Whyatt simplification down to a point count.
#pragma once

#include <cstdint>
#include <span>

#include "quillmere/types.hpp"

namespace quillmere {

// Removes the interior point of smallest effective area until
// target_count(n, n_out) points remain. Equal areas are decided by the
// binary heap below, whose exact push and pop rules are part of the result.
KeepMask simplify_vw(std::span<const std::int64_t> timestamps, std::span<const double> values,
                     std::uint64_t n_out, double value_scale);

}  // namespace quillmere
