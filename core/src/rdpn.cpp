#include "quillmere/rdpn.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "quillmere/normalised_plane.hpp"
#include "quillmere/split_tree.hpp"

namespace quillmere {

double rdpn_tolerance(SplitTree& tree, std::uint64_t target, double value_scale) {
    return rdpn_tolerance_from_threshold(tree.kth_threshold(static_cast<std::size_t>(target - 1)),
                                         value_scale);
}

double rdpn_tolerance_from_threshold(double threshold, double value_scale) {
    constexpr int max_trials = 50;
    constexpr double relative_stop_width = 1e-9;
    double hi = std::max(1.0, value_scale);
    double lo = 0.0;
    // The result is the RDP run at the smallest tolerance tried that keeps
    // at most target points, or the run at the upper bound if none does.
    double best_tolerance = hi;
    // RDP at mid keeps at most target points exactly when fewer than
    // target - 1 segments have a threshold above mid.
    for (int trial = 0; trial < max_trials; ++trial) {
        const double mid = (hi + lo) * 0.5;
        if (threshold <= mid) {
            best_tolerance = mid;
            hi = mid;
        } else {
            lo = mid;
        }
        if (hi > 0.0 && (hi - lo) / hi < relative_stop_width) break;
    }
    return best_tolerance;
}

std::vector<std::size_t> rdpn_kept_points(std::span<const std::int64_t> timestamps,
                                          std::span<const double> values, std::uint64_t n_out,
                                          double value_scale, BlockBoxes* boxes) {
    const std::size_t n = timestamps.size();
    const std::uint64_t target = target_count(n, n_out);
    if (n <= target) {
        std::vector<std::size_t> every(n);
        std::iota(every.begin(), every.end(), std::size_t{0});
        return every;
    }
    SplitTree tree(timestamps, values, value_scale,
                   boxes != nullptr ? std::move(*boxes) : BlockBoxes{});
    std::vector<std::size_t> kept =
        tree.kept_by_threshold(rdpn_tolerance(tree, target, value_scale));
    if (boxes != nullptr) *boxes = tree.take_boxes();
    return kept;
}

KeepMask simplify_rdpn(std::span<const std::int64_t> timestamps, std::span<const double> values,
                       std::uint64_t n_out, double value_scale) {
    KeepMask keep(timestamps.size(), 0);
    for (const std::size_t i : rdpn_kept_points(timestamps, values, n_out, value_scale)) {
        keep[i] = 1;
    }
    return keep;
}

}  // namespace quillmere
