// RDP to a point count: bisection of the RDP tolerance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere/split_tree.hpp"
#include "quillmere/types.hpp"

namespace quillmere {

// The RDP result at the smallest tolerance tried that keeps at most
// target_count(n, n_out) points, or the result at the upper bound
// max(1, value_scale) when no trial does. At most 50 trials after the first
// run; stops once the interval's relative width drops below 1e-9.
KeepMask simplify_rdpn(std::span<const std::int64_t> timestamps, std::span<const double> values,
                       std::uint64_t n_out, double value_scale);

// The same points as ascending indices. With `boxes`, searches with the
// boxes it holds where there are any, as rdp_kept_points does, and hands
// over the boxes it searched with.
std::vector<std::size_t> rdpn_kept_points(std::span<const std::int64_t> timestamps,
                                          std::span<const double> values, std::uint64_t n_out,
                                          double value_scale, BlockBoxes* boxes = nullptr);

// The tolerance simplify_rdpn keeps its points at, found by the same
// bisection on `tree` (built from the same series and value_scale) for a
// target of target_count(n, n_out) < n points.
double rdpn_tolerance(SplitTree& tree, std::uint64_t target, double value_scale);

// The same from the (target - 1)-th largest threshold of the series'
// segments (SplitTree::kth_threshold), whichever structure found it.
double rdpn_tolerance_from_threshold(double threshold, double value_scale);

}  // namespace quillmere
