// Kept values as unsigned codes on 2^bits evenly spaced levels between the
// smallest and the largest kept value.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace quillmere {

struct QuantParams {
    double base = 0.0;      // smallest kept value; code 0 stands for it
    double span = 0.0;      // largest minus smallest kept value; 0 when all are equal
    std::int32_t bits = 1;  // 1 ... 32 as written
};

struct QuantisedValues {
    QuantParams params;
    std::vector<std::uint32_t> codes;
};

// Width for a value span and a tolerance: the fewest bits whose level
// spacing is at most the tolerance, clamped to 1 ... 32. A tolerance that
// asks for no loss or makes no sense (zero, negative, NaN), or a ratio that
// overflows, gets the most precise width, 32.
std::int32_t quantisation_width(double span, double tolerance);

// Requires a non-empty sequence of finite values.
QuantisedValues quantise_values(std::span<const double> values, double tolerance);

// The parameters quantise_values chooses for values whose smallest is `lo`
// and largest `hi`: `lo` must be the first of equal smallest values in
// their order, since a zero base keeps its sign in the stream.
QuantParams quantisation_params(double lo, double hi, double tolerance);

// The range of values met one at a time, in their order, as
// quantisation_params needs it: the smallest is taken strictly, so that of
// equal smallest values the first is the base, as quantise_values takes it.
class InOrderValueRange {
public:
    void add(double v) {
        if (v < lo_) lo_ = v;
        if (v > hi_) hi_ = v;
    }
    // Requires at least one value added.
    QuantParams params(double tolerance) const { return quantisation_params(lo_, hi_, tolerance); }

private:
    double lo_ = std::numeric_limits<double>::infinity();
    double hi_ = -std::numeric_limits<double>::infinity();
};

// The code quantise_values gives each value once its parameters are
// chosen: for a caller that codes a set of values a stretch at a time,
// having found their range first. quantise_values codes with it too.
class ValueQuantiser {
public:
    explicit ValueQuantiser(const QuantParams& params);

    std::uint32_t code(double v) const {
        if (flat_) return 0;
        const double scaled = (v - base_) * scale_;
        if (scaled >= 0.0 && scaled < top_) {
            // std::round (half away from zero) without its library call,
            // which costs more than the rest of the loop: below 2^32 the
            // truncation is the floor, the fraction is exact, and the code
            // stays within top because top is a whole number.
            const auto whole = static_cast<std::int64_t>(scaled);
            const double fraction = scaled - static_cast<double>(whole);
            return static_cast<std::uint32_t>(whole + (fraction >= 0.5 ? 1 : 0));
        }
        return code_outside(scaled);
    }

private:
    std::uint32_t code_outside(double scaled) const;

    double base_;
    double top_ = 1.0;
    double scale_ = 1.0;
    bool flat_;
};

// Restores codes a run at a time, exactly as dequantise_values does (which
// uses it): for a reader that restores values as it decodes their codes,
// with no array of all the codes in between. Every value goes through this
// one compiled loop, so that even the NaN a damaged header makes comes out
// alike both ways.
class CodeRestorer {
public:
    CodeRestorer(double base, double span, std::int32_t bits);
    // out[i] = the value of codes[i]; `out` holds at least as many.
    void restore(std::span<const std::uint32_t> codes, std::span<double> out) const;

private:
    double base_;
    double scale_ = 1.0;
    bool flat_;
};

// Restores one value per code. `bits` may come from a damaged header, so any
// value is accepted; the level count is formed with the shift taken modulo 64.
std::vector<double> dequantise_values(std::span<const std::uint32_t> codes, double base,
                                      double span, std::int32_t bits);

// The same two steps into storage the caller keeps: a search codes a large
// set of points at every trial, and fresh buffers of that size come from
// the kernel zeroed page by page each time, which costs more than the
// coding itself.
void quantise_values_into(std::span<const double> values, double tolerance,
                          QuantisedValues& result);
void dequantise_values_into(std::span<const std::uint32_t> codes, double base, double span,
                            std::int32_t bits, std::vector<double>& out);

}  // namespace quillmere
