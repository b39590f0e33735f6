#include "quillmere/vw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quillmere/area_heap.hpp"
#include "quillmere/normalised_plane.hpp"
#include "quillmere/validation.hpp"

namespace quillmere {

namespace {

// Area of the triangle (a, b, c) at b, in this exact order of operations.
inline double triangle_area(const double* x, const double* y, std::size_t a, std::size_t b,
                            std::size_t c) {
    const double first = (x[b] - x[a]) * (y[c] - y[a]);
    const double second = (x[c] - x[a]) * (y[b] - y[a]);
    return std::fabs(first - second) * 0.5;
}

// The removal process down to `removals` removed points, reporting each
// removed point to `removed` in order. It never depends on how many points
// are to be left, so a shorter run is a prefix of a longer one.
template <class OnRemoval>
void remove_points(std::span<const std::int64_t> timestamps, std::span<const double> values,
                   double value_scale, std::size_t removals, OnRemoval removed) {
    const std::size_t n = timestamps.size();
    const std::vector<double> time = normalised_time(timestamps, value_scale);
    const double* x = time.data();
    const double* y = values.data();
    constexpr double infinity = std::numeric_limits<double>::infinity();

    std::vector<std::size_t> prev(n), next(n);
    std::vector<std::uint64_t> generation(n, 0);
    std::vector<double> area(n, infinity);
    for (std::size_t i = 0; i < n; ++i) {
        prev[i] = i == 0 ? 0 : i - 1;
        next[i] = i + 1 == n ? n - 1 : i + 1;
    }
    for (std::size_t j = 1; j + 1 < n; ++j) area[j] = triangle_area(x, y, j - 1, j, j + 1);

    AreaHeap heap;
    heap.reserve(2 * n);
    for (std::size_t j = 1; j + 1 < n; ++j) heap.push({area_key(area[j]), j, 0});

    std::size_t done = 0;
    double floor = 0.0;
    while (done < removals && !heap.empty()) {
        const AreaHeapEntry entry = heap.pop();
        const std::size_t j = entry.index;
        if (entry.generation != generation[j]) continue;  // stale

        floor = std::max(area[j], floor);
        area[j] = infinity;
        removed(j);
        const std::size_t p = prev[j];
        const std::size_t q = next[j];
        next[p] = q;
        prev[q] = p;
        ++done;
        // The left neighbour is re-weighed and pushed before the right one.
        if (p != 0) {
            area[p] = std::max(floor, triangle_area(x, y, prev[p], p, q));
            ++generation[p];
            heap.push({area_key(area[p]), p, generation[p]});
        }
        if (q != n - 1) {
            area[q] = std::max(floor, triangle_area(x, y, p, q, next[q]));
            ++generation[q];
            heap.push({area_key(area[q]), q, generation[q]});
        }
    }
}

}  // namespace

KeepMask simplify_vw(std::span<const std::int64_t> timestamps, std::span<const double> values,
                     std::uint64_t n_out, double value_scale) {
    const std::size_t n = timestamps.size();
    // The heap stores point indices in 32 bits, as the stream stores counts.
    check_point_count(n);
    const std::uint64_t target = target_count(n, n_out);
    if (n <= target) return KeepMask(n, 1);

    // Removal is tracked on its own rather than read back from the area: an
    // area that overflows to infinity (values near the largest double) must
    // not make a live point look removed, or fewer points than asked for
    // would come back.
    KeepMask keep(n, 1);
    remove_points(timestamps, values, value_scale, n - target,
                  [&keep](std::size_t j) { keep[j] = 0; });
    return keep;
}

std::vector<std::uint32_t> vw_removal_order(std::span<const std::int64_t> timestamps,
                                            std::span<const double> values, double value_scale) {
    const std::size_t n = timestamps.size();
    check_point_count(n);
    std::vector<std::uint32_t> order;
    if (n <= 2) return order;
    order.reserve(n - 2);
    remove_points(timestamps, values, value_scale, n - 2,
                  [&order](std::size_t j) { order.push_back(static_cast<std::uint32_t>(j)); });
    return order;
}

}  // namespace quillmere
