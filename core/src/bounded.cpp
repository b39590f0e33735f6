#include "quillmere/bounded.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "quillmere/timestamp_difference.hpp"

namespace quillmere {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double EPS = std::numeric_limits<double>::epsilon();

// The grid step as a fraction of the bound. A knot can sit anywhere on the
// grid inside its window of width 2 x bound, so a finer step leaves more
// room to aim each segment's end where the next one reaches furthest, while
// a coarser step makes every code delta cheaper. Measured on the ECG and
// the benchmark's series: see the commit that set it.
#ifndef QUILLMERE_BOUNDED_STEP_RATIO
#define QUILLMERE_BOUNDED_STEP_RATIO 1.5
#endif
constexpr double STEP_RATIO = QUILLMERE_BOUNDED_STEP_RATIO;

// Raised inside the fit when the chosen grid cannot place a knot within the
// bound; the caller retries on the finest grid or reports the bound as
// unreachable.
struct GridTooCoarse {};

// 2^bits - 1 as a double, as the quantiser and the decoder form it.
double max_code(std::int32_t bits) {
    return static_cast<double>((std::uint64_t{1} << static_cast<std::uint32_t>(bits)) - 1u);
}

// Levels as the decoder restores them: code c stands for c / scale + base,
// with scale = maxcode / span, in exactly dequantise_values' arithmetic.
class Grid {
public:
    explicit Grid(QuantParams params)
        : params_(params),
          top_(max_code(params.bits)),
          top_code_((std::uint64_t{1} << static_cast<std::uint32_t>(params.bits)) - 1u),
          scale_(top_ / params.span),
          step_(params.span / top_),
          top_value_(value(static_cast<std::uint32_t>(top_code_))) {
        // Testing a cone by its width alone is only sound while the levels
        // are evenly spaced to far better than a step, that is while the
        // step is far above the rounding of the values it is added to.
        const double magnitude = std::max(std::fabs(params.base), std::fabs(top_value_));
        even_ = std::isnormal(step_) && step_ > 1024.0 * EPS * magnitude;
        slack_ = 16.0 * EPS * magnitude;
    }

    const QuantParams& params() const { return params_; }
    double top_value() const { return top_value_; }

    double value(std::uint32_t code) const {
        return static_cast<double>(code) / scale_ + params_.base;
    }

    // The smallest code whose level is at least x, if one is at most
    // maxcode. The estimate from the scale is corrected by a few steps
    // either way, which is all the rounding of a sound grid can need;
    // on a degenerate grid a miss only costs a knot, never the bound.
    std::optional<std::uint32_t> first_at_or_above(double x) const {
        if (!(x <= top_value_)) return std::nullopt;
        if (x <= params_.base) return 0u;
        const double estimate = std::ceil((x - params_.base) * scale_);
        std::uint64_t c = !(estimate > 0.0)    ? 0u
                          : estimate >= top_ ? top_code_
                                             : static_cast<std::uint64_t>(estimate);
        for (int i = 0; i < 4 && c > 0 && value(static_cast<std::uint32_t>(c - 1)) >= x; ++i) --c;
        for (int i = 0; i < 4 && c < top_code_ && value(static_cast<std::uint32_t>(c)) < x; ++i) {
            ++c;
        }
        if (value(static_cast<std::uint32_t>(c)) < x) return std::nullopt;
        return static_cast<std::uint32_t>(c);
    }

    // The largest code whose level is at most x, if any.
    std::optional<std::uint32_t> last_at_or_below(double x) const {
        if (!(x >= params_.base)) return std::nullopt;
        if (x >= top_value_) return static_cast<std::uint32_t>(top_code_);
        const double estimate = std::floor((x - params_.base) * scale_);
        std::uint64_t c = !(estimate > 0.0)    ? 0u
                          : estimate >= top_ ? top_code_
                                             : static_cast<std::uint64_t>(estimate);
        for (int i = 0; i < 4 && c < top_code_ && value(static_cast<std::uint32_t>(c + 1)) <= x;
             ++i) {
            ++c;
        }
        for (int i = 0; i < 4 && c > 0 && value(static_cast<std::uint32_t>(c)) > x; ++i) --c;
        if (value(static_cast<std::uint32_t>(c)) > x) return std::nullopt;
        return static_cast<std::uint32_t>(c);
    }

    // The code whose level is closest to x.
    std::uint32_t nearest(double x) const {
        const double estimate = std::round((x - params_.base) * scale_);
        std::uint64_t c = !(estimate > 0.0)    ? 0u
                          : estimate >= top_ ? top_code_
                                             : static_cast<std::uint64_t>(estimate);
        double best = std::fabs(x - value(static_cast<std::uint32_t>(c)));
        for (int i = 0; i < 4 && c > 0; ++i) {
            const double e = std::fabs(x - value(static_cast<std::uint32_t>(c - 1)));
            if (!(e < best)) break;
            best = e;
            --c;
        }
        for (int i = 0; i < 4 && c < top_code_; ++i) {
            const double e = std::fabs(x - value(static_cast<std::uint32_t>(c + 1)));
            if (!(e < best)) break;
            best = e;
            ++c;
        }
        return static_cast<std::uint32_t>(c);
    }

    // The level in [lower, upper] closest to x, if there is one.
    std::optional<std::uint32_t> level_in(double lower, double upper, double x) const {
        const auto first = first_at_or_above(lower);
        if (!first) return std::nullopt;
        if (value(*first) >= x) {
            if (value(*first) <= upper) return first;
            return std::nullopt;
        }
        const auto last = last_at_or_below(upper);
        if (!last || *last < *first) return std::nullopt;
        if (value(*last) <= x) return last;
        const std::uint32_t c = std::clamp(nearest(x), *first, *last);
        return c;
    }

    // Whether some level lies in [lower, upper]. On a sound grid the level
    // is estimated with a multiplication and only an estimate within
    // rounding of either end is settled with the decoder's division.
    bool has_level_in(double lower, double upper) const {
        if (even_) {
            if (!(lower >= params_.base) || !(upper <= top_value_)) return exact_level_in(lower, upper);
            if (upper - lower > step_ * (1.0 + 0x1p-20)) return true;
            const double estimate = std::ceil((lower - params_.base) * scale_) * step_ + params_.base;
            if (estimate >= lower + slack_ && estimate <= upper - slack_) return true;
            if (estimate > upper + slack_ + step_ * 0x1p-20) return false;
        }
        return exact_level_in(lower, upper);
    }

private:
    bool exact_level_in(double lower, double upper) const {
        const auto c = first_at_or_above(lower);
        return c && value(*c) <= upper;
    }

    QuantParams params_;
    double top_;
    std::uint64_t top_code_;
    double scale_;
    double step_;
    double top_value_;
    // Levels evenly spaced to far better than a step, and how far an
    // estimate of a level may stray from the decoder's value.
    bool even_ = false;
    double slack_ = 0.0;
};

// The finest grid a stream can carry for values in [lo, hi]: 32-bit codes
// from the lowest value to the highest.
QuantParams finest_grid(double lo, double hi) {
    return {lo, hi - lo, 32};
}

// A grid whose step is STEP_RATIO x the bound, wide enough that every value
// within the bound of an input value has a level, or nothing when that takes
// more than 32 bits or overflows.
std::optional<QuantParams> grid_for_bound(double lo, double hi, double bound) {
    const double step = STEP_RATIO * bound;
    const double base = lo - bound;
    const double levels = ((hi + bound) - base) / step;
    if (!std::isfinite(base) || !(levels < 4294967295.0) || !std::isnormal(step)) {
        return std::nullopt;
    }
    const double width = std::ceil(std::log2(std::ceil(levels) + 1.0));
    const auto bits = std::max<std::int32_t>(1, static_cast<std::int32_t>(width));
    if (bits > 32) return std::nullopt;
    const double span = max_code(bits) * step;
    if (!std::isfinite(span) || !std::isfinite(max_code(bits) / span)) return std::nullopt;
    return QuantParams{base, span, bits};
}

// The decoded curve between knots j and j + 1 at t, in the pipeline's and
// interpolate's exact order of operations.
double line_value(std::int64_t t0, double y0, std::int64_t t1, double y1, std::int64_t t) {
    const double fraction = timestamp_difference(t, t0) / timestamp_difference(t1, t0);
    return (y1 - y0) * fraction + y0;
}

// Fits the series as a swing filter whose knots are levels of the grid:
// each segment starts at the level chosen for its first point and keeps the
// range of slopes for which every point so far stays within the bound; it
// ends at the furthest point whose cone (the values those slopes reach
// there) holds a level, and the next segment starts from the level in that
// cone closest to the point's own value. State is O(1) per segment.
class BoundedFit {
public:
    BoundedFit(std::span<const std::int64_t> timestamps, std::span<const double> values,
               double bound, const Grid& grid)
        : ts_(timestamps), vs_(values), bound_(bound), grid_(grid) {
        // Room for the rounding of the slopes, the cones and the decoder's
        // line; what is left over is verified point by point afterwards.
        const double magnitude =
            std::max(std::fabs(grid.params().base), std::fabs(grid.top_value()));
        fit_bound_ = bound - (64.0 * EPS * (magnitude + bound) +
                              64.0 * std::numeric_limits<double>::denorm_min());
    }

    BoundedSimplification run() {
        const std::size_t n = ts_.size();
        std::size_t k0 = 0;
        std::uint32_t code = nearest_level(0);
        kept_.push_back(0);
        codes_.push_back(code);
        while (k0 + 1 < n) {
            const double y0 = grid_.value(code);
            const std::int64_t t0 = ts_[k0];
            double slope_lo = -INF;
            double slope_hi = INF;
            std::size_t reach = k0;
            double reach_lo = 0.0;
            double reach_hi = 0.0;
            for (std::size_t k = k0 + 1; k < n; ++k) {
                const double dt = timestamp_difference(ts_[k], t0);
                const double hi_v = vs_[k] + fit_bound_;
                const double lo_v = vs_[k] - fit_bound_;
                double upper = y0 + slope_hi * dt;
                if (!(upper <= hi_v)) {
                    slope_hi = (hi_v - y0) / dt;
                    upper = hi_v;
                }
                double lower = y0 + slope_lo * dt;
                if (!(lower >= lo_v)) {
                    slope_lo = (lo_v - y0) / dt;
                    lower = lo_v;
                }
                if (!(slope_lo <= slope_hi) || !(lower <= upper)) break;
                if (grid_.has_level_in(lower, upper)) {
                    reach = k;
                    reach_lo = lower;
                    reach_hi = upper;
                }
            }
            if (reach == k0) {
                // Not even the next point's cone held a level: a knot there
                // on its nearest level, with nothing in between to cover.
                k0 = k0 + 1;
                code = nearest_level(k0);
            } else {
                k0 = reach;
                code = level_in_cone(k0, reach_lo, reach_hi);
            }
            kept_.push_back(k0);
            codes_.push_back(code);
        }
        return verified(std::move(kept_), std::move(codes_));
    }

private:
    // The level nearest the value of point k, which must lie within the
    // bound or this grid cannot serve.
    std::uint32_t nearest_level(std::size_t k) const {
        const std::uint32_t code = grid_.nearest(vs_[k]);
        if (!(std::fabs(vs_[k] - grid_.value(code)) <= bound_)) throw GridTooCoarse{};
        return code;
    }

    // The level in [lower, upper] closest to the value of point k. The cone
    // held a level when it was measured; should rounding have hidden it
    // after all, the nearest level within the bound serves just as well
    // because the segment is verified afterwards.
    std::uint32_t level_in_cone(std::size_t k, double lower, double upper) const {
        const auto code = grid_.level_in(lower, upper, vs_[k]);
        if (code && std::fabs(vs_[k] - grid_.value(*code)) <= bound_) return *code;
        return nearest_level(k);
    }

    // Every segment with a point beyond the bound is replaced by all of its
    // points, each at its nearest level; its end knots keep their levels,
    // so no other segment changes.
    BoundedSimplification verified(std::vector<std::size_t> kept,
                                   std::vector<std::uint32_t> codes) {
        const QuantParams& p = grid_.params();
        std::vector<double> levels = dequantise_values(codes, p.base, p.span, p.bits);
        std::vector<std::size_t> out_kept;
        std::vector<std::uint32_t> out_codes;
        bool repaired = false;
        for (std::size_t j = 0; j < kept.size(); ++j) {
            if (!(std::fabs(vs_[kept[j]] - levels[j]) <= bound_)) throw GridTooCoarse{};
            if (j > 0 && !segment_holds(kept[j - 1], levels[j - 1], kept[j], levels[j])) {
                repaired = true;
                for (std::size_t i = kept[j - 1] + 1; i < kept[j]; ++i) {
                    const std::uint32_t code = grid_.nearest(vs_[i]);
                    if (!(std::fabs(vs_[i] - grid_.value(code)) <= bound_)) throw GridTooCoarse{};
                    out_kept.push_back(i);
                    out_codes.push_back(code);
                }
            }
            out_kept.push_back(kept[j]);
            out_codes.push_back(codes[j]);
        }
        BoundedSimplification result;
        result.quantised.params = p;
        if (!repaired) {
            result.kept = std::move(kept);
            result.quantised.codes = std::move(codes);
        } else {
            result.kept = std::move(out_kept);
            result.quantised.codes = std::move(out_codes);
        }
        return result;
    }

    bool segment_holds(std::size_t a, double ya, std::size_t b, double yb) const {
        for (std::size_t i = a + 1; i < b; ++i) {
            const double curve = line_value(ts_[a], ya, ts_[b], yb, ts_[i]);
            if (!(std::fabs(vs_[i] - curve) <= bound_)) return false;
        }
        return true;
    }

    std::span<const std::int64_t> ts_;
    std::span<const double> vs_;
    double bound_;
    double fit_bound_;
    const Grid& grid_;
    std::vector<std::size_t> kept_;
    std::vector<std::uint32_t> codes_;
};

std::string format_bound(double x) {
    std::ostringstream out;
    out.precision(17);
    out << x;
    return out.str();
}

}  // namespace

double smallest_reachable_bound(std::span<const double> values) {
    if (values.empty()) return 0.0;
    const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
    const double lo = *lo_it;
    const double hi = *hi_it;
    if (!(hi - lo > 0.0)) return 0.0;
    const Grid grid(finest_grid(lo, hi));
    double worst = 0.0;
    for (const double v : values) worst = std::max(worst, std::fabs(v - grid.value(grid.nearest(v))));
    return worst;
}

BoundedSimplification simplify_bounded(std::span<const std::int64_t> timestamps,
                                       std::span<const double> values, double bound) {
    if (!(bound > 0.0) || !std::isfinite(bound)) {
        throw std::invalid_argument("quillmere: bound must be a finite number greater than 0, got " +
                                    format_bound(bound));
    }
    const std::size_t n = values.size();
    const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
    const double lo = *lo_it;
    const double hi = *hi_it;

    BoundedSimplification result;
    if (!(hi - lo > 0.0)) {
        // One level is exact: the ends on the one value.
        result.kept = n > 1 ? std::vector<std::size_t>{0, n - 1} : std::vector<std::size_t>{0};
        result.quantised.params = {lo, 0.0, 1};
        result.quantised.codes.assign(result.kept.size(), 0u);
        return result;
    }

    // A bound wider than the range is no looser than the range itself, and
    // keeping it that small keeps the grid's extent finite.
    const double working_bound = std::min(bound, hi - lo);
    if (const auto params = grid_for_bound(lo, hi, working_bound)) {
        const Grid grid(*params);
        try {
            return BoundedFit(timestamps, values, working_bound, grid).run();
        } catch (const GridTooCoarse&) {
        }
    }
    const Grid finest(finest_grid(lo, hi));
    try {
        return BoundedFit(timestamps, values, working_bound, finest).run();
    } catch (const GridTooCoarse&) {
    }
    throw std::invalid_argument("quillmere: bound " + format_bound(bound) +
                                " is finer than 32-bit codes can hold for this series; the "
                                "smallest reachable bound is " +
                                format_bound(smallest_reachable_bound(values)));
}

}  // namespace quillmere
