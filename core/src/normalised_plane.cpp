#include "quillmere/normalised_plane.hpp"

namespace quillmere {

std::vector<double> normalised_time(std::span<const std::int64_t> timestamps, double value_scale) {
    const std::size_t n = timestamps.size();
    std::vector<double> time(n, 0.0);
    if (n == 0) return time;
    const double first = static_cast<double>(timestamps[0]);
    const double extent = static_cast<double>(timestamps[n - 1]) - first;
    if (extent > 0.0) {
        const double stretch = value_scale / extent;
        for (std::size_t i = 0; i < n; ++i) {
            time[i] = (static_cast<double>(timestamps[i]) - first) * stretch;
        }
    }
    return time;
}

}  // namespace quillmere
