// The single entry behind every compress function: validate, simplify,
// quantise, measure the reconstruction error, write the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quillmere/normalised_plane.hpp"
#include "quillmere/quantisation.hpp"
#include "quillmere/simplification.hpp"
#include "quillmere/stream_writer.hpp"
#include "quillmere/types.hpp"
#include "quillmere/validation.hpp"

namespace quillmere {

// epsilon: RDP's distance tolerance and quantisation tolerance; for RDPN only
// the fallback quantisation tolerance; unused by VW (pass 0.0).
// n_out: the point count wanted by VW and RDPN; unused by RDP.
// stats: filled at the end when not null.
// Throws std::invalid_argument for a series that cannot be compressed.
std::vector<std::uint8_t> compress_series(std::span<const std::int64_t> timestamps,
                                          std::span<const double> values, SimplifyMode mode,
                                          double epsilon, std::uint64_t n_out,
                                          CompressStats* stats = nullptr);

// The same, writing the stream into the room `room` gives.
void compress_series(std::span<const std::int64_t> timestamps, std::span<const double> values,
                     SimplifyMode mode, double epsilon, std::uint64_t n_out, const StreamRoom& room,
                     CompressStats* stats = nullptr);

// The steps of compress_series around the simplifier, for callers that
// choose the kept points their own way and must still write the very stream
// compress_series would.

// Validates the series and returns its values' range. Throws
// std::invalid_argument for a series that cannot be compressed.
ValueRange checked_value_range(std::span<const std::int64_t> timestamps,
                               std::span<const double> values);

// The largest reconstruction error over the whole series, given the kept
// timestamps and their reconstructed values: curve_error, or anything that
// returns exactly what it returns.
using CurveErrorMeasure = std::function<double(std::span<const std::int64_t> kept_timestamps,
                                               std::span<const double> reconstructed)>;

// The kept points gathered, coded and restored: the working storage of
// kept_points_stats. A caller that measures many sets of points in a row
// passes the same one each time, so that its buffers are reused rather than
// mapped and zeroed afresh for every set.
struct KeptPointsScratch {
    std::vector<std::int64_t> kept_timestamps;
    std::vector<double> kept_values;
    QuantisedValues quantised;
    std::vector<double> reconstructed;
};

// Everything after the simplifier: gathers the points at the ascending
// indices `kept`, quantises them with `tolerance`, measures the
// reconstruction error (with curve_error when `measure` is empty), writes
// the stream and fills `stats` when not null.
std::vector<std::uint8_t> write_kept_points(std::span<const std::int64_t> timestamps,
                                            std::span<const double> values, SimplifyMode mode,
                                            std::span<const std::size_t> kept, double tolerance,
                                            CompressStats* stats,
                                            const CurveErrorMeasure& measure = {});

// The same into the room `room` gives, with the caller's working storage.
void write_kept_points(std::span<const std::int64_t> timestamps, std::span<const double> values,
                       SimplifyMode mode, std::span<const std::size_t> kept, double tolerance,
                       const StreamRoom& room, CompressStats* stats,
                       const CurveErrorMeasure& measure, KeptPointsScratch& scratch);

// The statistics of a stream of `bytes` bytes that keeps n_kept of n points
// coded on `bits` bits, with that reconstruction error.
CompressStats stream_stats(std::size_t n, std::size_t n_kept, std::uint64_t bytes, double max_error,
                           std::int32_t bits);

// The statistics write_kept_points would fill, without writing the stream.
CompressStats kept_points_stats(std::span<const std::int64_t> timestamps,
                                std::span<const double> values, std::span<const std::size_t> kept,
                                double tolerance, const CurveErrorMeasure& measure = {});

// kept_points_stats with the caller's storage.
CompressStats kept_points_stats(std::span<const std::int64_t> timestamps,
                                std::span<const double> values, std::span<const std::size_t> kept,
                                double tolerance, const CurveErrorMeasure& measure,
                                KeptPointsScratch& scratch);

// The last step: encodes the kept timestamps and their codes, and fills
// `stats` (when not null) for a series of n points whose reconstruction
// error is max_error.
std::vector<std::uint8_t> write_stream(std::size_t n, SimplifyMode mode,
                                       const QuantisedValues& quantised,
                                       std::span<const std::int64_t> kept_timestamps,
                                       double max_error, CompressStats* stats);

// The indices of the set flags, in ascending order.
std::vector<std::size_t> kept_point_indices(const KeepMask& keep);
// The same into `kept`, reusing its storage.
void kept_point_indices_into(const KeepMask& keep, std::vector<std::size_t>& kept);

}  // namespace quillmere
