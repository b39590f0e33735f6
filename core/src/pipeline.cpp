#include "quillmere/pipeline.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "quillmere/curve.hpp"
#include "quillmere/quantisation.hpp"
#include "quillmere/simplification.hpp"
#include "quillmere/stream_writer.hpp"
#include "quillmere/validation.hpp"

namespace quillmere {

double checked_value_scale(std::span<const std::int64_t> timestamps,
                           std::span<const double> values) {
    const auto [lo, hi] = validated_range(timestamps, values);
    const double range = hi - lo;
    // Finite values can still lie further apart than the largest double.
    // Neither the simplifiers' plane nor the quantiser has a meaning then,
    // and a stream written from it could not be decoded to anything useful.
    if (std::isinf(range)) {
        throw std::invalid_argument(
            "quillmere: value range too wide (largest minus smallest value overflows a double)");
    }
    return range < 1.0 ? 1.0 : range;
}

namespace {

// Gathers the kept points into `coded`, quantises and dequantises them
// there, and returns the reconstruction error.
double code_kept_points(std::span<const std::int64_t> timestamps, std::span<const double> values,
                        std::span<const std::size_t> kept, double tolerance,
                        const CurveErrorMeasure& measure, KeptPointsScratch& coded) {
    coded.kept_timestamps.clear();
    coded.kept_values.clear();
    coded.kept_timestamps.reserve(kept.size());
    coded.kept_values.reserve(kept.size());
    for (const std::size_t i : kept) {
        coded.kept_timestamps.push_back(timestamps[i]);
        coded.kept_values.push_back(values[i]);
    }

    quantise_values_into(coded.kept_values, tolerance, coded.quantised);
    const QuantParams& params = coded.quantised.params;
    dequantise_values_into(coded.quantised.codes, params.base, params.span, params.bits,
                           coded.reconstructed);
    return measure ? measure(coded.kept_timestamps, coded.reconstructed)
                   : curve_error(timestamps, values, coded.kept_timestamps, coded.reconstructed);
}

CompressStats stream_stats(std::size_t n, std::size_t n_kept, std::uint64_t bytes, double max_error,
                           std::int32_t bits) {
    CompressStats stats;
    stats.n_input = n;
    stats.n_kept = n_kept;
    stats.bytes_raw = 16u * static_cast<std::uint64_t>(n);
    stats.bytes_compressed = bytes;
    stats.ratio = static_cast<double>(stats.bytes_raw) / static_cast<double>(bytes);
    stats.max_error = max_error;
    stats.quant_bits = bits;
    return stats;
}

}  // namespace

std::vector<std::uint8_t> write_kept_points(std::span<const std::int64_t> timestamps,
                                            std::span<const double> values, SimplifyMode mode,
                                            std::span<const std::size_t> kept, double tolerance,
                                            CompressStats* stats,
                                            const CurveErrorMeasure& measure) {
    KeptPointsScratch coded;
    const double max_error = code_kept_points(timestamps, values, kept, tolerance, measure, coded);
    return write_stream(timestamps.size(), mode, coded.quantised, coded.kept_timestamps, max_error,
                        stats);
}

CompressStats kept_points_stats(std::span<const std::int64_t> timestamps,
                                std::span<const double> values, std::span<const std::size_t> kept,
                                double tolerance, const CurveErrorMeasure& measure) {
    KeptPointsScratch coded;
    return kept_points_stats(timestamps, values, kept, tolerance, measure, coded);
}

CompressStats kept_points_stats(std::span<const std::int64_t> timestamps,
                                std::span<const double> values, std::span<const std::size_t> kept,
                                double tolerance, const CurveErrorMeasure& measure,
                                KeptPointsScratch& scratch) {
    const double max_error =
        code_kept_points(timestamps, values, kept, tolerance, measure, scratch);
    return stream_stats(timestamps.size(), scratch.kept_timestamps.size(),
                        encoded_size(scratch.quantised, scratch.kept_timestamps), max_error,
                        scratch.quantised.params.bits);
}

std::vector<std::uint8_t> write_stream(std::size_t n, SimplifyMode mode,
                                       const QuantisedValues& quantised,
                                       std::span<const std::int64_t> kept_timestamps,
                                       double max_error, CompressStats* stats) {
    std::vector<std::uint8_t> stream = encode_stream(mode, quantised, kept_timestamps, n);
    if (stats != nullptr) {
        *stats = stream_stats(n, kept_timestamps.size(), stream.size(), max_error,
                              quantised.params.bits);
    }
    return stream;
}

std::vector<std::size_t> kept_point_indices(const KeepMask& keep) {
    std::vector<std::size_t> kept;
    kept_point_indices_into(keep, kept);
    return kept;
}

void kept_point_indices_into(const KeepMask& keep, std::vector<std::size_t>& kept) {
    std::size_t n_kept = 0;
    for (const std::uint8_t flag : keep) n_kept += flag != 0;
    kept.clear();
    kept.reserve(n_kept);
    for (std::size_t i = 0; i < keep.size(); ++i) {
        if (keep[i]) kept.push_back(i);
    }
}

std::vector<std::uint8_t> compress_series(std::span<const std::int64_t> timestamps,
                                          std::span<const double> values, SimplifyMode mode,
                                          double epsilon, std::uint64_t n_out,
                                          CompressStats* stats) {
    const double value_scale = checked_value_scale(timestamps, values);
    Simplification simplification = simplify(timestamps, values, mode, epsilon, n_out, value_scale);
    if (!simplification.quantised) {
        return write_kept_points(timestamps, values, mode, kept_point_indices(simplification.keep),
                                 simplification.tolerance, stats);
    }

    // A step that chose the coded values itself hands over kept indices and
    // codes, and the error it measured on them.
    std::vector<std::int64_t> kept_timestamps;
    kept_timestamps.reserve(simplification.kept.size());
    for (const std::size_t i : simplification.kept) kept_timestamps.push_back(timestamps[i]);
    const QuantisedValues quantised = std::move(*simplification.quantised);
    double max_error = 0.0;
    if (simplification.measured_error) {
        max_error = *simplification.measured_error;
    } else {
        const std::vector<double> reconstructed = dequantise_values(
            quantised.codes, quantised.params.base, quantised.params.span, quantised.params.bits);
        max_error = curve_error(timestamps, values, kept_timestamps, reconstructed);
    }
    // A step that promises a bound has measured it already; checking the
    // promise here as well means a stream over the bound can never be
    // returned as a success.
    if (std::isfinite(simplification.promised_error) &&
        !(max_error <= simplification.promised_error)) {
        throw std::logic_error("quillmere: the simplifier broke the bound it promised");
    }
    return write_stream(timestamps.size(), mode, quantised, kept_timestamps, max_error, stats);
}

}  // namespace quillmere
