// Ramer–Douglas–Peucker simplification with a distance tolerance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quillmere/types.hpp"

namespace quillmere {

// Keeps the first and last points, and every point that RDP retains at
// `epsilon` in the normalised plane. Any epsilon is accepted: zero keeps
// every point off the chord, a negative one keeps every point, NaN keeps only
// the ends. Uses an explicit stack, never recursion.
KeepMask simplify_rdp(std::span<const std::int64_t> timestamps, std::span<const double> values,
                      double epsilon, double value_scale);

// The interior point of segment (first, last) farthest from its chord, and
// its distance. Among equal distances the lowest index wins; when no
// distance exceeds 0 the point is first + 1 with distance 0. It depends on
// the segment alone, never on a tolerance. Requires last >= first + 2.
struct FarthestPoint {
    std::size_t index;
    double distance;
};
FarthestPoint farthest_point(const double* time, const double* values, std::size_t first,
                             std::size_t last);

}  // namespace quillmere
