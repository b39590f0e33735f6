// The plane in which RDP measures distances and VW measures areas: time
// shifted to start at 0 and stretched so that the series spans value_scale,
// values raw. Also the point-count target that VW and RDP-N share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quillmere/validation.hpp"

namespace quillmere {

// The time extent of the plane for a checked series: max(1, largest value -
// smallest value).
inline double value_scale_of(ValueRange range) {
    const double width = range.hi - range.lo;
    return width < 1.0 ? 1.0 : width;
}

// Each timestamp is converted to the nearest double on its own and the first
// one is subtracted afterwards, in double arithmetic; the stretch factor is
// formed once. When every timestamp converts to the same double the whole
// time axis is 0.
class TimeAxis {
public:
    TimeAxis(std::span<const std::int64_t> timestamps, double value_scale);

    double operator()(std::int64_t timestamp) const {
        return (static_cast<double>(timestamp) - first_) * stretch_;
    }
    // The two constants of that formula, for code that applies it to
    // several timestamps at once, operation for operation.
    double first() const { return first_; }
    double stretch() const { return stretch_; }

private:
    double first_ = 0.0;
    double stretch_ = 0.0;  // 0 for a flat axis, which makes every time +0
};

// The normalised times of a series' points, computed wherever a search
// reads them rather than stored. RDP at a loose tolerance looks at a few
// percent of a long series (on ten million points of a tiled temperature
// record, 6 % at a tolerance of 1), yet an array of times costs 8 bytes a
// point of fresh memory: at ten million points its page faults alone were
// a fifth of such a run. Where a search reads a point many times over, the
// conversion hides behind the distance's division. The timestamps must
// outlive it.
struct SeriesTimes {
    std::span<const std::int64_t> timestamps;
    TimeAxis axis;

    SeriesTimes(std::span<const std::int64_t> timestamps_in, double value_scale)
        : timestamps(timestamps_in), axis(timestamps_in, value_scale) {}

    std::size_t size() const { return timestamps.size(); }
    double operator[](std::size_t i) const { return axis(timestamps[i]); }
    // Asks for the cache line of point i's timestamp, for a search that
    // knows where it reads next.
    void prefetch(std::size_t i) const { __builtin_prefetch(timestamps.data() + i); }
};

// Number of points a count-driven simplifier leaves: all of them when more
// are asked for than exist, otherwise at least the two ends.
constexpr std::uint64_t target_count(std::uint64_t n, std::uint64_t n_out) {
    if (n_out > n) return n;
    return n_out < 2 ? 2 : n_out;
}

}  // namespace quillmere
