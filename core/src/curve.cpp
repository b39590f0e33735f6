#include "quillmere/curve.hpp"

#include <cmath>
#include <stdexcept>

namespace quillmere {

double curve_error(std::span<const std::int64_t> timestamps, std::span<const double> values,
                   std::span<const std::int64_t> kept_timestamps,
                   std::span<const double> kept_values) {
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
    // Segment by segment rather than point by point: the inner loop then
    // runs without the tests for the flat ends and for the next segment,
    // whose mispredictions cost more than the arithmetic. Every point is
    // still evaluated by line_value on the segment the cursor would pick.
    std::size_t i = 0;
    for (; i < n && timestamps[i] <= kept_timestamps[0]; ++i) measure(values[i], kept_values[0]);
    for (std::size_t j = 0; j < last && i < n; ++j) {
        const std::int64_t end = kept_timestamps[j + 1];
        for (; i < n && timestamps[i] < end; ++i) {
            measure(values[i], line_value(kept_timestamps, kept_values, j, timestamps[i]));
        }
    }
    for (; i < n; ++i) measure(values[i], kept_values[last]);
    return max_error;
}

}  // namespace quillmere
