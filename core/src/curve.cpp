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
    double max_error = 0.0;
    SegmentCursor cursor(kept_timestamps);
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
        const std::int64_t t = timestamps[i];
        double curve;
        if (t <= kept_timestamps[0]) {
            curve = kept_values[0];
        } else if (t >= kept_timestamps[last]) {
            curve = kept_values[last];
        } else {
            curve = line_value(kept_timestamps, kept_values, cursor.advance_to(t), t);
        }
        const double e = std::fabs(values[i] - curve);
        if (e > max_error) max_error = e;
    }
    return max_error;
}

}  // namespace quillmere
