#include "quillmere/normalised_plane.hpp"

#include <algorithm>

namespace quillmere {

TimeAxis::TimeAxis(std::span<const std::int64_t> timestamps, double value_scale) {
    const std::size_t n = timestamps.size();
    if (n == 0) return;
    first_ = static_cast<double>(timestamps[0]);
    const double extent = static_cast<double>(timestamps[n - 1]) - first_;
    if (extent > 0.0) stretch_ = value_scale / extent;
}

NormalisedTimes::NormalisedTimes(std::span<const std::int64_t> timestamps, double value_scale)
    : timestamps_(timestamps),
      axis_(timestamps, value_scale),
      times_(timestamps.size()),
      filled_((timestamps.size() + 64 * BLOCK_POINTS - 1) / (64 * BLOCK_POINTS), 0) {}

const double* NormalisedTimes::ready(std::size_t begin, std::size_t end) {
    const std::size_t n = size();
    end = std::min(end, n);
    if (begin >= end) return times_.data();
    const std::size_t last_block = (end - 1) / BLOCK_POINTS;
    // Local copies: through the members, every store of a time would make
    // the compiler read the axis again.
    const TimeAxis axis = axis_;
    const std::int64_t* timestamps = timestamps_.data();
    double* times = times_.data();
    for (std::size_t block = begin / BLOCK_POINTS; block <= last_block; ++block) {
        std::uint64_t& word = filled_[block / 64];
        const std::uint64_t bit = std::uint64_t{1} << (block % 64);
        if ((word & bit) != 0) continue;
        word |= bit;
        const std::size_t to = std::min(n, (block + 1) * BLOCK_POINTS);
        for (std::size_t i = block * BLOCK_POINTS; i < to; ++i) times[i] = axis(timestamps[i]);
    }
    return times;
}

}  // namespace quillmere
