#include "quillmere/rdp.hpp"

#include <utility>
#include <vector>

#include "quillmere/farthest_point.hpp"
#include "quillmere/normalised_plane.hpp"

namespace quillmere {

KeepMask simplify_rdp(std::span<const std::int64_t> timestamps, std::span<const double> values,
                      double epsilon, double value_scale) {
    const std::size_t n = timestamps.size();
    KeepMask keep(n, 0);
    if (n >= 1) keep[0] = 1;
    if (n >= 2) keep[n - 1] = 1;
    if (n <= 2) return keep;

    NormalisedTimes time(timestamps, value_scale);
    const BlockBoxes boxes = block_boxes(timestamps, time.axis(), values);
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    stack.emplace_back(0, n - 1);
    while (!stack.empty()) {
        const auto [first, last] = stack.back();
        stack.pop_back();
        if (last <= first + 1) continue;
        const FarthestPoint far = farthest_point(boxes, time, values.data(), first, last);
        if (far.distance > epsilon) {
            keep[far.index] = 1;
            stack.emplace_back(first, far.index);
            stack.emplace_back(far.index, last);  // examined next
        }
    }
    return keep;
}

}  // namespace quillmere
