// Ramer–Douglas–Peucker simplification with a distance tolerance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere/farthest_point.hpp"
#include "quillmere/types.hpp"

namespace quillmere {

// The first and last points, and every point that RDP retains at `epsilon`
// in the normalised plane, as indices in ascending order: memory in step
// with the points kept rather than a flag for every point. Any epsilon is
// accepted: zero keeps every point off the chord, a negative one keeps
// every point, NaN keeps only the ends. Uses an explicit stack, never
// recursion. With `boxes`, searches
// with the boxes it holds where there are any (they must be the series'
// own block boxes for this value_scale), and hands over the boxes it
// searched with (empty when it had none). With `flags`, a result dense
// enough to be kept as a flag per point comes back there instead, and the
// list is empty: a byte a point rather than eight.
std::vector<std::size_t> rdp_kept_points(std::span<const std::int64_t> timestamps,
                                         std::span<const double> values, double epsilon,
                                         double value_scale, BlockBoxes* boxes = nullptr,
                                         KeepMask* flags = nullptr);

}  // namespace quillmere
