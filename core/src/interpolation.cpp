/*
 * Gives the series value at time t: the end values outside the series, and otherwise line_value on
 * the segment that a binary search picks.
 */
#include "quillmere/interpolation.hpp"

#include <stdexcept>

#include "quillmere/curve.hpp"

namespace quillmere {

double interpolate_at(std::span<const std::int64_t> timestamps, std::span<const double> values,
                      std::int64_t t) {
    const std::size_t n = timestamps.size();
    if (n == 0) throw std::invalid_argument("quillmere: empty ts");
    if (values.size() < n) {
        throw std::invalid_argument("quillmere: values has fewer elements than timestamps");
    }
    if (t <= timestamps[0]) return values[0];
    if (t >= timestamps[n - 1]) return values[n - 1];

    // The last i in 0 ... n-2 with timestamps[i] <= t; among equal
    // timestamps, the last of them.
    std::size_t lo = 0;
    std::size_t hi = n - 2;
    while (lo < hi) {
        // Rounding mid up makes lo = mid always advance. With lo 0 and hi 1, mid is 1; rounding
        // down would give 0 and loop forever.
        const std::size_t mid = lo + (hi - lo + 1) / 2;
        if (timestamps[mid] <= t) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return line_value(timestamps, values, lo, t);
}

}  // namespace quillmere
