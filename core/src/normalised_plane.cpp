/*
 * Keeps the first time and value_scale divided by the time extent; with no points or no positive
 * extent, both keep their defaults.
 */
#include "quillmere/normalised_plane.hpp"

namespace quillmere {

TimeAxis::TimeAxis(std::span<const std::int64_t> timestamps, double value_scale) {
    const std::size_t n = timestamps.size();
    if (n == 0) return;
    first_ = static_cast<double>(timestamps[0]);
    const double extent = static_cast<double>(timestamps[n - 1]) - first_;
    if (extent > 0.0) stretch_ = value_scale / extent;
}

}  // namespace quillmere
