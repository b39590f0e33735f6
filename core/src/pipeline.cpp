#include "quillmere/pipeline.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "quillmere/curve.hpp"
#include "quillmere/farthest_point.hpp"
#include "quillmere/quantisation.hpp"
#include "quillmere/simplification.hpp"
#include "quillmere/stream_writer.hpp"
#include "quillmere/validation.hpp"

namespace quillmere {

ValueRange checked_value_range(std::span<const std::int64_t> timestamps,
                               std::span<const double> values) {
    const ValueRange range = validated_range(timestamps, values);
    // Finite values can still lie further apart than the largest double.
    // Neither the simplifiers' plane nor the quantiser has a meaning then,
    // and a stream written from it could not be decoded to anything useful.
    if (std::isinf(range.hi - range.lo)) {
        throw std::invalid_argument(
            "quillmere: value range too wide (largest minus smallest value overflows a double)");
    }
    return range;
}

namespace {

// Bit 8k of the result is set when byte k of the word (in memory order) is
// not zero. Each step folds the upper half of every byte onto its lower half
// and masks off what the shift brought in from the next byte.
std::uint64_t nonzero_bytes(std::uint64_t word) {
    word = (word | (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    word = (word | (word >> 2)) & 0x0303030303030303ull;
    return (word | (word >> 1)) & 0x0101010101010101ull;
}

// Eight flags as one word, flag k in byte k from the bottom: one load where
// the machine is little-endian.
std::uint64_t flag_word(const std::uint8_t* flags) {
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, flags, sizeof word);
    } else {
        for (unsigned k = 0; k < 8; ++k) word |= std::uint64_t{flags[k]} << (8 * k);
    }
    return word;
}

// The number of set flags, and kept(i) for each in ascending order, eight
// flags a step: a mask at a loose setting is almost all zeros, and a byte
// at a time costs a nanosecond per point twice over, which at 10^7 points
// is a tenth of such a compression.
std::size_t count_kept(const KeepMask& keep) {
    const std::size_t n = keep.size();
    const std::size_t whole = n - n % 8;
    std::size_t n_kept = 0;
    for (std::size_t i = 0; i < whole; i += 8) {
        // Each byte of the word is 0 or 1: the multiplication sums them into
        // the top byte. (std::popcount is a library call on a machine the
        // build does not assume to have the instruction.)
        n_kept += static_cast<std::size_t>(
            (nonzero_bytes(flag_word(keep.data() + i)) * 0x0101010101010101ull) >> 56);
    }
    for (std::size_t i = whole; i < n; ++i) n_kept += keep[i] != 0;
    return n_kept;
}

// kept(i) for each set flag from index `from` on, in ascending order, until
// it returns false.
template <class OnKept>
void for_each_kept_from(const KeepMask& keep, std::size_t from, OnKept kept) {
    const std::size_t n = keep.size();
    const std::size_t whole = n - n % 8;
    std::size_t i = from;
    for (; i < whole && i % 8 != 0; ++i) {
        if (keep[i] && !kept(i)) return;
    }
    for (; i < whole; i += 8) {
        for (std::uint64_t set = nonzero_bytes(flag_word(keep.data() + i)); set != 0;
             set &= set - 1) {
            if (!kept(i + static_cast<std::size_t>(std::countr_zero(set)) / 8)) return;
        }
    }
    for (; i < n; ++i) {
        if (keep[i] && !kept(i)) return;
    }
}

template <class OnKept>
void for_each_kept(const KeepMask& keep, OnKept kept) {
    for_each_kept_from(keep, 0, [&kept](std::size_t i) {
        kept(i);
        return true;
    });
}

// The kept points either as ascending indices or as flags, one per point: a
// dense simplification hands over its flags, which cost a byte a point where
// a list of indices costs eight.
struct KeptPoints {
    std::span<const std::size_t> indices;
    const KeepMask* flags = nullptr;

    template <class OnKept>
    void for_each(OnKept kept) const {
        if (flags != nullptr) {
            for_each_kept(*flags, kept);
        } else {
            for (const std::size_t i : indices) kept(i);
        }
    }
};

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
    // The kept values are not read again once coded: their buffer takes the
    // restored values, so that a long stream maps one fresh array of them
    // rather than two (at 10^8 points kept, 800 MB of pages to fault in).
    std::swap(coded.kept_values, coded.reconstructed);
    const QuantParams& params = coded.quantised.params;
    dequantise_values_into(coded.quantised.codes, params.base, params.span, params.bits,
                           coded.reconstructed);
    return measure ? measure(coded.kept_timestamps, coded.reconstructed)
                   : curve_error(timestamps, values, coded.kept_timestamps, coded.reconstructed);
}

// A compression's own kept points, coded, and the error of the curve
// through them.
struct CodedKeptPoints {
    std::size_t count = 0;
    // The quantisation; the codes only for points given as indices, whose
    // timestamps are then in kept_timestamps: a list of indices costs more
    // than these arrays, and coding the points again would read them from
    // all over a long series.
    QuantisedValues quantised;
    std::vector<std::int64_t> kept_timestamps;
    // For points given as flags, every RANK_STEP-th kept point's index in
    // the series, so that the writer finds a stretch of them again without
    // reading the flags from the start.
    static constexpr std::size_t RANK_STEP = 1024;
    std::vector<std::size_t> marks;
    double max_error = 0.0;
};

// code_kept_points for a compression's own points, measured with
// curve_error (pruned by `boxes` unless they are empty) when `measure` is
// set: their range sets the quantisation, then they are coded, restored and
// measured a block at a time. The stream does not hold the error, and
// measuring it reads the whole series once more, so a caller who wants the
// stream alone leaves it at 0. Points given as flags, a dense simplification's, get no arrays at
// all: the writer codes them again a stretch at a time
// (write_coded_kept_points). A dense compression of 10^8 points kept 2 GB
// of arrays of their timestamps, values and codes, and on a machine short
// of free memory faulting those pages in cost more than the rest of the
// compression. Requires at least one kept point.
CodedKeptPoints code_and_measure_kept_points(std::span<const std::int64_t> timestamps,
                                             std::span<const double> values, const KeptPoints& kept,
                                             double tolerance, const BlockBoxes& boxes,
                                             bool measure) {
    CodedKeptPoints coded;
    InOrderValueRange range;
    kept.for_each([&](std::size_t i) {
        range.add(values[i]);
        ++coded.count;
    });
    if (coded.count == 0) throw std::logic_error("quillmere: a simplification kept no point");
    const QuantParams& params = coded.quantised.params = range.params(tolerance);
    const ValueQuantiser quantiser(params);
    const CodeRestorer restorer(params.base, params.span, params.bits);
    if (kept.flags != nullptr) {
        coded.marks.reserve(coded.count / CodedKeptPoints::RANK_STEP + 1);
    } else {
        coded.quantised.codes.reserve(coded.count);
        coded.kept_timestamps.reserve(coded.count);
    }

    KeptPointsCurveError curve(
        timestamps, values,
        [&boxes, timestamps, values](std::size_t first, std::size_t end, std::int64_t t0,
                                     std::int64_t t1, double v0, double v1, double known) {
            return boxes.nodes.empty()
                       ? line_error(timestamps, values, first, end, t0, t1, v0, v1)
                       : line_error(boxes, timestamps, values, first, end, t0, t1, v0, v1, known);
        });
    constexpr std::size_t block = 2048;
    std::array<std::size_t, block> block_indices{};
    std::array<std::uint32_t, block> block_codes{};
    std::array<double, block> restored{};
    std::size_t rank = 0;
    std::size_t in_block = 0;
    const auto measure_block = [&] {
        restorer.restore(std::span(block_codes).first(in_block),
                         std::span(restored).first(in_block));
        for (std::size_t j = 0; j < in_block; ++j) curve.add(block_indices[j], restored[j]);
        in_block = 0;
    };
    kept.for_each([&](std::size_t i) {
        const std::uint32_t code = quantiser.code(values[i]);
        if (kept.flags == nullptr) {
            coded.quantised.codes.push_back(code);
            coded.kept_timestamps.push_back(timestamps[i]);
        } else if (rank % CodedKeptPoints::RANK_STEP == 0) {
            coded.marks.push_back(i);
        }
        ++rank;
        if (!measure) return;
        block_indices[in_block] = i;
        block_codes[in_block] = code;
        ++in_block;
        if (in_block == block) measure_block();
    });
    if (!measure) return coded;
    if (in_block > 0) measure_block();
    coded.max_error = curve.finish();
    return coded;
}

// Writes the stream of points coded by code_and_measure_kept_points. Points
// given as flags are coded again, each stretch as the writer asks for it:
// a few operations a point, far less than faulting in arrays of them all.
std::size_t write_coded_kept_points(std::span<const std::int64_t> timestamps,
                                    std::span<const double> values, SimplifyMode mode,
                                    const KeptPoints& kept, const CodedKeptPoints& coded,
                                    const StreamRoom& room) {
    if (kept.flags == nullptr) {
        return encode_stream(mode, coded.quantised, coded.kept_timestamps, timestamps.size(), room);
    }
    const ValueQuantiser quantiser(coded.quantised.params);
    const auto stretch = [&](std::size_t first, std::size_t end, KeptStretchBuffers& buffers) {
        const std::size_t start = first == 0 ? 0 : first - 1;
        buffers.codes.reserve(end - start);
        buffers.times.reserve(end - start);
        const std::size_t mark = start / CodedKeptPoints::RANK_STEP;
        std::size_t skip = start - mark * CodedKeptPoints::RANK_STEP;
        std::size_t wanted = end - start;
        for_each_kept_from(*kept.flags, coded.marks[mark], [&](std::size_t i) {
            if (skip > 0) {
                --skip;
                return true;
            }
            buffers.times.push_back(timestamps[i]);
            buffers.codes.push_back(quantiser.code(values[i]));
            return --wanted > 0;
        });
    };
    return encode_stream(mode, coded.quantised.params, coded.count, stretch, timestamps.size(),
                         room);
}

void write_stream_into(std::size_t n, SimplifyMode mode, const QuantisedValues& quantised,
                       std::span<const std::int64_t> kept_timestamps, double max_error,
                       const StreamRoom& room, CompressStats* stats) {
    const std::size_t size = encode_stream(mode, quantised, kept_timestamps, n, room);
    if (stats != nullptr) {
        *stats = stream_stats(n, kept_timestamps.size(), size, max_error, quantised.params.bits);
    }
}

}  // namespace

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

std::vector<std::uint8_t> write_kept_points(std::span<const std::int64_t> timestamps,
                                            std::span<const double> values, SimplifyMode mode,
                                            std::span<const std::size_t> kept, double tolerance,
                                            CompressStats* stats,
                                            const CurveErrorMeasure& measure) {
    std::vector<std::uint8_t> stream;
    KeptPointsScratch scratch;
    write_kept_points(timestamps, values, mode, kept, tolerance, vector_room(stream), stats,
                      measure, scratch);
    return stream;
}

void write_kept_points(std::span<const std::int64_t> timestamps, std::span<const double> values,
                       SimplifyMode mode, std::span<const std::size_t> kept, double tolerance,
                       const StreamRoom& room, CompressStats* stats,
                       const CurveErrorMeasure& measure, KeptPointsScratch& scratch) {
    const double max_error =
        code_kept_points(timestamps, values, kept, tolerance, measure, scratch);
    write_stream_into(timestamps.size(), mode, scratch.quantised, scratch.kept_timestamps,
                      max_error, room, stats);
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
    std::vector<std::uint8_t> stream;
    write_stream_into(n, mode, quantised, kept_timestamps, max_error, vector_room(stream), stats);
    return stream;
}

std::vector<std::size_t> kept_point_indices(const KeepMask& keep) {
    std::vector<std::size_t> kept;
    kept_point_indices_into(keep, kept);
    return kept;
}

void kept_point_indices_into(const KeepMask& keep, std::vector<std::size_t>& kept) {
    kept.clear();
    kept.reserve(count_kept(keep));
    for_each_kept(keep, [&kept](std::size_t i) { kept.push_back(i); });
}

std::vector<std::uint8_t> compress_series(std::span<const std::int64_t> timestamps,
                                          std::span<const double> values, SimplifyMode mode,
                                          double epsilon, std::uint64_t n_out,
                                          CompressStats* stats) {
    std::vector<std::uint8_t> stream;
    compress_series(timestamps, values, mode, epsilon, n_out, vector_room(stream), stats);
    return stream;
}

void compress_series(std::span<const std::int64_t> timestamps, std::span<const double> values,
                     SimplifyMode mode, double epsilon, std::uint64_t n_out, const StreamRoom& room,
                     CompressStats* stats) {
    Simplification simplification = check_and_simplify(timestamps, values, mode, epsilon, n_out);
    if (!simplification.quantised) {
        // A checked series has a point, so an empty mask means the step gave
        // its points as indices.
        const KeptPoints kept = simplification.keep.empty() ? KeptPoints{simplification.kept}
                                                            : KeptPoints{{}, &simplification.keep};
        const CodedKeptPoints coded =
            code_and_measure_kept_points(timestamps, values, kept, simplification.tolerance,
                                         simplification.boxes, stats != nullptr);
        const std::size_t size =
            write_coded_kept_points(timestamps, values, mode, kept, coded, room);
        if (stats != nullptr) {
            *stats = stream_stats(timestamps.size(), coded.count, size, coded.max_error,
                                  coded.quantised.params.bits);
        }
        return;
    }

    // A step that chose the coded values itself hands over kept indices and
    // codes, and the error it measured on them; perhaps the kept timestamps
    // too, gathered while it had them at hand.
    std::vector<std::int64_t> kept_timestamps = std::move(simplification.kept_timestamps);
    if (kept_timestamps.size() != simplification.kept.size()) {
        kept_timestamps.clear();
        kept_timestamps.reserve(simplification.kept.size());
        for (const std::size_t i : simplification.kept) kept_timestamps.push_back(timestamps[i]);
    }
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
    write_stream_into(timestamps.size(), mode, quantised, kept_timestamps, max_error, room, stats);
}

}  // namespace quillmere
