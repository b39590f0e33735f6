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

// Ticks of indices that mostly step forward a little, as a fitted series'
// do: index I is carried as floor(I / Q) and I mod Q from one call to the
// next, so a tick takes a table lookup for the step and one for the part
// that I mod Q alone decides, where ClockTicks takes two divisions by
// multiplication. Same ticks as ClockTicks for every index; a step back or
// a long one is divided afresh.
class TickCursor {
public:
    // The tables: a part for each remainder (at most 32 KB) and the whole
    // and remainder of each step (16 KB).
    static constexpr std::uint64_t LARGEST_DEN = 4096;
    static constexpr std::uint64_t LARGEST_STEP = 4096;
    // Fewer ticks than this are not worth the tables.
    static constexpr std::size_t FEWEST_TICKS = 1024;

    static bool serves(std::uint64_t step_den, std::size_t ticks) {
        return step_den > 1 && step_den <= LARGEST_DEN && ticks >= FEWEST_TICKS;
    }

    // The tables are counted up rather than divided out, a division taking
    // tens of cycles.
    TickCursor(std::uint64_t step_num, std::uint64_t step_den)
        : num_(step_num), den_(step_den), parts_(step_den), steps_(LARGEST_STEP) {
        // floor((r * P + floor(Q / 2)) / Q), below 2^63 for a usable clock,
        // with its numerator carried as a quotient and a remainder.
        const std::uint64_t step_whole = step_num / step_den;
        const std::uint64_t step_rest = step_num % step_den;
        std::uint64_t whole = 0;
        std::uint64_t rest = step_den / 2;
        for (std::uint64_t r = 0; r < step_den; ++r) {
            parts_[r] = whole;
            whole += step_whole;
            rest += step_rest;
            if (rest >= step_den) {
                rest -= step_den;
                ++whole;
            }
        }
        std::uint16_t step_wholes = 0;
        std::uint16_t step_rests = 0;
        for (Step& step : steps_) {
            step = {step_wholes, step_rests};
            if (++step_rests == step_den) {
                step_rests = 0;
                ++step_wholes;
            }
        }
    }

    std::uint64_t operator()(std::uint64_t index) {
        const std::uint64_t step = index - index_;
        if (index >= index_ && step < LARGEST_STEP) {
            // Without a branch: whether the rests carry follows the
            // gaps, which a branch would keep mispredicting.
            const std::uint64_t rest = rest_ + steps_[step].rest;
            const std::uint64_t carry = rest >= den_ ? 1u : 0u;
            rest_ = rest - carry * den_;
            whole_ += steps_[step].whole + carry;
        } else {
            whole_ = index / den_;
            rest_ = index % den_;
        }
        index_ = index;
        return whole_ * num_ + parts_[rest_];  // modulo 2^64
    }

private:
    struct Step {
        std::uint16_t whole;
        std::uint16_t rest;
    };

    std::uint64_t num_;
    std::uint64_t den_;
    std::vector<std::uint64_t> parts_;
    std::vector<Step> steps_;
    std::uint64_t index_ = 0;
    std::uint64_t whole_ = 0;
    std::uint64_t rest_ = 0;
};

// The nearest tick index to `elapsed` ns on a clock of `ticks_per_ns`
// ticks a nanosecond. The conversions go through signed integers where the
// values allow, which the machine converts in one instruction.
std::uint64_t nearest_index(std::uint64_t elapsed, double ticks_per_ns) {
    constexpr std::uint64_t TWO_TO_63 = std::uint64_t{1} << 63;
    const double time = elapsed < TWO_TO_63
                            ? static_cast<double>(static_cast<std::int64_t>(elapsed))
                            : static_cast<double>(elapsed);
    const double nearest = nearest_integer(time * ticks_per_ns);
    // A guess beyond the last index stops there rather than leaving the
    // integers.
    if (nearest < 0x1p63) return static_cast<std::uint64_t>(static_cast<std::int64_t>(nearest));
    return nearest < 0x1p64 ? static_cast<std::uint64_t>(nearest) : ~std::uint64_t{0};
}

// fit_clock's pass with any way of finding ticks.
template <class Ticks>
ClockFit fit_with(std::span<const std::uint64_t> deltas, std::uint64_t step_num,
                  std::uint64_t step_den, Ticks& tick) {
    ClockFit fit;
    const std::size_t n = deltas.size();
    fit.index_gaps.resize(n);
    fit.residuals.resize(n);
    std::uint64_t* gaps = fit.index_gaps.data();
    std::uint64_t* residuals = fit.residuals.data();
    const double ticks_per_ns = static_cast<double>(step_den) / static_cast<double>(step_num);
    std::uint64_t elapsed = 0;
    std::uint64_t previous_index = 0;
    std::uint64_t previous_residual = 0;
    std::size_t changes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        elapsed += deltas[i];  // modulo 2^64
        const std::uint64_t index = nearest_index(elapsed, ticks_per_ns);
        const std::uint64_t residual = elapsed - tick(index);
        gaps[i] = index - previous_index;
        residuals[i] = zigzag(static_cast<std::int64_t>(residual));
        changes += residual != previous_residual;
        previous_index = index;
        previous_residual = residual;
    }
    fit.residual_changes = changes;
    return fit;
}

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
    if (TickCursor::serves(step_den, deltas.size())) {
        TickCursor cursor(step_num, step_den);
        return fit_with(deltas, step_num, step_den, cursor);
    }
    const ClockTicks ticks(step_num, step_den);
    return fit_with(deltas, step_num, step_den, ticks);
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
