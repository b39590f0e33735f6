#include "quillmere/rdp.hpp"

#include <cmath>
#include <utility>
#include <vector>

#include "quillmere/normalised_plane.hpp"

namespace quillmere {

FarthestPoint farthest_point(const double* time, const double* values, std::size_t first,
                             std::size_t last) {
    const double time_a = time[first];
    const double value_a = values[first];
    const double dt = time[last] - time_a;
    const double dv = values[last] - value_a;
    const double length_squared = dv * dv + dt * dt;

    FarthestPoint best{first + 1, 0.0};
    if (length_squared == 0.0) {
        // Both ends coincide: the distance is to the first end.
        for (std::size_t i = first + 1; i < last; ++i) {
            const double et = time[i] - time_a;
            const double ev = values[i] - value_a;
            const double distance = std::sqrt(ev * ev + et * et);
            if (distance > best.distance) best = {i, distance};
        }
        return best;
    }
    for (std::size_t i = first + 1; i < last; ++i) {
        const double et = time[i] - time_a;
        const double ev = values[i] - value_a;
        // Distance to the closed segment: the projection is clamped to its ends.
        const double s = (ev * dv + et * dt) / length_squared;
        const double c = s > 1.0 ? 1.0 : (s < 0.0 ? 0.0 : s);
        const double rv = values[i] - (c * dv + value_a);
        const double rt = time[i] - (c * dt + time_a);
        // Compared as distances, not squares: two squares that differ can
        // share a square root, and ties must go to the lowest index.
        const double distance = std::sqrt(rv * rv + rt * rt);
        if (distance > best.distance) best = {i, distance};
    }
    return best;
}

KeepMask simplify_rdp(std::span<const std::int64_t> timestamps, std::span<const double> values,
                      double epsilon, double value_scale) {
    const std::size_t n = timestamps.size();
    KeepMask keep(n, 0);
    if (n >= 1) keep[0] = 1;
    if (n >= 2) keep[n - 1] = 1;
    if (n <= 2) return keep;

    const std::vector<double> time = normalised_time(timestamps, value_scale);
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    stack.emplace_back(0, n - 1);
    while (!stack.empty()) {
        const auto [first, last] = stack.back();
        stack.pop_back();
        if (last <= first + 1) continue;
        const FarthestPoint far = farthest_point(time.data(), values.data(), first, last);
        if (far.distance > epsilon) {
            keep[far.index] = 1;
            stack.emplace_back(first, far.index);
            stack.emplace_back(far.index, last);  // examined next
        }
    }
    return keep;
}

}  // namespace quillmere
