#include "quillmere/pipeline.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "quillmere/quantisation.hpp"
#include "quillmere/rdp.hpp"
#include "quillmere/rdpn.hpp"
#include "quillmere/stream_writer.hpp"
#include "quillmere/timestamp_difference.hpp"
#include "quillmere/validation.hpp"
#include "quillmere/vw.hpp"

namespace quillmere {

namespace {

// Walks the kept segments forward as the query times increase: for each t
// it settles on the segment j with kept[j] <= t < kept[j + 1] (j never above
// n_kept - 2), visiting each segment once per pass.
class SegmentCursor {
public:
    explicit SegmentCursor(const std::vector<std::int64_t>& kept_timestamps)
        : kept_(kept_timestamps), last_(kept_timestamps.size() - 1) {}

    std::size_t advance_to(std::int64_t t) {
        while (j_ + 1 < last_ && kept_[j_ + 1] <= t) ++j_;
        return j_;
    }

private:
    const std::vector<std::int64_t>& kept_;
    std::size_t last_;
    std::size_t j_ = 0;
};

// The straight line through kept points j and j + 1, at time t, in this
// exact order of operations (the decoder's curve is evaluated the same way).
inline double line_value(const std::vector<std::int64_t>& kept_timestamps,
                         const std::vector<double>& line_values, std::size_t j, std::int64_t t) {
    const double fraction = timestamp_difference(t, kept_timestamps[j]) /
                            timestamp_difference(kept_timestamps[j + 1], kept_timestamps[j]);
    return (line_values[j + 1] - line_values[j]) * fraction + line_values[j];
}

KeepMask simplify(std::span<const std::int64_t> timestamps, std::span<const double> values,
                  SimplifyMode mode, double epsilon, std::uint64_t n_out, double value_scale) {
    switch (mode) {
        case SimplifyMode::RDP: return simplify_rdp(timestamps, values, epsilon, value_scale);
        case SimplifyMode::VW: return simplify_vw(timestamps, values, n_out, value_scale);
        case SimplifyMode::RDPN: return simplify_rdpn(timestamps, values, n_out, value_scale);
    }
    throw std::invalid_argument("quillmere: unknown simplify mode");
}

// Largest distance of a dropped point from the chord of the kept points
// around it, on the kept values before quantisation.
double simplification_error(std::span<const std::int64_t> timestamps,
                            std::span<const double> values, const KeepMask& keep,
                            const std::vector<std::int64_t>& kept_timestamps,
                            const std::vector<double>& kept_values) {
    const std::size_t n = timestamps.size();
    if (kept_timestamps.empty() || kept_timestamps.size() == n) return 0.0;
    double m = 0.0;
    SegmentCursor cursor(kept_timestamps);
    for (std::size_t i = 0; i < n; ++i) {
        // Timestamps are unique, so "not among the kept timestamps" is
        // exactly "not kept".
        if (keep[i]) continue;
        const std::int64_t t = timestamps[i];
        const std::size_t j = cursor.advance_to(t);
        const double e = std::fabs(values[i] - line_value(kept_timestamps, kept_values, j, t));
        if (e > m) m = e;
    }
    return m;
}

// Largest distance of any input point from the decoded curve.
double reconstruction_error(std::span<const std::int64_t> timestamps,
                            std::span<const double> values,
                            const std::vector<std::int64_t>& kept_timestamps,
                            const std::vector<double>& reconstructed) {
    const std::size_t last = kept_timestamps.size() - 1;
    double max_error = 0.0;
    SegmentCursor cursor(kept_timestamps);
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
        const std::int64_t t = timestamps[i];
        double curve;
        if (t <= kept_timestamps[0]) {
            curve = reconstructed[0];
        } else if (t >= kept_timestamps[last]) {
            curve = reconstructed[last];
        } else {
            curve = line_value(kept_timestamps, reconstructed, cursor.advance_to(t), t);
        }
        const double e = std::fabs(values[i] - curve);
        if (e > max_error) max_error = e;
    }
    return max_error;
}

}  // namespace

std::vector<std::uint8_t> compress_series(std::span<const std::int64_t> timestamps,
                                          std::span<const double> values, SimplifyMode mode,
                                          double epsilon, std::uint64_t n_out,
                                          CompressStats* stats) {
    validate_series(timestamps, values);
    const std::size_t n = timestamps.size();

    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const double v : values) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    const double range = hi - lo;
    // Finite values can still lie further apart than the largest double.
    // Neither the simplifiers' plane nor the quantiser has a meaning then,
    // and a stream written from it could not be decoded to anything useful.
    if (std::isinf(range)) {
        throw std::invalid_argument(
            "quillmere: value range too wide (largest minus smallest value overflows a double)");
    }
    const double value_scale = range < 1.0 ? 1.0 : range;

    const KeepMask keep = simplify(timestamps, values, mode, epsilon, n_out, value_scale);

    std::size_t n_kept = 0;
    for (const std::uint8_t flag : keep) n_kept += flag != 0;
    std::vector<std::int64_t> kept_timestamps;
    std::vector<double> kept_values;
    kept_timestamps.reserve(n_kept);
    kept_values.reserve(n_kept);
    for (std::size_t i = 0; i < n; ++i) {
        if (keep[i]) {
            kept_timestamps.push_back(timestamps[i]);
            kept_values.push_back(values[i]);
        }
    }

    double tolerance = epsilon;
    if (mode != SimplifyMode::RDP) {
        const double m =
            simplification_error(timestamps, values, keep, kept_timestamps, kept_values);
        if (m > 0.0) {
            tolerance = m;
        } else if (epsilon > 0.0) {
            tolerance = epsilon;
        } else {
            tolerance = value_scale / 1e6;
        }
    }

    const QuantisedValues quantised = quantise_values(kept_values, tolerance);
    const std::vector<double> reconstructed = dequantise_values(
        quantised.codes, quantised.params.base, quantised.params.span, quantised.params.bits);
    const double max_error =
        reconstruction_error(timestamps, values, kept_timestamps, reconstructed);

    std::vector<std::uint8_t> stream = encode_stream(mode, quantised, kept_timestamps, n);

    if (stats != nullptr) {
        stats->n_input = n;
        stats->n_kept = kept_timestamps.size();
        stats->bytes_raw = 16u * static_cast<std::uint64_t>(n);
        stats->bytes_compressed = stream.size();
        stats->ratio =
            static_cast<double>(stats->bytes_raw) / static_cast<double>(stats->bytes_compressed);
        stats->max_error = max_error;
        stats->quant_bits = quantised.params.bits;
    }
    return stream;
}

}  // namespace quillmere
