#include "quillmere/clock_fit.hpp"

#include <stdexcept>

#include "quillmere/stream_format.hpp"

namespace quillmere {

namespace {

constexpr std::uint64_t TWO_TO_63 = std::uint64_t{1} << 63;

void require_usable(std::uint64_t step_num, std::uint64_t step_den) {
    if (!is_usable_clock(step_num, step_den)) {
        throw std::invalid_argument("quillmere: clock step out of range");
    }
}

// x rounded to the nearest integer, halves to even, for x >= 0: below 2^52,
// adding 2^52 leaves no bits for a fraction, so the addition rounds as the
// default rounding mode does (std::nearbyint, but without a library call
// per element); from 2^52 on every double is an integer.
double nearest_integer(double x) {
    constexpr double TWO_TO_52 = 0x1p52;
    return x < TWO_TO_52 ? (x + TWO_TO_52) - TWO_TO_52 : x;
}

// The high 64 bits of a * b: one multiplication where the compiler has
// 128-bit integers, else from 32-bit halves.
std::uint64_t high_product(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ using u128 = unsigned __int128;
    return static_cast<std::uint64_t>((static_cast<u128>(a) * b) >> 64);
#else
    const std::uint64_t a_low = a & 0xFFFFFFFFu, a_high = a >> 32;
    const std::uint64_t b_low = b & 0xFFFFFFFFu, b_high = b >> 32;
    const std::uint64_t low_low = a_low * b_low;
    const std::uint64_t middle = a_high * b_low + (low_low >> 32);
    const std::uint64_t middle_low = (middle & 0xFFFFFFFFu) + a_low * b_high;
    return a_high * b_high + (middle >> 32) + (middle_low >> 32);
#endif
}

// Ticks of one clock, a few multiplications each: a hardware division takes
// tens of cycles, and a tick needs two. With m = floor(2^64 / Q), the high
// half of n * m is floor(n / Q) or one less, as n * m / 2^64 lies within
// (n / Q - 1, n / Q]; one comparison settles which.
class ClockTicks {
public:
    ClockTicks(std::uint64_t step_num, std::uint64_t step_den)
        : num_(step_num),
          den_(step_den),
          reciprocal_(step_den > 1 ? ~std::uint64_t{0} / step_den : 0) {}

    std::uint64_t operator()(std::uint64_t index) const {
        if (den_ == 1) return index * num_;  // modulo 2^64
        std::uint64_t whole = 0;
        const std::uint64_t rest = divide(index, whole);
        std::uint64_t part = 0;
        divide(rest * num_ + den_ / 2, part);
        return whole * num_ + part;
    }

private:
    // floor(n / Q) into quotient, and n mod Q returned.
    std::uint64_t divide(std::uint64_t n, std::uint64_t& quotient) const {
        quotient = high_product(n, reciprocal_);
        std::uint64_t remainder = n - quotient * den_;
        if (remainder >= den_) {
            ++quotient;
            remainder -= den_;
        }
        return remainder;
    }

    std::uint64_t num_;
    std::uint64_t den_;
    std::uint64_t reciprocal_;
};

}  // namespace

bool is_usable_clock(std::uint64_t step_num, std::uint64_t step_den) {
    if (step_num == 0 || step_den == 0) return false;
    const std::uint64_t half = step_den / 2;
    // (Q - 1) * P + half < 2^63, without overflowing on the way.
    if (step_den - 1 > (TWO_TO_63 - 1 - half) / step_num) return false;
    return (step_den - 1) * step_num + half < TWO_TO_63;
}

std::uint64_t clock_tick(std::uint64_t index, std::uint64_t step_num, std::uint64_t step_den) {
    require_usable(step_num, step_den);
    return ClockTicks(step_num, step_den)(index);
}

ClockFit fit_clock(std::span<const std::uint64_t> deltas, std::uint64_t step_num,
                   std::uint64_t step_den) {
    require_usable(step_num, step_den);
    const ClockTicks tick(step_num, step_den);
    ClockFit fit;
    fit.index_gaps.reserve(deltas.size());
    fit.residuals.reserve(deltas.size());
    const double ticks_per_ns = static_cast<double>(step_den) / static_cast<double>(step_num);
    std::uint64_t elapsed = 0;
    std::uint64_t previous_index = 0;
    std::uint64_t previous_residual = 0;
    for (const std::uint64_t delta : deltas) {
        elapsed += delta;  // modulo 2^64
        const double nearest = nearest_integer(static_cast<double>(elapsed) * ticks_per_ns);
        // A guess beyond the last index stops there rather than leaving the
        // integers.
        const std::uint64_t index =
            nearest < 0x1p64 ? static_cast<std::uint64_t>(nearest) : ~std::uint64_t{0};
        const std::uint64_t residual = elapsed - tick(index);
        fit.index_gaps.push_back(index - previous_index);
        fit.residuals.push_back(zigzag(static_cast<std::int64_t>(residual)));
        if (residual != previous_residual) ++fit.residual_changes;
        previous_index = index;
        previous_residual = residual;
    }
    return fit;
}

std::vector<std::uint64_t> clock_deltas(std::span<const std::uint64_t> index_gaps,
                                        std::span<const std::uint64_t> residuals,
                                        std::uint64_t step_num, std::uint64_t step_den) {
    require_usable(step_num, step_den);
    if (index_gaps.size() != residuals.size()) {
        throw std::invalid_argument("quillmere: index gaps and residuals differ in count");
    }
    const ClockTicks tick(step_num, step_den);
    std::vector<std::uint64_t> deltas;
    deltas.reserve(index_gaps.size());
    std::uint64_t index = 0;
    std::uint64_t previous_elapsed = 0;
    for (std::size_t i = 0; i < index_gaps.size(); ++i) {
        index += index_gaps[i];  // modulo 2^64, as every step here
        const std::uint64_t elapsed =
            tick(index) + static_cast<std::uint64_t>(zigzag_decode(residuals[i]));
        deltas.push_back(elapsed - previous_elapsed);
        previous_elapsed = elapsed;
    }
    return deltas;
}

}  // namespace quillmere
