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
#define QUILLMERE_BOUNDED_STEP_RATIO 0.5
#endif
constexpr double STEP_RATIO = QUILLMERE_BOUNDED_STEP_RATIO;

// Grid values a segment may start from. The window of one point holds about
// 2 / STEP_RATIO + 1 of them; the cap only matters for grids much finer
// than the bound, where a few values spread over the window do as well.
#ifndef QUILLMERE_BOUNDED_MAX_STARTS
#define QUILLMERE_BOUNDED_MAX_STARTS 8
#endif
constexpr std::size_t MAX_STARTS = QUILLMERE_BOUNDED_MAX_STARTS;

#ifndef QUILLMERE_BOUNDED_WINDOW
#define QUILLMERE_BOUNDED_WINDOW 4
#endif
constexpr std::size_t WINDOW = QUILLMERE_BOUNDED_WINDOW;

constexpr std::size_t NO_POINT = std::numeric_limits<std::size_t>::max();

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

// A knot the search can place: a point, its level, and the knot of the
// previous layer whose segment reaches it (an index into that layer).
struct Knot {
    std::size_t point;
    std::uint32_t code;
    std::uint32_t from;
};

// A segment being extended from one knot: the slopes for which every point
// so far stays within the bound.
struct Swing {
    std::size_t start;
    double y0;
    double slope_lo;
    double slope_hi;
    bool alive;
};

// The cone of one swing at one point, where it held a level.
struct Cone {
    std::uint32_t swing;
    double lower;
    double upper;
};

// Searches knots layer by layer: layer m holds knots that m segments reach.
// Every knot of a layer starts a swing at once; the next layer is every
// level in the cones of the last WINDOW + 1 points that any swing reached.
// Keeping a few points behind the furthest reach matters because the
// furthest cone is usually a sliver at the edge of the tube, a poor place
// to start from.
class BoundedFit {
public:
    BoundedFit(std::span<const std::int64_t> timestamps, std::span<const double> values,
               double bound, const Grid& grid)
        : ts_(timestamps), vs_(values), bound_(bound), grid_(grid), recent_(WINDOW + 1) {
        // Room for the rounding of the slopes, the cones and the decoder's
        // line; what is left over is verified point by point afterwards.
        const double magnitude =
            std::max(std::fabs(grid.params().base), std::fabs(grid.top_value()));
        fit_bound_ = bound - (64.0 * EPS * (magnitude + bound) +
                              64.0 * std::numeric_limits<double>::denorm_min());
    }

    BoundedSimplification run() {
        const std::size_t n = ts_.size();
        layer_first_.push_back(0);
        add_levels(0, vs_[0] - bound_, vs_[0] + bound_, 0, grid_.nearest(vs_[0]));
        if (knots_.empty()) force_knot(0, 0);
        while (knots_.back().point + 1 < n) next_layer();
        return finish();
    }

private:
    // Adds to the open layer the levels in [lower, upper] within the bound
    // of point k that lie closest to `centre`, at most MAX_STARTS of them,
    // reached from knot `from` of the layer before. Levels near the value
    // itself leave the next segment the most room either way.
    void add_levels(std::size_t k, double lower, double upper, std::uint32_t from,
                    std::uint32_t centre) {
        lower = std::max(lower, vs_[k] - bound_);
        upper = std::min(upper, vs_[k] + bound_);
        const auto first = grid_.first_at_or_above(lower);
        const auto last = grid_.last_at_or_below(upper);
        if (!first || !last || *first > *last) return;
        const std::int64_t lo = *first;
        const std::int64_t hi = *last;
        const std::int64_t c = std::clamp<std::int64_t>(centre, lo, hi);
        std::size_t added = 0;
        for (std::int64_t d = 0; added < MAX_STARTS && (c - d >= lo || c + d <= hi); ++d) {
            if (c + d <= hi) {
                add_knot(k, static_cast<std::uint32_t>(c + d), from);
                ++added;
            }
            if (d > 0 && c - d >= lo && added < MAX_STARTS) {
                add_knot(k, static_cast<std::uint32_t>(c - d), from);
                ++added;
            }
        }
    }

    // Keeps the MAX_STARTS knots of the open point closest to `centre`.
    void trim_point(std::uint32_t centre) {
        if (knots_.size() - point_first_ <= MAX_STARTS) return;
        const auto distance = [centre](const Knot& k) {
            return k.code > centre ? k.code - centre : centre - k.code;
        };
        std::stable_sort(knots_.begin() + static_cast<std::ptrdiff_t>(point_first_), knots_.end(),
                         [&](const Knot& a, const Knot& b) { return distance(a) < distance(b); });
        knots_.resize(point_first_ + MAX_STARTS);
    }

    void add_knot(std::size_t k, std::uint32_t code, std::uint32_t from) {
        if (!(std::fabs(vs_[k] - grid_.value(code)) <= bound_)) return;
        for (std::size_t i = point_first_; i < knots_.size(); ++i) {
            if (knots_[i].code == code) return;
        }
        knots_.push_back({k, code, from});
    }

    // A knot at k on the level nearest its value, reached from `from`: used
    // where no cone held a level, so its segment has no point in between
    // and any earlier knot reaches it.
    void force_knot(std::size_t k, std::uint32_t from) {
        const std::uint32_t code = grid_.nearest(vs_[k]);
        if (!(std::fabs(vs_[k] - grid_.value(code)) <= bound_)) throw GridTooCoarse{};
        knots_.push_back({k, code, from});
    }

    void next_layer() {
        const std::size_t n = ts_.size();
        const std::size_t first = layer_first_.back();
        const std::size_t count = knots_.size() - first;
        swings_.clear();
        for (std::size_t i = first; i < knots_.size(); ++i) {
            swings_.push_back({knots_[i].point, grid_.value(knots_[i].code), -INF, INF, true});
        }
        recent_point_.assign(recent_.size(), NO_POINT);
        std::size_t alive = count;
        std::size_t reach = 0;
        bool reached = false;
        for (std::size_t k = swings_.front().start + 1; k < n && alive > 0; ++k) {
            const double hi_v = vs_[k] + fit_bound_;
            const double lo_v = vs_[k] - fit_bound_;
            for (std::size_t w = 0; w < count; ++w) {
                Swing& s = swings_[w];
                if (!s.alive || s.start >= k) continue;
                const double dt = timestamp_difference(ts_[k], ts_[s.start]);
                double upper = s.y0 + s.slope_hi * dt;
                if (!(upper <= hi_v)) {
                    s.slope_hi = (hi_v - s.y0) / dt;
                    upper = hi_v;
                }
                double lower = s.y0 + s.slope_lo * dt;
                if (!(lower >= lo_v)) {
                    s.slope_lo = (lo_v - s.y0) / dt;
                    lower = lo_v;
                }
                if (!(s.slope_lo <= s.slope_hi) || !(lower <= upper)) {
                    s.alive = false;
                    --alive;
                    continue;
                }
                if (grid_.has_level_in(lower, upper)) {
                    // Points are visited in order, so k is the new reach and
                    // the slot it takes over holds a point WINDOW + 1 behind.
                    const std::size_t slot = k % recent_.size();
                    if (recent_point_[slot] != k) {
                        recent_[slot].clear();
                        recent_point_[slot] = k;
                    }
                    recent_[slot].push_back({static_cast<std::uint32_t>(w), lower, upper});
                    reach = k;
                    reached = true;
                }
            }
        }

        layer_first_.push_back(knots_.size());
        if (!reached) {
            // Not even the point after a knot had a level in its cone: a
            // knot there from the furthest knot of the layer.
            force_knot(knots_[knots_.size() - 1].point + 1,
                       static_cast<std::uint32_t>(count - 1));
            return;
        }
        const std::size_t oldest = reach >= WINDOW ? reach - WINDOW : 0;
        for (std::size_t p = oldest; p <= reach; ++p) {
            const std::size_t slot = p % recent_.size();
            if (recent_point_[slot] != p) continue;
            point_first_ = knots_.size();
            const std::uint32_t centre = grid_.nearest(vs_[p]);
            for (const Cone& c : recent_[slot]) add_levels(p, c.lower, c.upper, c.swing, centre);
            trim_point(centre);
        }
        point_first_ = knots_.size();
        if (knots_.size() == layer_first_.back()) {
            // The levels seen in the cones lay outside the bound after all
            // (rounding at a window's edge).
            force_knot(knots_[layer_first_.back() - 1].point + 1,
                       static_cast<std::uint32_t>(count - 1));
        }
    }

    // Follows the chosen knots back from the last point, then checks every
    // point against the decoded curve and repairs what rounding broke.
    BoundedSimplification finish() {
        std::size_t layers = layer_first_.size();
        std::vector<std::size_t> kept(layers);
        std::vector<std::uint32_t> codes(layers);
        std::size_t chosen = knots_.size() - 1;
        for (std::size_t j = layers; j-- > 0;) {
            kept[j] = knots_[chosen].point;
            codes[j] = knots_[chosen].code;
            if (j > 0) chosen = layer_first_[j - 1] + knots_[chosen].from;
        }
        knots_ = {};
        layer_first_ = {};
        return verified(std::move(kept), std::move(codes));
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
    // Every knot found so far, layer after layer, and where each layer
    // starts; the knots of one point of the open layer start at point_first_.
    std::vector<Knot> knots_;
    std::vector<std::size_t> layer_first_;
    std::size_t point_first_ = 0;
    std::vector<Swing> swings_;
    // The cones at the last WINDOW + 1 points reached, by point modulo
    // WINDOW + 1, and the point each slot holds.
    std::vector<std::vector<Cone>> recent_;
    std::vector<std::size_t> recent_point_;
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
