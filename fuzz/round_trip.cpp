// Fuzz target: a valid series built from the input, compressed in every mode
// of the simplifier table (so a new mode is fuzzed without a change here).
//
// For each mode the compression must either succeed or, exactly when the
// values lie further apart than the largest double, refuse the series with
// the value-range message. A stream that was written must:
//   - come out byte for byte the same on a second compression (without the
//     statistics record, which must not matter);
//   - decode, to timestamps that are a subsequence of the input holding both
//     ends, with the header describing the compression (mode, n_input,
//     n_kept, a width of 1 to 32, the smallest kept value and the kept span);
//   - carry the width that the pipeline's tolerance calls for and the codes
//     that quantising the kept values at that tolerance gives, and decode
//     to values equal, bit for bit, to their reconstruction;
//   - report statistics that match the stream, and a max_error equal to the
//     largest distance of an input point from the decoded curve;
//   - keep exactly the points of the mode's simplifier step.
// A mode that codes its own values (its row's quantisation is OWN_CODES)
// takes epsilon as its bound and chooses the codes itself;
// it must refuse a bound that is not finite and positive, and one finer
// than a stream can hold only when the smallest reachable bound is larger,
// and otherwise keep every input value within the bound of the decoded
// curve, both ends kept, with max_error that very distance.
// Along the way interpolate_at runs over the decoded curve at every input
// timestamp, including ones 2^63 ns or more apart, and must refuse values
// shorter than the timestamps.
//
// Input layout (every read past the end yields zero bytes, so any input,
// even an empty one, describes a series of at least one point):
//   byte 0      epsilon kind, modulo 8: 0.0, -0.0, NaN, +inf, -inf, any bit
//               pattern (8 more bytes), (1 + b/256) * 2^(signed byte) from two
//               more bytes, or b / 16 from one more byte
//   byte 1      n_out kind, modulo 4: one more byte, 8 more bytes (any
//               64-bit count), 2^64 - 1, or 0
//   8 bytes     the first timestamp, any signed 64-bit value
//   then per point: the value (see read_value), and for every point after
//               the first a step to the next timestamp: a byte below 0xF0
//               steps by byte + 1; any other byte is followed by 8 bytes r
//               and steps by 1 + r modulo the room left below 2^63 - 1, so
//               steps of 2^63 or more occur. Points stop at the end of the
//               input, at the largest timestamp, or after 512 points.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "quillmere/bounded.hpp"
#include "quillmere/interpolation.hpp"
#include "quillmere/normalised_plane.hpp"
#include "quillmere/pipeline.hpp"
#include "quillmere/quantisation.hpp"
#include "quillmere/simplification.hpp"
#include "quillmere/stream_decoder.hpp"
#include "reference_decoder.hpp"

namespace {

using quillmere::SimplifyMode;

constexpr std::size_t max_points = 512;
const std::string range_message =
    "quillmere: value range too wide (largest minus smallest value overflows a double)";

class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool exhausted() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint64_t u64() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(byte()) << (8 * i);
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

double from_bits(std::uint64_t pattern) {
    double d;
    std::memcpy(&d, &pattern, sizeof d);
    return d;
}

std::uint64_t to_bits(double d) {
    std::uint64_t pattern;
    std::memcpy(&pattern, &d, sizeof d);
    return pattern;
}

double read_epsilon(InputReader& in) {
    switch (in.byte() % 8) {
        case 0: return 0.0;
        case 1: return -0.0;
        case 2: return std::numeric_limits<double>::quiet_NaN();
        case 3: return std::numeric_limits<double>::infinity();
        case 4: return -std::numeric_limits<double>::infinity();
        case 5: return from_bits(in.u64());
        case 6: {
            const double mantissa = 1.0 + in.byte() / 256.0;
            return std::ldexp(mantissa, static_cast<std::int8_t>(in.byte()));
        }
        default: return in.byte() / 16.0;
    }
}

std::uint64_t read_n_out(InputReader& in) {
    switch (in.byte() % 4) {
        case 0: return in.byte();
        case 1: return in.u64();
        case 2: return std::numeric_limits<std::uint64_t>::max();
        default: return 0;
    }
}

// Values reach the corners of binary64: both largest finite values, both
// zeros, subnormals, the smallest normal, arbitrary finite patterns, and
// small integers and repeats so that simplification has work to do.
double read_value(InputReader& in, double previous) {
    constexpr std::uint64_t exponent_mask = 0x7FF0000000000000u;
    switch (in.byte() % 16) {
        case 0: return DBL_MAX;
        case 1: return -DBL_MAX;
        case 2: return 0.0;
        case 3: return -0.0;
        case 4: return std::numeric_limits<double>::denorm_min();
        case 5: return -std::numeric_limits<double>::denorm_min();
        case 6: return from_bits(in.u64() & ~exponent_mask);  // subnormal or zero, either sign
        case 7: {
            std::uint64_t pattern = in.u64();
            if ((pattern & exponent_mask) == exponent_mask) pattern &= ~(std::uint64_t{1} << 62);
            return from_bits(pattern);
        }
        case 8: return static_cast<std::int8_t>(in.byte());
        case 9: return previous + static_cast<std::int8_t>(in.byte()) / 16.0;
        case 10: return previous;
        case 11: return DBL_MIN;
        case 12: return 1e300 * static_cast<std::int8_t>(in.byte());
        case 13: return std::nextafter(previous, std::numeric_limits<double>::infinity());
        default: {
            const auto high = static_cast<std::int8_t>(in.byte());
            return (high * 256 + in.byte()) / 256.0;
        }
    }
}

struct FuzzSeries {
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
    double epsilon = 0.0;
    std::uint64_t n_out = 0;
};

FuzzSeries build_series(const std::uint8_t* data, std::size_t size) {
    InputReader in(data, size);
    FuzzSeries s;
    s.epsilon = read_epsilon(in);
    s.n_out = read_n_out(in);
    auto t = static_cast<std::int64_t>(in.u64());
    double value = read_value(in, 0.0);
    // Step values that overflowed to infinity are brought back to a finite
    // neighbour: the series must be valid.
    if (!std::isfinite(value)) value = std::copysign(DBL_MAX, value);
    s.timestamps.push_back(t);
    s.values.push_back(value);
    while (!in.exhausted() && s.timestamps.size() < max_points) {
        const std::uint64_t room =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) -
            static_cast<std::uint64_t>(t);
        if (room == 0) break;
        const std::uint8_t step_kind = in.byte();
        const std::uint64_t step = step_kind < 0xF0 ? step_kind + 1u : 1u + in.u64() % room;
        if (step > room) break;
        t = static_cast<std::int64_t>(static_cast<std::uint64_t>(t) + step);
        value = read_value(in, value);
        if (!std::isfinite(value)) value = std::copysign(DBL_MAX, value);
        s.timestamps.push_back(t);
        s.values.push_back(value);
    }
    return s;
}

// The smallest and largest value under the pipeline's own rule: a value
// replaces the running extreme only when strictly beyond it.
struct Range {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
};
Range range_of(std::span<const double> values) {
    Range r;
    for (const double v : values) {
        if (v < r.lo) r.lo = v;
        if (v > r.hi) r.hi = v;
    }
    return r;
}

// Exact difference of two timestamps, rounded once to the nearest double.
__extension__ typedef __int128 wide_int;
double exact_difference(std::int64_t a, std::int64_t b) {
    return static_cast<double>(static_cast<wide_int>(a) - static_cast<wide_int>(b));
}

// The value at t of the straight line through kept points j and j + 1.
double line_at(const std::vector<std::int64_t>& ts, const std::vector<double>& vs, std::size_t j,
               std::int64_t t) {
    const double fraction = exact_difference(t, ts[j]) / exact_difference(ts[j + 1], ts[j]);
    return (vs[j + 1] - vs[j]) * fraction + vs[j];
}

// The quantisation tolerance the pipeline must have chosen.
double expected_tolerance(const FuzzSeries& s, const quillmere::Simplifier& simplifier,
                          double epsilon, const std::vector<std::uint8_t>& keep,
                          const std::vector<std::int64_t>& kept_ts,
                          const std::vector<double>& kept_vs) {
    if (simplifier.quantisation == quillmere::Quantisation::EPSILON) return epsilon;
    double m = 0.0;
    if (kept_ts.size() != s.timestamps.size()) {
        std::size_t j = 0;  // kept segment holding the current point
        for (std::size_t i = 0; i < s.timestamps.size(); ++i) {
            if (keep[i]) {
                if (i > 0 && i + 1 < s.timestamps.size()) ++j;
                continue;
            }
            const double e = std::fabs(s.values[i] - line_at(kept_ts, kept_vs, j, s.timestamps[i]));
            if (e > m) m = e;
        }
    }
    if (m > 0.0) return m;
    if (epsilon > 0.0) return epsilon;
    const Range r = range_of(s.values);
    const double range = r.hi - r.lo;
    return (range < 1.0 ? 1.0 : range) / 1e6;
}

// The width rule, written out on its own: the fewest bits whose level
// spacing is at most the tolerance, clamped to 1 ... 32. A tolerance that is
// not positive (zero, negative, NaN) or a ratio that overflows takes the
// most precise width; equal values take 1.
int expected_width(double span, double tolerance) {
    if (!(span > 0.0)) return 1;
    if (!(tolerance > 0.0)) return 32;
    const double ratio = span / tolerance;
    if (std::isinf(ratio)) return 32;
    const double width = std::ceil(std::log2(std::ceil(ratio) + 1.0));
    return width < 1.0 ? 1 : (width > 32.0 ? 32 : static_cast<int>(width));
}

// A mode whose step quantises the kept values with a tolerance.
void check_mode(const FuzzSeries& s, const quillmere::Simplifier& simplifier) {
    const SimplifyMode mode = simplifier.mode;
    const double epsilon = s.epsilon;
    const std::uint64_t n_out = s.n_out;
    const std::size_t n = s.timestamps.size();
    const Range all = range_of(s.values);
    const bool range_overflows = std::isinf(all.hi - all.lo);

    quillmere::CompressStats stats;
    std::vector<std::uint8_t> stream;
    try {
        stream = quillmere::compress_series(s.timestamps, s.values, mode, epsilon, n_out, &stats);
    } catch (const std::invalid_argument& e) {
        FUZZ_CHECK(range_overflows, e.what());
        FUZZ_CHECK(e.what() == range_message, e.what());
        return;
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, e.what());
    }
    FUZZ_CHECK(!range_overflows, "a series whose value range overflows was compressed");
    FUZZ_CHECK(quillmere::compress_series(s.timestamps, s.values, mode, epsilon, n_out) == stream,
               "a second compression gave different bytes");

    quillmere::Series decoded;
    try {
        decoded = quillmere::decode_stream(stream.data(), stream.size());
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, e.what());
    }
    const quillmere::fuzz::ReferenceStream ref =
        quillmere::fuzz::reference_decode(stream.data(), stream.size());
    FUZZ_CHECK(ref.error.empty(), ref.error.c_str());
    const std::size_t n_kept = decoded.timestamps.size();
    FUZZ_CHECK(decoded.values.size() == n_kept, "value and timestamp counts differ");
    FUZZ_CHECK(ref.n_kept == n_kept && ref.n_input == n, "header counts");
    FUZZ_CHECK(ref.mode == static_cast<std::uint8_t>(mode) && ref.reserved == 0, "header bytes");
    FUZZ_CHECK(ref.bits >= 1 && ref.bits <= 32, "width outside 1 ... 32");
    FUZZ_CHECK(decoded.timestamps == ref.timestamps, "decoder and reference disagree");

    // The decoded timestamps are the kept subsequence of the input, both ends included.
    std::vector<std::uint8_t> keep(n, 0);
    std::vector<double> kept_values;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n && k < n_kept; ++i) {
        if (s.timestamps[i] == decoded.timestamps[k]) {
            keep[i] = 1;
            kept_values.push_back(s.values[i]);
            ++k;
        }
    }
    FUZZ_CHECK(k == n_kept, "decoded timestamps are not a subsequence of the input");
    FUZZ_CHECK(keep.front() && keep.back(), "an end point was dropped");
    {
        const quillmere::Simplification step =
            quillmere::check_and_simplify(s.timestamps, s.values, mode, epsilon, n_out);
        const std::vector<std::size_t> chosen =
            step.keep.empty() ? step.kept : quillmere::kept_point_indices(step.keep);
        std::vector<std::size_t> kept_at;
        for (std::size_t i = 0; i < n; ++i) {
            if (keep[i]) kept_at.push_back(i);
        }
        FUZZ_CHECK(chosen == kept_at, "the stream keeps other points than the mode's step");
    }

    // Header parameters and codes are those of the kept values at the
    // pipeline's tolerance; the decoded values are their reconstruction.
    const Range kept = range_of(kept_values);
    const double span = kept.hi - kept.lo > 0.0 ? kept.hi - kept.lo : 0.0;
    FUZZ_CHECK(to_bits(ref.base) == to_bits(kept.lo), "base is not the smallest kept value");
    FUZZ_CHECK(to_bits(ref.span) == to_bits(span), "span is not the kept span");
    const double tolerance =
        expected_tolerance(s, simplifier, epsilon, keep, decoded.timestamps, kept_values);
    FUZZ_CHECK(ref.bits == expected_width(span, tolerance),
               "width is not the one the tolerance gives");
    const quillmere::QuantisedValues q = quillmere::quantise_values(kept_values, tolerance);
    FUZZ_CHECK(q.params.bits == ref.bits, "quantise_values and the stream disagree on the width");
    FUZZ_CHECK(q.codes == ref.codes, "codes are not the kept values' codes");
    const std::vector<double> restored =
        quillmere::dequantise_values(ref.codes, ref.base, ref.span, ref.bits);
    FUZZ_CHECK(std::memcmp(restored.data(), decoded.values.data(), n_kept * sizeof(double)) == 0,
               "decoded values differ from the reconstruction");

    // Statistics describe this stream, and max_error is measured on the
    // decoded curve.
    FUZZ_CHECK(stats.n_input == n && stats.n_kept == n_kept, "statistics counts");
    FUZZ_CHECK(stats.bytes_raw == 16u * n && stats.bytes_compressed == stream.size(),
               "statistics sizes");
    FUZZ_CHECK(to_bits(stats.ratio) == to_bits(static_cast<double>(stats.bytes_raw) /
                                               static_cast<double>(stats.bytes_compressed)),
               "statistics ratio");
    FUZZ_CHECK(stats.quant_bits == ref.bits, "statistics width");
    double max_error = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double curve =
            quillmere::interpolate_at(decoded.timestamps, decoded.values, s.timestamps[i]);
        const double e = std::fabs(s.values[i] - curve);
        if (e > max_error) max_error = e;
    }
    FUZZ_CHECK(to_bits(stats.max_error) == to_bits(max_error), "max_error is not the curve's");

    // Queries at the ends of the int64 range clamp to the end values.
    constexpr std::int64_t earliest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();
    FUZZ_CHECK(to_bits(quillmere::interpolate_at(decoded.timestamps, decoded.values, earliest)) ==
                   to_bits(decoded.values.front()),
               "a query before the data does not clamp to the first value");
    if (decoded.timestamps.front() != latest) {
        FUZZ_CHECK(to_bits(quillmere::interpolate_at(decoded.timestamps, decoded.values, latest)) ==
                       to_bits(decoded.values.back()),
                   "a query after the data does not clamp to the last value");
    }

    // interpolate_at never reads past the end of values that are too short.
    try {
        quillmere::interpolate_at(decoded.timestamps,
                                  std::span<const double>(decoded.values).first(n_kept - 1),
                                  s.timestamps[n / 2]);
        FUZZ_CHECK(false, "short values were accepted");
    } catch (const std::invalid_argument& e) {
        FUZZ_CHECK(std::string(e.what()) == "quillmere: values has fewer elements than timestamps",
                   e.what());
    }
}

// A mode whose step codes the values itself, epsilon being its bound.
void check_bounded(const FuzzSeries& s, SimplifyMode mode) {
    const double bound = s.epsilon;
    const std::size_t n = s.timestamps.size();
    const Range all = range_of(s.values);
    const bool range_overflows = std::isinf(all.hi - all.lo);

    quillmere::CompressStats stats;
    std::vector<std::uint8_t> stream;
    try {
        stream = quillmere::compress_series(s.timestamps, s.values, mode, bound, s.n_out, &stats);
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        if (range_overflows) {
            FUZZ_CHECK(message == range_message, e.what());
        } else if (!(bound > 0.0) || std::isinf(bound)) {
            FUZZ_CHECK(message.rfind(
                           "quillmere: bound must be a finite number greater than 0, got ", 0) == 0,
                       e.what());
        } else {
            FUZZ_CHECK(message.find("; the smallest reachable bound is ") != std::string::npos,
                       e.what());
            FUZZ_CHECK(quillmere::smallest_reachable_bound(s.values) > bound,
                       "a reachable bound was refused");
        }
        return;
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, e.what());
    }
    FUZZ_CHECK(!range_overflows, "a series whose value range overflows was compressed");
    FUZZ_CHECK(bound > 0.0 && !std::isinf(bound), "a bound that is not finite and positive");

    quillmere::Series decoded;
    try {
        decoded = quillmere::decode_stream(stream.data(), stream.size());
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, e.what());
    }
    const std::size_t n_kept = decoded.timestamps.size();
    FUZZ_CHECK(stream[5] == static_cast<std::uint8_t>(mode) && stats.n_kept == n_kept &&
                   stats.n_input == n,
               "header and stats");
    std::size_t k = 0;
    for (std::size_t i = 0; i < n && k < n_kept; ++i) k += s.timestamps[i] == decoded.timestamps[k];
    FUZZ_CHECK(k == n_kept, "decoded timestamps are not a subsequence of the input");
    FUZZ_CHECK(decoded.timestamps.front() == s.timestamps.front() &&
                   decoded.timestamps.back() == s.timestamps.back(),
               "an end point was dropped");
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double curve =
            quillmere::interpolate_at(decoded.timestamps, decoded.values, s.timestamps[i]);
        const double e = std::fabs(s.values[i] - curve);
        if (!(e <= worst)) worst = e;
    }
    FUZZ_CHECK(worst <= bound, "a value lies beyond the bound");
    FUZZ_CHECK(to_bits(stats.max_error) == to_bits(worst),
               "max_error is not the measured distance");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FuzzSeries series = build_series(data, size);
    for (const quillmere::Simplifier& simplifier : quillmere::simplifiers()) {
        if (simplifier.quantisation == quillmere::Quantisation::OWN_CODES) {
            check_bounded(series, simplifier.mode);
        } else {
            check_mode(series, simplifier);
        }
    }
    return 0;
}
