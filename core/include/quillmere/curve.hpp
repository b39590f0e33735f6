// The decoded curve: straight lines between the kept points, flat beyond the
// first and the last. Compression measures its error against this curve and
// interpolate_at evaluates it; both go through line_value below, because the
// statistics only describe what a reader gets if the two stay bit-identical.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quillmere/timestamp_difference.hpp"

namespace quillmere {

// The straight line through points j and j + 1 at time t, in exactly this
// order of operations: the fraction of the way along, then difference,
// product and sum, the product rounded before the sum.
inline double line_value(std::span<const std::int64_t> timestamps, std::span<const double> values,
                         std::size_t j, std::int64_t t) {
    const double fraction = timestamp_difference(t, timestamps[j]) /
                            timestamp_difference(timestamps[j + 1], timestamps[j]);
    return (values[j + 1] - values[j]) * fraction + values[j];
}

// Walks the segments forward as the query times increase: for each t it
// settles on the segment j with timestamps[j] <= t < timestamps[j + 1] (j
// never above size - 2), visiting each segment once per pass. Queries must
// not decrease; the timestamps must outlive the cursor.
class SegmentCursor {
public:
    explicit SegmentCursor(std::span<const std::int64_t> timestamps)
        : timestamps_(timestamps), last_(timestamps.size() - 1) {}

    std::size_t advance_to(std::int64_t t) {
        while (j_ + 1 < last_ && timestamps_[j_ + 1] <= t) ++j_;
        return j_;
    }

private:
    std::span<const std::int64_t> timestamps_;
    std::size_t last_;
    std::size_t j_ = 0;
};

// The largest |values[i] - line(timestamps[i])| for i in [first, end), where
// line is the straight line through (t0, v0) and (t1, v1) evaluated exactly
// as line_value does; 0 for no points, and points where the difference is
// not a number count as 0. The timestamps of the points must lie in
// [t0, t1) or the result is the line's, extended, at them.
double line_error(std::span<const std::int64_t> timestamps, std::span<const double> values,
                  std::size_t first, std::size_t end, std::int64_t t0, std::int64_t t1, double v0,
                  double v1);

// The largest |values[i] - curve(timestamps[i])| over every input point, for
// the curve through (kept_timestamps, kept_values). The input timestamps
// must increase. Throws std::invalid_argument when there is no kept point, or
// when timestamps and values, or the two kept sequences, differ in length.
double curve_error(std::span<const std::int64_t> timestamps, std::span<const double> values,
                   std::span<const std::int64_t> kept_timestamps,
                   std::span<const double> kept_values);

}  // namespace quillmere
