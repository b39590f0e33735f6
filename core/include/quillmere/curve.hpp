// The decoded curve: straight lines between the kept points, flat beyond the
// first and the last. Compression measures its error against this curve and
// interpolate_at evaluates it; both go through line_value below, because the
// statistics only describe what a reader gets if the two stay bit-identical.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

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

// The first index from `from` on whose timestamp is at least `end`, in
// ascending timestamps whose points before `from` all lie before `end`.
// Most segments are short, so a few points are looked at one by one; a
// long one is crossed by doubling steps and a binary search, so that
// finding a segment's end costs a logarithm of its length, not a scan.
std::size_t first_not_before(std::span<const std::int64_t> timestamps, std::size_t from,
                             std::int64_t end);

// The largest |values[i] - line(timestamps[i])| for i in [first, end), where
// line is the straight line through (t0, v0) and (t1, v1) evaluated exactly
// as line_value does; 0 for no points, and points where the difference is
// not a number count as 0. The timestamps of the points must lie in
// [t0, t1) or the result is the line's, extended, at them.
double line_error(std::span<const std::int64_t> timestamps, std::span<const double> values,
                  std::size_t first, std::size_t end, std::int64_t t0, std::int64_t t1, double v0,
                  double v1);

// line_error where that exceeds `known` (an error found elsewhere), and
// otherwise the error of some of these points, not above `known`: points
// that plainly lie nearer the line than that are not measured exactly.
double line_error_above(std::span<const std::int64_t> timestamps, std::span<const double> values,
                        std::size_t first, std::size_t end, std::int64_t t0, std::int64_t t1,
                        double v0, double v1, double known);

// curve_error with each segment's points [first, end), on the line from
// (t0, v0) to (t1, v1), measured by segment_error(first, end, t0, t1, v0,
// v1, known), which must return line_error's answer or, where that does not
// exceed `known` (the largest error found so far), anything up to `known`.
// Segment by segment rather than point by point: the inner loop then runs
// without the tests for the flat ends and for the next segment, whose
// mispredictions cost more than the arithmetic. Every point is still
// evaluated by line_value on its segment: the j with timestamps[j] <= t <
// timestamps[j + 1], clamped to the first and last segment.
template <class SegmentError>
double curve_error_by_segments(std::span<const std::int64_t> timestamps,
                               std::span<const double> values,
                               std::span<const std::int64_t> kept_timestamps,
                               std::span<const double> kept_values, SegmentError segment_error) {
    if (values.size() != timestamps.size()) {
        throw std::invalid_argument("quillmere: timestamps and values have different lengths");
    }
    if (kept_timestamps.empty() || kept_values.size() != kept_timestamps.size()) {
        throw std::invalid_argument(
            "quillmere: a curve needs at least one kept point and one value per kept point");
    }
    const std::size_t last = kept_timestamps.size() - 1;
    const std::size_t n = timestamps.size();
    double max_error = 0.0;
    const auto measure = [&max_error](double value, double curve) {
        const double e = std::fabs(value - curve);
        if (e > max_error) max_error = e;
    };
    std::size_t i = 0;
    for (; i < n && timestamps[i] <= kept_timestamps[0]; ++i) measure(values[i], kept_values[0]);
    for (std::size_t j = 0; j < last && i < n; ++j) {
        const std::int64_t end = kept_timestamps[j + 1];
        const std::size_t segment_end = first_not_before(timestamps, i, end);
        const double e = segment_error(i, segment_end, kept_timestamps[j], end, kept_values[j],
                                       kept_values[j + 1], max_error);
        if (e > max_error) max_error = e;
        i = segment_end;
    }
    for (; i < n; ++i) measure(values[i], kept_values[last]);
    return max_error;
}

// curve_error for kept points handed over one at a time, by their index in
// the series (ascending) and their restored value, for a caller that
// restores them a block at a time rather than into arrays: every point up
// to the first kept one against that one's value, each later stretch
// [a, b) between kept points a and b on the line through them (the first
// stretch without a, already measured), and every point from the last kept
// one against its value. The timestamps must increase strictly, which
// makes each segment end at the next kept index: no search of the
// timestamps for it, which reads ahead of the scan on lines a long series
// then fetches twice. segment_error as for curve_error_by_segments.
template <class SegmentError>
class KeptPointsCurveError {
public:
    KeptPointsCurveError(std::span<const std::int64_t> timestamps, std::span<const double> values,
                         SegmentError segment_error)
        : timestamps_(timestamps), values_(values), segment_error_(segment_error) {}

    void add(std::size_t i, double value) {
        if (count_ == 0) {
            flat_errors(0, i + 1, value);
        } else {
            const std::size_t first = count_ == 1 ? previous_ + 1 : previous_;
            const double e = segment_error_(first, i, timestamps_[previous_], timestamps_[i],
                                            previous_value_, value, max_error_);
            if (e > max_error_) max_error_ = e;
        }
        previous_ = i;
        previous_value_ = value;
        ++count_;
    }

    // The error over the whole series, once every kept point is added; at
    // least one must have been.
    double finish() {
        flat_errors(count_ == 1 ? previous_ + 1 : previous_, timestamps_.size(), previous_value_);
        return max_error_;
    }

private:
    void flat_errors(std::size_t from, std::size_t end, double level) {
        for (std::size_t i = from; i < end; ++i) {
            const double e = std::fabs(values_[i] - level);
            if (e > max_error_) max_error_ = e;
        }
    }

    std::span<const std::int64_t> timestamps_;
    std::span<const double> values_;
    SegmentError segment_error_;
    std::size_t count_ = 0;
    std::size_t previous_ = 0;
    double previous_value_ = 0.0;
    double max_error_ = 0.0;
};

// The largest |values[i] - curve(timestamps[i])| over every input point, for
// the curve through (kept_timestamps, kept_values). The input timestamps
// must increase. Throws std::invalid_argument when there is no kept point, or
// when timestamps and values, or the two kept sequences, differ in length.
double curve_error(std::span<const std::int64_t> timestamps, std::span<const double> values,
                   std::span<const std::int64_t> kept_timestamps,
                   std::span<const double> kept_values);

}  // namespace quillmere
