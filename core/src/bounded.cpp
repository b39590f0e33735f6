#include "quillmere/bounded.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_X86 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quillmere/curve.hpp"
#include "quillmere/parallel_work.hpp"
#include "quillmere/timestamp_difference.hpp"
#include "quillmere/validation.hpp"

namespace quillmere {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double EPS = std::numeric_limits<double>::epsilon();

// How a fit trades knots against code deltas. The grid step, as a fraction
// of the bound: a knot may sit on any level within the bound of its value,
// so a finer step leaves each segment more room to end on a good level,
// while a coarser one makes every code delta cheaper. And how near its
// value, as a fraction of the bound, a segment prefers to end (1: anywhere).
struct FitStyle {
    double step_ratio;
    double centre;
};

// Measured on an ECG, random walks, noisy sines and noisy steps at bounds of
// 0.2 %, 1 % and 5 % of the range, by the entropy of the code deltas and
// index gaps: where segments are long, a step of 0.75 bound with ends within
// a quarter bound of the value; where noise keeps most points anyway, a
// step just under twice the bound (every value still has a level within the
// bound, and each delta costs about a bit less), ending anywhere: preferring
// near ends there saved under 2 % of the points for half again the time.
constexpr FitStyle LONG_SEGMENTS{0.75, 0.25};
constexpr FitStyle SHORT_SEGMENTS{1.9, 1.0};

// The style is chosen by fitting a prefix of this many points with the
// first style: keeping more than DENSE_SHARE of them calls for the second.
constexpr std::size_t PROBE_POINTS = 8192;
constexpr double DENSE_SHARE = 0.2;

// A scan gives up after this many points in a row whose cones held no level:
// points after the chosen end are scanned again by the next segment, and
// this keeps that repeated work, and so the whole fit, linear in n whatever
// the series.
constexpr std::size_t MAX_LEVELLESS = 1024;

// Series longer than this are fitted in blocks of at most this many points,
// in parallel. A block costs a knot or two where it meets the next one; at
// this length that is a few bytes in hundreds of kilobytes, and the series
// most streams hold (up to 10^5 points) stay one block.
constexpr std::size_t BLOCK_POINTS = std::size_t{1} << 17;

// Points whose cones are kept before they are searched for levels.
constexpr std::size_t CHUNK = 32;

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
    // `points`: how many values the grid serves, which decides whether its
    // levels are worth keeping.
    Grid(QuantParams params, std::size_t points)
        : params_(params),
          top_(max_code(params.bits)),
          top_code_((std::uint64_t{1} << static_cast<std::uint32_t>(params.bits)) - 1u),
          scale_(top_ / params.span),
          step_(params.span / top_),
          top_value_(value(static_cast<std::uint32_t>(top_code_))) {
        // Each knot's level is the start of the next segment's scan, so its
        // division lies on the fit's critical path: a grid of up to 12 bits
        // (every bound above about 1/3000 of the range) keeps its levels,
        // where the series is long enough to pay for them, at least
        // POINTS_PER_LEVEL points a level (a level costs a division either
        // way, and most points are never knots).
        if (top_code_ < LEVELS_KEPT && top_code_ < points / POINTS_PER_LEVEL) {
            levels_.resize(top_code_ + 1);
            for (std::uint64_t c = 0; c <= top_code_; ++c) {
                levels_[c] = static_cast<double>(c) / scale_ + params_.base;
            }
        }
        // Testing a cone by its width alone is only sound while the levels
        // are evenly spaced to far better than a step, that is while the
        // step is far above the rounding of the values it is added to.
        const double magnitude = std::max(std::fabs(params.base), std::fabs(top_value_));
        even_ = std::isnormal(step_) && step_ > 1024.0 * EPS * magnitude;
        slack_ = 16.0 * EPS * magnitude;
        index_slack_ = even_ ? slack_ / step_ + 0x1p-30 : 0.0;
    }

    const QuantParams& params() const { return params_; }
    double top_value() const { return top_value_; }

    double value(std::uint32_t code) const {
        if (code < levels_.size()) return levels_[code];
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
        std::uint64_t c = !(estimate > 0.0)  ? 0u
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
        std::uint64_t c = !(estimate > 0.0)  ? 0u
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
        const double index = (x - params_.base) * scale_;
        if (even_ && index >= 0.0 && index <= top_) {
            // Within half a step (and rounding) it can only be this one.
            const auto c = static_cast<std::uint32_t>(index + 0.5);
            if (std::fabs(x - value(c)) <= 0.5 * step_ - slack_) return c;
        }
        const double estimate = std::round(index);
        std::uint64_t c = !(estimate > 0.0)  ? 0u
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

    // The code of the level in [lower, upper] closest to x, or NO_CODE when
    // there is none. A plain integer rather than an optional: the optional
    // made here was taken apart through memory, a stalled load on every
    // knot.
    static constexpr std::int64_t NO_CODE = -1;
    std::int64_t level_in(double lower, double upper, double x) const {
        if (even_) {
            // Estimated on level indices, where truncation is the floor;
            // one division confirms it.
            const double a = (lower - params_.base) * scale_;
            const double b = (upper - params_.base) * scale_;
            const double near = (x - params_.base) * scale_ + 0.5;
            if (a >= 0.0 && b < top_ && near >= 0.0) {
                const auto first = static_cast<std::uint32_t>(a) + 1u;
                const auto last = static_cast<std::uint32_t>(b);
                if (first <= last) {
                    const auto c =
                        std::clamp(static_cast<std::uint32_t>(std::min(near, top_)), first, last);
                    const double level = value(c);
                    if (level >= lower && level <= upper) return c;
                }
            }
        }
        return exact_level_near(lower, upper, x);
    }

    // Whether some level lies in [lower, upper]. On a sound grid this is
    // decided on level indices formed with multiplications; only an index
    // within rounding of an integer is settled with the decoder's division.
    bool has_level_in(double lower, double upper) const {
        if (even_) {
            const double a = (lower - params_.base) * scale_;
            const double b = (upper - params_.base) * scale_;
            if (a >= 0.0 && b < top_) {
                // Truncation is the floor here, and much cheaper than it.
                const double below_b = static_cast<double>(static_cast<std::int64_t>(b));
                if (below_b - a >= index_slack_ && b - below_b >= index_slack_) return true;
                if (below_b - a <= -index_slack_ && below_b + 1.0 - b >= index_slack_) return false;
            }
        }
        return exact_level_in(lower, upper);
    }

    // has_level_in's fast test on level indices, for a vector version of
    // it; nothing where the grid is not sound enough for that test.
    struct IndexTest {
        double base;
        double scale;
        double top;
        double slack;
    };
    std::optional<IndexTest> index_test() const {
        if (!even_) return std::nullopt;
        return IndexTest{params_.base, scale_, top_, index_slack_};
    }

    // level_in with the decoder's division throughout.
    [[gnu::noinline]] std::int64_t exact_level_near(double lower, double upper, double x) const {
        const auto first = first_at_or_above(lower);
        if (!first) return NO_CODE;
        if (value(*first) >= x) {
            if (value(*first) <= upper) return *first;
            return NO_CODE;
        }
        const auto last = last_at_or_below(upper);
        if (!last || *last < *first) return NO_CODE;
        if (value(*last) <= x) return *last;
        return std::clamp(nearest(x), *first, *last);
    }

    // Whether some level lies in [lower, upper], with the decoder's division.
    [[gnu::noinline]] bool exact_level_in(double lower, double upper) const {
        const auto c = first_at_or_above(lower);
        return c && value(*c) <= upper;
    }

private:
    static constexpr std::uint64_t LEVELS_KEPT = 4096;
    static constexpr std::size_t POINTS_PER_LEVEL = 8;

    QuantParams params_;
    // The decoder's level of every code, on a small grid; empty otherwise.
    std::vector<double> levels_;
    double top_;
    std::uint64_t top_code_;
    double scale_;
    double step_;
    double top_value_;
    // Levels evenly spaced to far better than a step, and how far an
    // estimate of a level may stray from the decoder's value.
    bool even_ = false;
    double slack_ = 0.0;
    double index_slack_ = 0.0;
};

// A grid whose step is step_ratio x the bound, wide enough that every value
// within the bound of an input value has a level, or nothing when that takes
// more than 32 bits or overflows.
std::optional<QuantParams> grid_for_bound(double lo, double hi, double bound, double step_ratio) {
    const double step = step_ratio * bound;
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

#if defined(QUILLMERE_X86)

// The four time differences of the timestamps at `ts` from `t0`, each below
// 2^52, exactly as doubles: AVX2 has no 64-bit integer conversion, so each
// difference is or-ed into the mantissa of 2^52, which is then taken away.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) __m256d
time_differences(const std::int64_t* ts, std::int64_t t0) {
    constexpr std::uint64_t two_52_bits = 0x4330000000000000u;
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ts));
    const __m256i difference = _mm256_sub_epi64(t, _mm256_set1_epi64x(t0));
    return _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(
            difference, _mm256_set1_epi64x(static_cast<std::int64_t>(two_52_bits)))),
        _mm256_set1_pd(std::bit_cast<double>(two_52_bits)));
}

// The swing's narrowing for points k, k + 1, ... four at a time while all
// four lie below `last`, on CPUs with AVX2; see BoundedFit::narrow_pairs,
// whose operations each lane repeats exactly. The running minimum of the
// upper slopes within the four is built in two steps of shifted minima,
// off the chain from group to group, which keeps one minimum and one
// broadcast on it. Point k's slopes go to lo[k - first] and hi[k - first].
// Returns false when the swing died, with k at the point where it did.
__attribute__((target("avx2"))) bool narrow_quads(const std::int64_t* ts, const double* vs,
                                                  std::int64_t t0, double y0, double bound,
                                                  double& slope_lo, double& slope_hi,
                                                  std::size_t& k, std::size_t last, double* lo,
                                                  double* hi, std::size_t first) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d width = _mm256_set1_pd(bound);
    const __m256d start_level = _mm256_set1_pd(y0);
    __m256d running_lo = _mm256_set1_pd(slope_lo);
    __m256d running_hi = _mm256_set1_pd(slope_hi);
    bool alive = true;
    for (; k + 4 <= last; k += 4) {
        const __m256d dt = time_differences(ts + k, t0);
        const __m256d per_dt = _mm256_div_pd(one, dt);
        const __m256d v = _mm256_loadu_pd(vs + k);
        __m256d up = _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(v, width), start_level), per_dt);
        __m256d down = _mm256_mul_pd(_mm256_sub_pd(_mm256_sub_pd(v, width), start_level), per_dt);
        // Lane i takes lane i - 1 into account, then lane i - 2.
        up = _mm256_min_pd(up, _mm256_permute4x64_pd(up, _MM_SHUFFLE(2, 1, 0, 0)));
        down = _mm256_max_pd(down, _mm256_permute4x64_pd(down, _MM_SHUFFLE(2, 1, 0, 0)));
        up = _mm256_min_pd(up, _mm256_permute4x64_pd(up, _MM_SHUFFLE(1, 0, 0, 0)));
        down = _mm256_max_pd(down, _mm256_permute4x64_pd(down, _MM_SHUFFLE(1, 0, 0, 0)));
        const __m256d hi_now = _mm256_min_pd(up, running_hi);
        const __m256d lo_now = _mm256_max_pd(down, running_lo);
        _mm256_storeu_pd(lo + (k - first), lo_now);
        _mm256_storeu_pd(hi + (k - first), hi_now);
        const auto held =
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(lo_now, hi_now, _CMP_LE_OQ)));
        if (held != 0xFu) {
            // The slopes only narrow, so the points that held come first.
            k += static_cast<std::size_t>(std::countr_one(held));
            alive = false;
            break;
        }
        running_hi = _mm256_permute4x64_pd(hi_now, _MM_SHUFFLE(3, 3, 3, 3));
        running_lo = _mm256_permute4x64_pd(lo_now, _MM_SHUFFLE(3, 3, 3, 3));
    }
    slope_hi = _mm256_cvtsd_f64(running_hi);
    slope_lo = _mm256_cvtsd_f64(running_lo);
    return alive;
}

// For four points' cones at once, what BoundedFit::find_levels asks of
// each: whether the cone's part near the value holds a level, and whether
// the whole cone does, each as a bit per point (bit i for the i-th of the
// four) where the index test decides it and as an unsure bit where only
// the exact test can.
struct QuadLevels {
    int central_held;
    int central_unsure;
    int any_held;
    int any_unsure;
};

// has_level_in's fast test in four lanes: `held` gets a bit where it
// answers yes, `unsure` one where it answers neither yes nor no.
[[gnu::always_inline]] inline __attribute__((target("avx2"))) void quad_index_test(
    __m256d lower, __m256d upper, const Grid::IndexTest& test, int& held, int& unsure) {
    const __m256d base = _mm256_set1_pd(test.base);
    const __m256d scale = _mm256_set1_pd(test.scale);
    const __m256d slack = _mm256_set1_pd(test.slack);
    const __m256d a = _mm256_mul_pd(_mm256_sub_pd(lower, base), scale);
    const __m256d b = _mm256_mul_pd(_mm256_sub_pd(upper, base), scale);
    const __m256d fast = _mm256_and_pd(_mm256_cmp_pd(a, _mm256_setzero_pd(), _CMP_GE_OQ),
                                       _mm256_cmp_pd(b, _mm256_set1_pd(test.top), _CMP_LT_OQ));
    // Truncation, as the scalar test's conversion to an integer and back.
    const __m256d below_b = _mm256_round_pd(b, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d gap_a = _mm256_sub_pd(below_b, a);
    const __m256d yes = _mm256_and_pd(_mm256_cmp_pd(gap_a, slack, _CMP_GE_OQ),
                                      _mm256_cmp_pd(_mm256_sub_pd(b, below_b), slack, _CMP_GE_OQ));
    const __m256d no =
        _mm256_and_pd(_mm256_cmp_pd(gap_a, _mm256_set1_pd(-test.slack), _CMP_LE_OQ),
                      _mm256_cmp_pd(_mm256_sub_pd(_mm256_add_pd(below_b, _mm256_set1_pd(1.0)), b),
                                    slack, _CMP_GE_OQ));
    held = _mm256_movemask_pd(_mm256_and_pd(fast, yes));
    unsure = ~_mm256_movemask_pd(_mm256_and_pd(fast, _mm256_or_pd(yes, no))) & 15;
}

// The cones of points k .. k + 3 from their slopes lo[0..3] and hi[0..3],
// with exactly cone_at's, find_levels' and has_level_in's operations in
// each lane. Every time difference must be below 2^52.
__attribute__((target("avx2"))) QuadLevels quad_levels(const std::int64_t* ts, const double* vs,
                                                       const double* lo, const double* hi,
                                                       std::int64_t t0, double y0,
                                                       double centre_bound,
                                                       const Grid::IndexTest& test) {
    const __m256d dt = time_differences(ts, t0);
    const __m256d start_level = _mm256_set1_pd(y0);
    const __m256d cone_lo = _mm256_add_pd(start_level, _mm256_mul_pd(_mm256_loadu_pd(lo), dt));
    const __m256d cone_hi = _mm256_add_pd(start_level, _mm256_mul_pd(_mm256_loadu_pd(hi), dt));
    const __m256d v = _mm256_loadu_pd(vs);
    const __m256d near = _mm256_set1_pd(centre_bound);
    // Operands in this order give std::max's and std::min's results, zero
    // signs included.
    const __m256d c_lo = _mm256_max_pd(_mm256_sub_pd(v, near), cone_lo);
    const __m256d c_hi = _mm256_min_pd(_mm256_add_pd(v, near), cone_hi);

    QuadLevels out{};
    const int ordered = _mm256_movemask_pd(_mm256_cmp_pd(c_lo, c_hi, _CMP_LE_OQ));
    quad_index_test(c_lo, c_hi, test, out.central_held, out.central_unsure);
    out.central_held &= ordered;
    out.central_unsure &= ordered;
    quad_index_test(cone_lo, cone_hi, test, out.any_held, out.any_unsure);
    return out;
}

// The largest |vs[i] - line(ts[i])| for i in [first, end), four points at
// a time, with the line's fraction of the way along taken as a product
// with per_span = 1 / (t1 - t0) rather than the decoder's quotient: an
// estimate that close_segment bounds, at a division a segment instead of
// one a point. Every time difference must be below 2^52.
__attribute__((target("avx2"))) double estimated_line_error(const std::int64_t* ts,
                                                            const double* vs, std::size_t first,
                                                            std::size_t end, std::int64_t t0,
                                                            double v0, double rise,
                                                            double per_span) {
    const __m256d base = _mm256_set1_pd(v0);
    const __m256d slope = _mm256_set1_pd(rise);
    const __m256d per = _mm256_set1_pd(per_span);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
    __m256d worst = _mm256_setzero_pd();
    std::size_t i = first;
    for (; i + 4 <= end; i += 4) {
        const __m256d dt = time_differences(ts + i, t0);
        const __m256d line = _mm256_add_pd(_mm256_mul_pd(slope, _mm256_mul_pd(dt, per)), base);
        worst = _mm256_max_pd(
            _mm256_and_pd(_mm256_sub_pd(_mm256_loadu_pd(vs + i), line), magnitude), worst);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, worst);
    double m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    for (; i < end; ++i) {
        const double dt = static_cast<double>(ts[i] - t0);
        m = std::max(m, std::fabs(vs[i] - (rise * (dt * per_span) + v0)));
    }
    return m;
}

#endif

// Fits the series as a swing filter whose knots are levels of the grid.
// Each segment starts at the level chosen for its first point and keeps the
// range of slopes for which every point so far stays within the bound; the
// values those slopes reach at a point form its cone. The segment ends at
// the furthest point whose cone holds a level near the point's own value
// (within a fraction of the bound), or failing that any level, and the next
// segment starts from that level. Ending on a level near the value matters:
// the furthest cone is usually a sliver at the edge of the tube, a poor
// place for the next segment to start. Where a near level at one point and
// any level at a further point compete, the next segment is scanned from
// both and the end it gets further from is kept: one segment of lookahead,
// at most two scans per segment. State is O(1) per segment; each segment is
// checked with the decoder's arithmetic as soon as it closes.
class BoundedFit {
public:
    BoundedFit(std::span<const std::int64_t> timestamps, std::span<const double> values,
               double bound, const Grid& grid, double centre)
        : ts_(timestamps), vs_(values), bound_(bound), grid_(grid) {
        // Room for the rounding of the slopes, the cones and the decoder's
        // line; each segment is checked exactly when it closes.
        const double magnitude =
            std::max(std::fabs(grid.params().base), std::fabs(grid.top_value()));
        fit_bound_ = bound - (64.0 * EPS * (magnitude + bound) +
                              64.0 * std::numeric_limits<double>::denorm_min());
        centre_bound_ = centre * fit_bound_;
    }

    // Fits points [begin, end) and returns the result, the first knot on
    // the level nearest the first value and the last knot at end - 1: a
    // prefix is how the step is chosen, and a block of the series is fitted
    // on its own.
    BoundedSimplification run(std::size_t begin, std::size_t end) {
        Knot knot = nearest_knot(begin);
        keep(knot);
        double max_error = std::fabs(vs_[begin] - knot.level);
        Reach reach = scan(knot, end);
        while (knot.point + 1 < end) {
            const std::size_t k0 = knot.point;
            const bool near = reach.central > k0;
            const bool further = reach.any > reach.central;
            Knot next_knot;
            Reach next;
            if (!near && !further) {
                // Not even the next point's cone held a level: a knot there
                // on its nearest level, with nothing in between to cover.
                next_knot = nearest_knot(k0 + 1);
                next = scan(next_knot, end);
            } else if (!further) {
                next_knot = knot_in_cone(reach.central, reach.central_lo, reach.central_hi);
                next = scan(next_knot, end);
            } else if (!near || reach.any + 1 == end) {
                next_knot = knot_in_cone(reach.any, reach.any_lo, reach.any_hi);
                next = scan(next_knot, end);
            } else {
                // A near level at one point or any level further on: the one
                // from which the next segment gets further.
                const Knot near_knot =
                    knot_in_cone(reach.central, reach.central_lo, reach.central_hi);
                const Knot far_knot = knot_in_cone(reach.any, reach.any_lo, reach.any_hi);
                const Reach from_near = scan(near_knot, end);
                const Reach from_far = scan(far_knot, end, from_near.end());
                const bool far_wins = from_far.end() > from_near.end();
                next_knot = far_wins ? far_knot : near_knot;
                next = far_wins ? from_far : from_near;
            }
            max_error = std::max(max_error, close_segment(knot, next_knot, max_error));
            keep(next_knot);
            knot = next_knot;
            reach = next;
        }
        if (!(max_error <= bound_)) {
            throw std::logic_error("quillmere: a bounded fit broke its bound");
        }
        BoundedSimplification result;
        result.kept = std::move(kept_);
        result.kept_timestamps = std::move(kept_timestamps_);
        result.quantised.params = grid_.params();
        result.quantised.codes = std::move(codes_);
        result.max_error = max_error;
        return result;
    }

private:
    // A point kept, its code and the level the decoder restores for it.
    struct Knot {
        std::size_t point;
        std::uint32_t code;
        double level;
    };

    void keep(const Knot& knot) {
        kept_.push_back(knot.point);
        // Gathered here, where the fit has just read the timestamp, rather
        // than afterwards from all over the series.
        kept_timestamps_.push_back(ts_[knot.point]);
        codes_.push_back(knot.code);
    }

    // Point k on the level nearest its value, which must lie within the
    // bound or this grid cannot serve.
    Knot nearest_knot(std::size_t k) const {
        const std::uint32_t code = grid_.nearest(vs_[k]);
        const double level = grid_.value(code);
        if (!(std::fabs(vs_[k] - level) <= bound_)) throw GridTooCoarse{};
        return {k, code, level};
    }

    // Point k on the level in [lower, upper] closest to its value. The cone
    // held a level when it was measured; should rounding have hidden it
    // after all, the nearest level within the bound serves just as well
    // because the segment is checked before it is kept.
    Knot knot_in_cone(std::size_t k, double lower, double upper) const {
        const std::int64_t code = grid_.level_in(lower, upper, vs_[k]);
        if (code != Grid::NO_CODE) {
            const auto c = static_cast<std::uint32_t>(code);
            const double level = grid_.value(c);
            if (std::fabs(vs_[k] - level) <= bound_) return {k, c, level};
        }
        return nearest_knot(k);
    }

    // How far a segment from one knot gets: the furthest point whose cone
    // holds a level near its value, and the furthest whose cone holds any
    // level, each with its cone (the knot's own point where there is none).
    struct Cone {
        double lower;
        double upper;
    };

    struct Reach {
        std::size_t central;
        double central_lo = 0.0;
        double central_hi = 0.0;
        std::size_t any;
        double any_lo = 0.0;
        double any_hi = 0.0;

        std::size_t end() const { return central > any ? central : any; }
    };

    // The slopes of a chunk of CHUNK points are kept, and the cones they
    // make searched for levels newest first when the chunk is full or the
    // swing dies: only the furthest near level and the furthest level of
    // all matter, and they are usually among the last few points, so most
    // cones are never formed at all. A scan that only matters if it ends
    // past point `to_beat` (the far knot of a lookahead, which loses ties)
    // skips the last search when its swing dies too early to get there:
    // what it reports then is not past `to_beat` either.
    Reach scan(const Knot& from, std::size_t end, std::size_t to_beat = 0) const {
        const std::size_t k0 = from.point;
        Reach reach{k0, 0.0, 0.0, k0, 0.0, 0.0};
        Swing swing{ts_[k0], from.level, -INF, INF};
        Slopes slopes;
#if defined(__SSE2__)
        // Pairs need every time difference of the scan below 2^52, where it
        // converts to a double exactly without a 64-bit conversion.
        const bool pairs = end > k0 + 1 && static_cast<std::uint64_t>(ts_[end - 1]) -
                                                   static_cast<std::uint64_t>(swing.t0) <
                                               (std::uint64_t{1} << 52);
#endif
#if defined(QUILLMERE_X86) && defined(__SSE2__)
        const bool quads = __builtin_cpu_supports("avx2");
        const bool level_quads = pairs && quads && grid_.index_test().has_value();
#else
        const bool level_quads = false;
#endif
        std::size_t k = k0 + 1;
        while (k < end) {
            const std::size_t chunk_first = k;
            const std::size_t chunk_end = std::min(end, k + CHUNK);
            bool alive = true;
#if defined(QUILLMERE_X86) && defined(__SSE2__)
            // From the second chunk on: most scans end within their first,
            // where setting up four lanes costs more than it saves.
            if (pairs && quads && chunk_first != k0 + 1) {
                alive = narrow_quads(ts_.data(), vs_.data(), swing.t0, swing.y0, fit_bound_,
                                     swing.slope_lo, swing.slope_hi, k, chunk_end, slopes.lo.data(),
                                     slopes.hi.data(), chunk_first);
            }
#endif
#if defined(__SSE2__)
            if (pairs && alive) alive = narrow_pairs(swing, k, chunk_end, slopes, chunk_first);
#endif
            for (; alive && k < chunk_end; ++k) {
                alive = narrow(swing, k, slopes, k - chunk_first);
                if (!alive) break;
            }
            // Nothing at or after the point where the swing died is a level:
            // the furthest this scan can report is k - 1.
            if (!alive && k <= to_beat + 1) break;
            find_levels(swing, chunk_first, k, slopes, reach, level_quads);
            if (!alive || k - reach.any > MAX_LEVELLESS) break;
        }
        return reach;
    }

    // A segment's state while it is scanned: where it starts and the range
    // of slopes that keeps every point so far within the bound.
    struct Swing {
        std::int64_t t0;
        double y0;
        double slope_lo;
        double slope_hi;
    };

    // The range of slopes after each point of a chunk.
    struct Slopes {
        std::array<double, CHUNK> lo;
        std::array<double, CHUNK> hi;
    };

    // Narrows the swing by point k and keeps its slopes at `at`; false when
    // the swing died there. Both slopes are narrowed without a branch:
    // whether a point tightens them follows the noise, which a branch would
    // keep mispredicting. Rounding is monotonic, so while the slopes are in
    // order so are the cone's ends, and the slopes alone tell whether the
    // swing lives.
    bool narrow(Swing& swing, std::size_t k, Slopes& slopes, std::size_t at) const {
        const double dt = timestamp_difference(ts_[k], swing.t0);
        const double per_dt = 1.0 / dt;
        swing.slope_hi = std::min(swing.slope_hi, (vs_[k] + fit_bound_ - swing.y0) * per_dt);
        swing.slope_lo = std::max(swing.slope_lo, (vs_[k] - fit_bound_ - swing.y0) * per_dt);
        slopes.lo[at] = swing.slope_lo;
        slopes.hi[at] = swing.slope_hi;
        return swing.slope_lo <= swing.slope_hi;
    }

    // The values the slopes kept for point k reach there: its cone.
    Cone cone_at(const Swing& swing, std::size_t k, const Slopes& slopes, std::size_t at) const {
        const double dt = timestamp_difference(ts_[k], swing.t0);
        return {swing.y0 + slopes.lo[at] * dt, swing.y0 + slopes.hi[at] * dt};
    }

#if defined(__SSE2__)
    // narrow() for points k, k + 1, ... two at a time while both lie below
    // `last`, with exactly its operations in each lane: the division and
    // the arithmetic of two points cost about what one point's do. The
    // running minimum of the upper slopes is the smaller of the pair's own
    // minimum and the slope before it, which keeps one minimum per pair,
    // not two, on the chain from pair to pair; the slopes are never NaN,
    // so the order of the minima changes at most the sign of a zero slope,
    // which no cone can tell. Point k's slopes go to k - first. Returns
    // false when the swing died, with k at the point where it did.
    bool narrow_pairs(Swing& swing, std::size_t& k, std::size_t last, Slopes& slopes,
                      std::size_t first) const {
        constexpr std::uint64_t two_52_bits = 0x4330000000000000u;
        const __m128i start = _mm_set1_epi64x(swing.t0);
        const __m128i exponent = _mm_set1_epi64x(static_cast<std::int64_t>(two_52_bits));
        const __m128d two_52 = _mm_set1_pd(std::bit_cast<double>(two_52_bits));
        const __m128d one = _mm_set1_pd(1.0);
        const __m128d bound = _mm_set1_pd(fit_bound_);
        const __m128d y0 = _mm_set1_pd(swing.y0);
        __m128d slope_lo = _mm_set1_pd(swing.slope_lo);
        __m128d slope_hi = _mm_set1_pd(swing.slope_hi);
        bool alive = true;
        for (; k + 2 <= last; k += 2) {
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&ts_[k]));
            const __m128d dt = _mm_sub_pd(
                _mm_castsi128_pd(_mm_or_si128(_mm_sub_epi64(t, start), exponent)), two_52);
            const __m128d per_dt = _mm_div_pd(one, dt);
            const __m128d v = _mm_loadu_pd(&vs_[k]);
            const __m128d hi = _mm_mul_pd(_mm_sub_pd(_mm_add_pd(v, bound), y0), per_dt);
            const __m128d lo = _mm_mul_pd(_mm_sub_pd(_mm_sub_pd(v, bound), y0), per_dt);
            // Within the pair: lane 1 takes the first point's slope into
            // account; then the slope from before the pair, in both lanes.
            const __m128d hi_now = _mm_min_pd(_mm_min_pd(hi, _mm_unpacklo_pd(hi, hi)), slope_hi);
            const __m128d lo_now = _mm_max_pd(_mm_max_pd(lo, _mm_unpacklo_pd(lo, lo)), slope_lo);
            _mm_storeu_pd(&slopes.lo[k - first], lo_now);
            _mm_storeu_pd(&slopes.hi[k - first], hi_now);
            const int held = _mm_movemask_pd(_mm_cmple_pd(lo_now, hi_now));
            if (held != 3) {
                // When the first point held and the second did not, the
                // first's slopes stay and the swing died at the second.
                k += static_cast<std::size_t>(held & 1);
                alive = false;
                break;
            }
            slope_hi = _mm_unpackhi_pd(hi_now, hi_now);
            slope_lo = _mm_unpackhi_pd(lo_now, lo_now);
        }
        swing.slope_hi = _mm_cvtsd_f64(slope_hi);
        swing.slope_lo = _mm_cvtsd_f64(slope_lo);
        return alive;
    }
#endif

    // Updates `reach` from the cones of points [first, last), newest first:
    // the newest whose near part holds a level, and the newest whose cone
    // holds any that is not older than that. `quads`: four cones at a time
    // with quad_levels, which needs AVX2, time differences below 2^52 and a
    // grid sound enough for the index test.
    void find_levels(const Swing& swing, std::size_t first, std::size_t last, const Slopes& slopes,
                     Reach& reach, [[maybe_unused]] bool quads) const {
        bool any_found = false;
        std::size_t k = last;
#if defined(QUILLMERE_X86) && defined(__SSE2__)
        if (quads) {
            const Grid::IndexTest test = *grid_.index_test();
            for (; k >= first + 4; k -= 4) {
                const std::size_t oldest = k - 4;
                const std::size_t at = oldest - first;
                const QuadLevels q =
                    quad_levels(&ts_[oldest], &vs_[oldest], &slopes.lo[at], &slopes.hi[at],
                                swing.t0, swing.y0, centre_bound_, test);
                if ((q.central_unsure | q.any_unsure) != 0) {
                    // Only the exact test can tell for some cone: these four
                    // the plain way.
                    for (std::size_t p = k; p-- > oldest;) {
                        if (level_at(swing, p, first, slopes, reach, any_found)) return;
                    }
                    continue;
                }
                const int any_held = any_found ? 0 : q.any_held;
                if (q.central_held != 0) {
                    const int lane = std::bit_width(static_cast<unsigned>(q.central_held)) - 1;
                    const std::size_t p = oldest + static_cast<std::size_t>(lane);
                    const int newer_any = any_held >> (lane + 1);
                    if (!any_found) {
                        set_any(reach, swing,
                                newer_any != 0 ? p + static_cast<std::size_t>(std::bit_width(
                                                         static_cast<unsigned>(newer_any)))
                                               : p,
                                first, slopes);
                    }
                    const Cone cone = cone_at(swing, p, slopes, p - first);
                    reach.central = p;
                    reach.central_lo = std::max(cone.lower, vs_[p] - centre_bound_);
                    reach.central_hi = std::min(cone.upper, vs_[p] + centre_bound_);
                    return;
                }
                if (any_held != 0) {
                    any_found = true;
                    set_any(reach, swing,
                            oldest + static_cast<std::size_t>(
                                         std::bit_width(static_cast<unsigned>(any_held)) - 1),
                            first, slopes);
                }
            }
        }
#endif
        while (k-- > first) {
            if (level_at(swing, k, first, slopes, reach, any_found)) return;
        }
    }

    // find_levels' step at point k: true when its near part holds a level,
    // which ends the search.
    bool level_at(const Swing& swing, std::size_t k, std::size_t first, const Slopes& slopes,
                  Reach& reach, bool& any_found) const {
        const Cone cone = cone_at(swing, k, slopes, k - first);
        const double c_lo = std::max(cone.lower, vs_[k] - centre_bound_);
        const double c_hi = std::min(cone.upper, vs_[k] + centre_bound_);
        if (c_lo <= c_hi && grid_.has_level_in(c_lo, c_hi)) {
            reach.central = k;
            reach.central_lo = c_lo;
            reach.central_hi = c_hi;
            if (!any_found) {
                reach.any = k;
                reach.any_lo = cone.lower;
                reach.any_hi = cone.upper;
            }
            return true;
        }
        if (!any_found && grid_.has_level_in(cone.lower, cone.upper)) {
            any_found = true;
            reach.any = k;
            reach.any_lo = cone.lower;
            reach.any_hi = cone.upper;
        }
        return false;
    }

    void set_any(Reach& reach, const Swing& swing, std::size_t k, std::size_t first,
                 const Slopes& slopes) const {
        const Cone cone = cone_at(swing, k, slopes, k - first);
        reach.any = k;
        reach.any_lo = cone.lower;
        reach.any_hi = cone.upper;
    }

    // The largest error of the points after knot a up to knot b, b's own
    // included, on the decoded line between them: line_error, as the
    // compressor measures a segment, while the points are still in cache.
    // Where rounding broke the line after all (the fit's margin is meant to
    // cover it, and no series tried so far has needed this), every point in
    // between becomes a knot on its nearest level, which leaves nothing
    // between knots to cover and keeps both ends, so no other segment
    // changes.
    //
    // `measured` is the largest error the fit has measured so far. Where an
    // estimate of the segment's error, with a margin for its rounding, stays
    // below that, the segment can neither break the bound nor raise the
    // largest error, and is not measured point by point; only the knot's
    // own error is returned then. At 10^6 points of an ECG that spares all
    // but a few dozen of 72,000 segments a division per point. The estimate
    // takes the fraction of the way along as a product with the rounded
    // reciprocal of the span, not as the decoder's quotient; by the usual
    // bounds on rounding (no step of it underflows but the products, which
    // the denormal term covers) a point's estimate and its decoded error
    // differ by under 10 units of 2^-53 of the ends' magnitudes and 3 of the
    // estimate, and the margin allows 16 of each. Segments of fewer than
    // ESTIMATED_FROM points in between are measured at once: the estimate's
    // own division and setup cost as much as their points.
    static constexpr std::size_t ESTIMATED_FROM = 4;
    double close_segment(const Knot& a, const Knot& b, double measured) {
        const std::int64_t t0 = ts_[a.point];
        const std::int64_t t1 = ts_[b.point];
#if defined(QUILLMERE_X86)
        if (estimates_ && b.point > a.point + ESTIMATED_FROM &&
            static_cast<std::uint64_t>(t1) - static_cast<std::uint64_t>(t0) <
                (std::uint64_t{1} << 52)) {
            const double rise = b.level - a.level;
            const double per_span = 1.0 / static_cast<double>(t1 - t0);
            const double estimate = estimated_line_error(ts_.data(), vs_.data(), a.point + 1,
                                                         b.point, t0, a.level, rise, per_span);
            const double margin = 8.0 * EPS * (std::fabs(a.level) + std::fabs(b.level) + estimate) +
                                  8.0 * std::numeric_limits<double>::denorm_min();
            if (estimate + margin < measured) return std::fabs(vs_[b.point] - b.level);
        }
#endif
        double worst = line_error(ts_, vs_, a.point + 1, b.point, t0, t1, a.level, b.level);
        if (!(worst <= bound_)) {
            worst = 0.0;
            for (std::size_t i = a.point + 1; i < b.point; ++i) {
                const Knot knot = nearest_knot(i);
                keep(knot);
                worst = std::max(worst, std::fabs(vs_[i] - knot.level));
            }
        }
        return std::max(worst, std::fabs(vs_[b.point] - b.level));
    }

    std::span<const std::int64_t> ts_;
    std::span<const double> vs_;
    double bound_;
    double fit_bound_;
    double centre_bound_;
    const Grid& grid_;
#if defined(QUILLMERE_X86)
    bool estimates_ = __builtin_cpu_supports("avx2");
#endif
    std::vector<std::size_t> kept_;
    std::vector<std::int64_t> kept_timestamps_;
    std::vector<std::uint32_t> codes_;
};

// Fits the series block by block, as few blocks of at most BLOCK_POINTS
// points as can be, equally long to within a point (full blocks and a short
// last one would leave a thread idle while another fits the last full
// one), each on its own, on as many threads as the machine has. A
// block starts on the level nearest its first value and ends at its last
// point, and nothing lies between that point and the next block's first, so
// the blocks' fits join into one without a segment to check across them.
// The blocks are fixed by n alone: the stream never depends on the threads.
BoundedSimplification fit_in_blocks(std::span<const std::int64_t> timestamps,
                                    std::span<const double> values, double bound, const Grid& grid,
                                    double centre) {
    const std::size_t n = values.size();
    const std::size_t blocks = (n + BLOCK_POINTS - 1) / BLOCK_POINTS;
    // The first n % blocks blocks take one point more than the others.
    const auto block_begin = [&](std::size_t b) {
        return b * (n / blocks) + std::min(b, n % blocks);
    };
    std::vector<BoundedSimplification> parts(blocks);
    std::atomic<std::size_t> next_block{0};
    // Each worker takes the next unfitted block until none is left; a
    // failure stops every worker, and the first is the one reported.
    run_workers(worker_count(blocks), [&](std::size_t) {
        try {
            for (std::size_t b = next_block++; b < blocks; b = next_block++) {
                BoundedFit fit(timestamps, values, bound, grid, centre);
                parts[b] = fit.run(block_begin(b), block_begin(b + 1));
            }
        } catch (...) {
            next_block = blocks;
            throw;
        }
    });

    if (blocks == 1) return std::move(parts.front());
    std::size_t total = 0;
    for (const BoundedSimplification& part : parts) total += part.kept.size();
    BoundedSimplification result;
    result.quantised.params = grid.params();
    result.kept.reserve(total);
    result.kept_timestamps.reserve(total);
    result.quantised.codes.reserve(total);
    for (BoundedSimplification& part : parts) {
        result.kept.insert(result.kept.end(), part.kept.begin(), part.kept.end());
        result.kept_timestamps.insert(result.kept_timestamps.end(), part.kept_timestamps.begin(),
                                      part.kept_timestamps.end());
        result.quantised.codes.insert(result.quantised.codes.end(), part.quantised.codes.begin(),
                                      part.quantised.codes.end());
        result.max_error = std::max(result.max_error, part.max_error);
        part = BoundedSimplification{};
    }
    return result;
}

// The shortest text that reads back as exactly x, so that a bound quoted
// in a message can be passed back as it stands.
std::string format_bound(double x) {
    std::array<char, 32> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), x).ptr;
    return std::string(text.data(), end);
}

// The grids a fit tries, in order: the grid for the bound, then the finest
// codes over the values' range, then a single level at the middle of the
// range. The last two decide the smallest reachable bound: a range so small
// that no width can divide it (the scale overflows) still reaches half the
// range with one level.
std::vector<QuantParams> grids_to_try(double lo, double hi, double bound, double step_ratio) {
    std::vector<QuantParams> grids;
    if (const auto params = grid_for_bound(lo, hi, bound, step_ratio)) grids.push_back(*params);
    // 32 bits unless a range below about 2^-990 would overflow the scale.
    std::int32_t bits = 32;
    while (bits > 1 && !std::isfinite(max_code(bits) / (hi - lo))) --bits;
    if (std::isfinite(max_code(bits) / (hi - lo))) grids.push_back({lo, hi - lo, bits});
    grids.push_back({lo + (hi - lo) / 2.0, 0.0, 1});
    return grids;
}

// The largest distance of a value from its nearest level.
double nearest_level_error(std::span<const double> values, const Grid& grid) {
    double worst = 0.0;
    for (const double v : values)
        worst = std::max(worst, std::fabs(v - grid.value(grid.nearest(v))));
    return worst;
}

}  // namespace

double smallest_reachable_bound(std::span<const double> values) {
    const auto [lo, hi] = value_range(values);
    if (!(hi - lo > 0.0)) return 0.0;
    if (std::isinf(hi - lo)) return INF;
    const std::vector<QuantParams> grids = grids_to_try(lo, hi, INF, 1.0);
    double best = INF;
    for (const QuantParams& params : grids)
        best = std::min(best, nearest_level_error(values, Grid(params, values.size())));
    return best;
}

BoundedSimplification simplify_bounded(std::span<const std::int64_t> timestamps,
                                       std::span<const double> values, double bound) {
    return simplify_bounded(timestamps, values, bound, value_range(values));
}

BoundedSimplification simplify_bounded(std::span<const std::int64_t> timestamps,
                                       std::span<const double> values, double bound,
                                       ValueRange range) {
    if (!(bound > 0.0) || !std::isfinite(bound)) {
        throw std::invalid_argument(
            "quillmere: bound must be a finite number greater than 0, got " + format_bound(bound));
    }
    const std::size_t n = values.size();
    const auto [lo, hi] = range;
    if (!(hi - lo > 0.0)) {
        // One level is exact: the ends on the one value.
        BoundedSimplification result;
        result.kept = n > 1 ? std::vector<std::size_t>{0, n - 1} : std::vector<std::size_t>{0};
        for (const std::size_t i : result.kept) result.kept_timestamps.push_back(timestamps[i]);
        result.quantised.params = {lo, 0.0, 1};
        result.quantised.codes.assign(result.kept.size(), 0u);
        result.max_error = 0.0;
        return result;
    }

    // A bound wider than the range is no looser than the range itself, and
    // keeping it that small keeps the grid's extent finite.
    const double working_bound = std::min(bound, hi - lo);
    const std::size_t probe = std::min(n, PROBE_POINTS);
    FitStyle style = LONG_SEGMENTS;
    if (const auto params = grid_for_bound(lo, hi, working_bound, style.step_ratio)) {
        const Grid grid(*params, probe);
        try {
            BoundedFit fit(timestamps, values, working_bound, grid, style.centre);
            BoundedSimplification probed = fit.run(0, probe);
            if (static_cast<double>(probed.kept.size()) >
                DENSE_SHARE * static_cast<double>(probe)) {
                style = SHORT_SEGMENTS;
            } else if (probe == n) {
                return probed;
            }
        } catch (const GridTooCoarse&) {
        }
    }
    for (const QuantParams& params : grids_to_try(lo, hi, working_bound, style.step_ratio)) {
        const Grid grid(params, n);
        try {
            return fit_in_blocks(timestamps, values, working_bound, grid, style.centre);
        } catch (const GridTooCoarse&) {
        }
    }
    throw std::invalid_argument("quillmere: bound " + format_bound(bound) +
                                " is finer than a stream can hold for this series (32-bit codes "
                                "over its range); the smallest reachable bound is " +
                                format_bound(smallest_reachable_bound(values)));
}

}  // namespace quillmere
