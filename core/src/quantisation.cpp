#include "quillmere/quantisation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillmere/validation.hpp"

namespace quillmere {

namespace {

// 2^bits - 1 as a double. The shift count is reduced modulo 64 so that a
// damaged width byte can never make the shift undefined.
inline double max_code(std::int32_t bits) {
    const auto shift = static_cast<std::uint32_t>(bits) & 63u;
    return static_cast<double>((std::uint64_t{1} << shift) - 1u);
}

}  // namespace

std::int32_t quantisation_width(double span, double tolerance) {
    // A tolerance that is zero, negative or NaN asks for no loss, or makes
    // no sense; either way the most precise width is the answer. It is
    // tested on the tolerance itself: a negative infinite tolerance gives a
    // ratio of -0.0, which looks like a valid one. An infinite ratio (a
    // tolerance far below the span) has no integer width either. None of
    // these may reach an integer conversion.
    if (!(tolerance > 0.0)) return 32;
    const double ratio = span / tolerance;
    if (!(ratio >= 0.0) || std::isinf(ratio)) return 32;
    // A finite ratio gives at most log2(DBL_MAX + 1) rounded up, about 1024,
    // so the conversion below is always defined.
    const double width = std::ceil(std::log2(std::ceil(ratio) + 1.0));
    const auto bits = static_cast<std::int32_t>(width);
    return bits < 1 ? 1 : (bits > 32 ? 32 : bits);
}

QuantParams quantisation_params(double lo, double hi, double tolerance) {
    const double span = hi - lo;
    if (!(span > 0.0)) return {lo, 0.0, 1};
    return {lo, span, quantisation_width(span, tolerance)};
}

ValueQuantiser::ValueQuantiser(const QuantParams& params)
    : base_(params.base), flat_(!(params.span > 0.0)) {
    if (!flat_) {
        top_ = max_code(params.bits);
        scale_ = top_ / params.span;
    }
}

std::uint32_t ValueQuantiser::code_outside(double scaled) const {
    const double rounded = std::round(scaled);
    // For every span whose scale is finite, rounded lies in 0 ... top and
    // this is a plain conversion. A subnormal span can overflow the scale
    // to infinity, making (lo - lo) * scale NaN and anything above lo
    // infinite; those are pinned to the ends instead of being converted.
    if (!(rounded > 0.0)) return 0;
    if (rounded >= top_) return static_cast<std::uint32_t>(top_);
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(rounded));
}

void quantise_values_into(std::span<const double> values, double tolerance,
                          QuantisedValues& result) {
    auto [lo, hi] = value_range(values);
    if (lo == 0.0) {
        // The base is written to the stream, and of equal smallest values it
        // is the first: a zero's sign then depends on the order, which
        // value_range's lanes do not keep.
        lo = std::numeric_limits<double>::infinity();
        for (const double v : values) {
            if (v < lo) lo = v;
        }
    }
    result.params = quantisation_params(lo, hi, tolerance);
    const ValueQuantiser quantiser(result.params);
    result.codes.resize(values.size());
    std::uint32_t* codes = result.codes.data();
    for (std::size_t i = 0; i < values.size(); ++i) codes[i] = quantiser.code(values[i]);
}

QuantisedValues quantise_values(std::span<const double> values, double tolerance) {
    QuantisedValues result;
    quantise_values_into(values, tolerance, result);
    return result;
}

CodeRestorer::CodeRestorer(double base, double span, std::int32_t bits)
    : base_(base), flat_(span <= 0.0 || bits == 0) {
    if (!flat_) scale_ = max_code(bits) / span;
}

void CodeRestorer::restore(std::span<const std::uint32_t> codes, std::span<double> out) const {
    if (flat_) {
        std::fill_n(out.begin(), codes.size(), base_);
        return;
    }
    // Division by the scale, not multiplication by span / maxcode: the two
    // can differ in the last bit, and the decoder must match the compressor.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        out[i] = static_cast<double>(codes[i]) / scale_ + base_;
    }
}

void dequantise_values_into(std::span<const std::uint32_t> codes, double base, double span,
                            std::int32_t bits, std::vector<double>& out) {
    out.resize(codes.size());
    CodeRestorer(base, span, bits).restore(codes, out);
}

std::vector<double> dequantise_values(std::span<const std::uint32_t> codes, double base,
                                      double span, std::int32_t bits) {
    std::vector<double> out;
    dequantise_values_into(codes, base, span, bits, out);
    return out;
}

}  // namespace quillmere
