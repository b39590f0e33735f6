#include "quillmere/rdp.hpp"

#include <utility>
#include <vector>

#include "quillmere/farthest_point.hpp"
#include "quillmere/normalised_plane.hpp"
#include "quillmere/pipeline.hpp"

namespace quillmere {

std::vector<std::size_t> rdp_kept_points(std::span<const std::int64_t> timestamps,
                                         std::span<const double> values, double epsilon,
                                         double value_scale, BlockBoxes* boxes_out,
                                         KeepMask* flags) {
    const std::size_t n = timestamps.size();
    if (n <= 2) {
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < n; ++i) kept.push_back(i);
        return kept;
    }

    const SeriesTimes time(timestamps, value_scale);
    BlockBoxes boxes = boxes_out != nullptr && !boxes_out->nodes.empty()
                           ? std::move(*boxes_out)
                           : block_boxes(timestamps, time.axis, values);
    // Segments left half first, each split point written out once its left
    // half is done: the points come out in order, with no flag per point
    // to sort them by. A segment's farthest point does not depend on what
    // was searched before it, so the order changes none of them. Once the
    // list holds a 32nd of the points, its growth (every doubling fresh
    // memory, copied into) costs more than a flag per point, so the points
    // are flagged from there on and read back in order at the end.
    constexpr std::size_t WRITE = static_cast<std::size_t>(-1);
    std::vector<std::size_t> kept{0};
    KeepMask keep;
    const auto write = [&](std::size_t i) {
        if (!keep.empty()) {
            keep[i] = 1;
            return;
        }
        kept.push_back(i);
        if (kept.size() > n / 32) {
            keep.assign(n, 0);
            for (const std::size_t k : kept) keep[k] = 1;
        }
    };
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    stack.emplace_back(0, n - 1);
    while (!stack.empty()) {
        const auto [first, last] = stack.back();
        stack.pop_back();
        if (first == WRITE) {
            write(last);
            continue;
        }
        if (last <= first + 1) continue;
        const FarthestPoint far = farthest_point(boxes, time, values.data(), first, last);
        if (far.distance > epsilon) {
            stack.emplace_back(far.index, last);
            stack.emplace_back(WRITE, far.index);
            stack.emplace_back(first, far.index);  // examined next
        }
    }
    write(n - 1);
    if (boxes_out != nullptr) *boxes_out = std::move(boxes);
    if (!keep.empty()) {
        if (flags != nullptr) {
            *flags = std::move(keep);
            return {};
        }
        kept_point_indices_into(keep, kept);
    }
    return kept;
}

}  // namespace quillmere
