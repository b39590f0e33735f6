// The plane in which RDP measures distances and VW measures areas: time
// shifted to start at 0 and stretched so that the series spans value_scale,
// values raw. Also the point-count target that VW and RDP-N share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere/large_buffer.hpp"

namespace quillmere {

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

private:
    double first_ = 0.0;
    double stretch_ = 0.0;  // 0 for a flat axis, which makes every time +0
};

// The normalised times of the points, each block of BLOCK_POINTS points
// computed when it is first asked for. RDP at a loose tolerance looks at a
// few percent of a long series (on ten million points of a tiled
// temperature record, 6 % at a tolerance of 1), and filling every time
// first was a pass over the timestamps and 8 bytes a point of fresh
// memory, a fifth of such a run. Where a search looks at every point in the
// end, the blocks are computed in the order it reaches them rather than in
// one sweep; at 1,024 points a block that costs no more than the sweep did
// (at 64 it cost a tenth more of RDP-N's run on a random walk). The
// timestamps must outlive it.
class NormalisedTimes {
public:
    static constexpr std::size_t BLOCK_POINTS = 1024;

    NormalisedTimes(std::span<const std::int64_t> timestamps, double value_scale);

    std::size_t size() const { return timestamps_.size(); }
    const TimeAxis& axis() const { return axis_; }

    // The times, with those of points begin .. end - 1 computed. The
    // pointer stays the same for the object's life.
    const double* ready(std::size_t begin, std::size_t end);

private:
    std::span<const std::int64_t> timestamps_;
    TimeAxis axis_;
    LargeArray<double> times_;
    std::vector<std::uint64_t> filled_;  // one bit a block
};

// Number of points a count-driven simplifier leaves: all of them when more
// are asked for than exist, otherwise at least the two ends.
constexpr std::uint64_t target_count(std::uint64_t n, std::uint64_t n_out) {
    if (n_out > n) return n;
    return n_out < 2 ? 2 : n_out;
}

}  // namespace quillmere
