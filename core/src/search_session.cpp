#include "quillmere/search_session.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quillmere/curve.hpp"
#include "quillmere/normalised_plane.hpp"
#include "quillmere/pipeline.hpp"
#include "quillmere/rdpn.hpp"
#include "quillmere/stream_format.hpp"
#include "quillmere/stream_writer.hpp"
#include "quillmere/vw.hpp"

namespace quillmere {

namespace {

// Segments shorter than this are measured afresh each time: a lookup in a
// table of hundreds of thousands of entries misses the cache, and an entry
// is an allocation, which together cost what measuring a couple of hundred
// points does (at 16, lookups took a fifth of an RDP-N budget search at
// 10^7 points).
constexpr std::size_t SHORTEST_REMEMBERED = 256;

std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

std::uint64_t mixed(std::uint64_t x) {
    x ^= x >> 31;
    x *= 0x9e3779b97f4a7c15ull;
    x ^= x >> 29;
    return x;
}

// The largest |values[i] - line| for first < i < last, where line is the
// straight line through (timestamps[first], first_value) and
// (timestamps[last], last_value), computed as curve_error and
// simplification_error compute it; NaN differences count for nothing.
double interior_error(std::span<const std::int64_t> timestamps, std::span<const double> values,
                      std::size_t first, std::size_t last, double first_value, double last_value) {
    return line_error(timestamps, values, first + 1, last, timestamps[first], timestamps[last],
                      first_value, last_value);
}

// The points RDP keeps at `tolerance`, read off its splits once they are
// walked down to it, into `kept` (with `keep` as working storage).
void kept_by_rdp(RdpSplits& splits, double tolerance, std::size_t n, KeepMask& keep,
                 std::vector<std::size_t>& kept) {
    splits.walk_to(tolerance);
    keep.assign(n, 0);
    keep[0] = 1;
    keep[n - 1] = 1;
    for (const RdpSplits::Split& split : splits.splits()) {
        if (split.threshold > tolerance) keep[split.at] = 1;
    }
    kept_point_indices_into(keep, kept);
}

}  // namespace

SearchSession::SearchSession(std::span<const std::int64_t> timestamps,
                             std::span<const double> values, SimplifyMode mode)
    : timestamps_(timestamps.begin(), timestamps.end()),
      values_(values.begin(), values.end()),
      mode_(mode),
      shared_work_(simplifier_of(mode).shared_work),
      range_(checked_value_range(timestamps_, values_)),
      value_scale_(value_scale_of(range_)) {}

bool SearchSession::shares_simplification() const { return shared_work_ != SharedWork::NONE; }

std::size_t SearchSession::SegmentKeyHash::operator()(const SegmentKey& key) const {
    return static_cast<std::size_t>(mixed(
        mixed(mixed(key.first ^ mixed(key.last)) ^ key.first_value_bits) ^ key.last_value_bits));
}

std::vector<std::uint8_t> SearchSession::compress(double epsilon, std::uint64_t n_out,
                                                  CompressStats* stats) {
    std::vector<std::uint8_t> stream;
    compress(epsilon, n_out, vector_room(stream), stats);
    return stream;
}

void SearchSession::compress(double epsilon, std::uint64_t n_out, const StreamRoom& room,
                             CompressStats* stats) {
    if (!shares_simplification()) {
        // A step that codes its own values (bounded) has nothing to share
        // between settings: each call is the plain compression.
        ++simplifier_runs_;
        compress_series(timestamps_, values_, mode_, epsilon, n_out, room, stats);
        return;
    }
    const Measured* known = measured(epsilon, kept_points_key(epsilon, n_out));
    Choice choice = choose(epsilon, n_out);
    write_kept_points(
        timestamps_, values_, mode_, choice.kept, choice.tolerance, room, stats,
        [this, &choice, known](std::span<const std::int64_t>,
                               std::span<const double> reconstructed) {
            if (known != nullptr) {
                last_worst_segment_ = known->worst_segment;
                return known->stats.max_error;
            }
            return curve_error_of(choice.kept, reconstructed);
        },
        coding_scratch_);
    kept_scratch_ = std::move(choice.kept);
    reserve_scratch();
}

void SearchSession::reserve_scratch() {
    // Below this a trial's buffers are small enough to copy when they grow.
    constexpr std::size_t reserved_from = std::size_t{1} << 16;
    const std::size_t n = timestamps_.size();
    if (kept_scratch_.size() < reserved_from || kept_scratch_.capacity() >= n) return;
    // What it holds is spent: emptied first, nothing is copied.
    kept_scratch_.clear();
    kept_scratch_.reserve(n);
}

CompressStats SearchSession::measure(double epsilon, std::uint64_t n_out) {
    CompressStats stats;
    if (!shares_simplification()) {
        ++simplifier_runs_;
        compress_series(timestamps_, values_, mode_, epsilon, n_out, &stats);
        return stats;
    }
    const std::uint64_t key = kept_points_key(epsilon, n_out);
    if (const Measured* known = measured(epsilon, key)) {
        last_worst_segment_ = known->worst_segment;
        return known->stats;
    }
    Choice choice = choose(epsilon, n_out);
    stats = kept_stats(choice.kept, choice.tolerance);
    kept_scratch_ = std::move(choice.kept);
    reserve_scratch();
    if (measured_.size() == MEASURED_KEPT) measured_.clear();
    measured_.push_back({std::bit_cast<std::uint64_t>(epsilon), key, stats, last_worst_segment_});
    return stats;
}

std::uint64_t SearchSession::kept_points_key(double epsilon, std::uint64_t n_out) {
    const std::size_t n = timestamps_.size();
    if (shared_work_ == SharedWork::RDP_SPLITS) return std::bit_cast<std::uint64_t>(epsilon);
    const std::uint64_t target = target_count(n, n_out);
    if (shared_work_ == SharedWork::REMOVAL_ORDER) return target;
    // Every point: the pattern of a NaN, which no tolerance is.
    if (target >= n) return ~std::uint64_t{0};
    const double tolerance = rdpn_tolerance_from_threshold(
        rdp_splits().kth_threshold(static_cast<std::size_t>(target - 1)), value_scale_);
    return std::bit_cast<std::uint64_t>(tolerance);
}

const SearchSession::Measured* SearchSession::measured(double epsilon, std::uint64_t key) const {
    // A search measures a few dozen settings at most, and the list keeps
    // MEASURED_KEPT: a scan costs nothing beside a trial.
    const auto bits = std::bit_cast<std::uint64_t>(epsilon);
    for (const Measured& m : measured_) {
        if (m.epsilon_bits == bits && m.kept_points_key == key) return &m;
    }
    return nullptr;
}

std::size_t SearchSession::kept_points(double epsilon, std::uint64_t n_out, std::size_t limit) {
    const std::size_t n = timestamps_.size();
    std::size_t kept;
    if (shared_work_ == SharedWork::RDP_SPLITS && n > 2) {
        const std::size_t splits = limit < 2 ? 0 : limit - 2;
        kept = 2 + rdp_splits().walk(epsilon, splits);
    } else if (shared_work_ == SharedWork::REMOVAL_ORDER || n <= 2 || target_count(n, n_out) >= n) {
        // Removals keep exactly their target, a count of RDP's splits every
        // point when the target is all of them; one or two points are
        // always kept.
        kept = std::min<std::uint64_t>(n, target_count(n, n_out));
    } else {
        Choice choice = choose(epsilon, n_out);
        kept = choice.kept.size();
        kept_scratch_ = std::move(choice.kept);
        reserve_scratch();
    }
    return kept > limit ? limit + 1 : kept;
}

// The same points and tolerance as the mode's simplifier step, read off
// the shared structure where the mode's row names one.
SearchSession::Choice SearchSession::choose(double epsilon, std::uint64_t n_out) {
    const std::size_t n = timestamps_.size();
    // The storage of the last measurement's kept points, if it left any.
    std::vector<std::size_t> kept = std::move(kept_scratch_);
    kept.clear();
    if (shared_work_ == SharedWork::RDP_SPLITS) {
        kept_by_rdp(rdp_splits(), epsilon, n, keep_scratch_, kept);
        return {std::move(kept), epsilon};
    }
    if (shared_work_ == SharedWork::REMOVAL_ORDER ||
        shared_work_ == SharedWork::RDP_SPLITS_BY_COUNT) {
        const std::uint64_t target = target_count(n, n_out);
        if (target >= n) {
            kept.resize(n);
            for (std::size_t i = 0; i < n; ++i) kept[i] = i;
        } else if (shared_work_ == SharedWork::REMOVAL_ORDER && target == 2) {
            // Down to two points the process removes every interior point,
            // in whatever order: the ends remain without running it.
            kept = {0, n - 1};
        } else if (shared_work_ == SharedWork::REMOVAL_ORDER) {
            // The process down to target points drops the first n - target
            // points of the run down to two.
            keep_scratch_.assign(n, 1);
            for (const std::uint32_t j : removal_order().first(n - target)) keep_scratch_[j] = 0;
            kept_point_indices_into(keep_scratch_, kept);
        } else {
            RdpSplits& splits = rdp_splits();
            const double tolerance = rdpn_tolerance_from_threshold(
                splits.kth_threshold(static_cast<std::size_t>(target - 1)), value_scale_);
            kept_by_rdp(splits, tolerance, n, keep_scratch_, kept);
        }
        const double tolerance = count_tolerance(kept, epsilon);
        return {std::move(kept), tolerance};
    }
    ++simplifier_runs_;
    Simplification simplification =
        simplify(timestamps_, values_, mode_, epsilon, n_out, value_scale_, range_);
    if (simplification.quantised) return {std::move(simplification.kept), epsilon};
    if (simplification.keep.empty()) {
        return {std::move(simplification.kept), simplification.tolerance};
    }
    return {kept_point_indices(simplification.keep), simplification.tolerance};
}

// curve_error, segment by segment: the first and last points against their
// own reconstructed values, every other kept point against the line from
// it to the next (which passes through it), and the points between two kept
// ones against the line through the pair.
double SearchSession::curve_error_of(const std::vector<std::size_t>& kept,
                                     std::span<const double> reconstructed) {
    last_worst_segment_.reset();
    if (kept.size() < 2 || reconstructed.size() != kept.size()) {
        std::vector<std::int64_t> kept_timestamps;
        for (const std::size_t i : kept) kept_timestamps.push_back(timestamps_[i]);
        return curve_error(timestamps_, values_, kept_timestamps, reconstructed);
    }
    const std::size_t last = kept.size() - 1;
    WorstError worst;
    worst.at_point(std::fabs(values_[kept[0]] - reconstructed[0]));
    worst.at_point(std::fabs(values_[kept[last]] - reconstructed[last]));
    start_stretch_errors();
    for (std::size_t j = 0; j < last; ++j) {
        add_stretch_errors(kept[j], kept[j + 1], reconstructed[j], reconstructed[j + 1], j == 0,
                           worst);
    }
    last_worst_segment_ = worst.segment;
    return worst.error;
}

void SearchSession::start_stretch_errors() {
    if (curve_errors_.size() > timestamps_.size() / SHORTEST_REMEMBERED) curve_errors_.clear();
}

void SearchSession::add_stretch_errors(std::size_t a, std::size_t b, double a_value, double b_value,
                                       bool first, WorstError& worst) {
    if (!first) {
        const std::int64_t segment_timestamps[2] = {timestamps_[a], timestamps_[b]};
        const double segment_values[2] = {a_value, b_value};
        worst.at_point(std::fabs(
            values_[a] - line_value(segment_timestamps, segment_values, 0, timestamps_[a])));
    }
    if (b - a < 2) return;
    if (b - a < SHORTEST_REMEMBERED) {
        worst.between(interior_error(timestamps_, values_, a, b, a_value, b_value), a, b);
        return;
    }
    const SegmentKey key{a, b, bits_of(a_value), bits_of(b_value)};
    const auto found = curve_errors_.find(key);
    if (found != curve_errors_.end()) {
        worst.between(found->second, a, b);
        return;
    }
    const double e = interior_error(timestamps_, values_, a, b, a_value, b_value);
    curve_errors_.emplace(key, e);
    worst.between(e, a, b);
}

// kept_points_stats with curve_error_of, a block of kept points at a time:
// the points are gathered, coded, restored, sized and measured block by
// block, once their range has set the quantisation. A trial near the
// lossless end keeps nearly every point, and arrays of all of them (their
// indices aside) made it several passes over memory the size of the series
// where this makes two.
CompressStats SearchSession::kept_stats(const std::vector<std::size_t>& kept, double tolerance) {
    const std::size_t n_kept = kept.size();
    if (n_kept < 2) {
        return kept_points_stats(
            timestamps_, values_, kept, tolerance,
            [this, &kept](std::span<const std::int64_t>, std::span<const double> reconstructed) {
                return curve_error_of(kept, reconstructed);
            },
            coding_scratch_);
    }
    InOrderValueRange range;
    for (const std::size_t i : kept) range.add(values_[i]);
    const QuantParams params = range.params(tolerance);
    const ValueQuantiser quantiser(params);
    const CodeRestorer restorer(params.base, params.span, params.bits);
    const auto restored = [&](std::size_t i) {
        const std::uint32_t code = quantiser.code(values_[i]);
        double value;
        restorer.restore(std::span(&code, 1), std::span(&value, 1));
        return value;
    };

    last_worst_segment_.reset();
    WorstError worst;
    worst.at_point(std::fabs(values_[kept[0]] - restored(kept[0])));
    worst.at_point(std::fabs(values_[kept[n_kept - 1]] - restored(kept[n_kept - 1])));
    start_stretch_errors();

    // Slot 0 of each block holds the last point of the block before.
    constexpr std::size_t block = 2048;
    std::vector<std::uint32_t> codes(block + 1);
    std::vector<std::int64_t> times(block + 1);
    std::vector<double> values(block + 1);
    std::uint64_t payload = 0;
    for (std::size_t start = 0; start < n_kept; start += block) {
        const std::size_t count = std::min(block, n_kept - start);
        const std::size_t from = start == 0 ? 0 : 1;
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t i = kept[start + j];
            times[from + j] = timestamps_[i];
            codes[from + j] = quantiser.code(values_[i]);
        }
        restorer.restore(std::span(codes).subspan(from, count),
                         std::span(values).subspan(from, count));
        payload += payload_size(codes, times, from, from + count);
        for (std::size_t j = start == 0 ? 1 : 0; j < count; ++j) {
            const std::size_t at = start + j;
            add_stretch_errors(kept[at - 1], kept[at], values[from + j - 1], values[from + j],
                               at == 1, worst);
        }
        codes[0] = codes[from + count - 1];
        times[0] = times[from + count - 1];
        values[0] = values[from + count - 1];
    }
    last_worst_segment_ = worst.segment;
    return stream_stats(timestamps_.size(), n_kept, HEADER_SIZE + payload, worst.error,
                        params.bits);
}

double SearchSession::worst_segment_setting() {
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    if (!last_worst_segment_) return none;
    const auto [first, last] = *last_worst_segment_;
    return shared_work_ == SharedWork::RDP_SPLITS ? rdp_splits().distance_of(first, last) : none;
}

// The tolerance of count_simplification, with the simplification error
// measured segment by segment.
double SearchSession::count_tolerance(const std::vector<std::size_t>& kept, double epsilon) {
    if (simplification_errors_.size() > timestamps_.size() / SHORTEST_REMEMBERED) {
        simplification_errors_.clear();
    }
    double m = 0.0;
    for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
        const std::size_t a = kept[j];
        const std::size_t b = kept[j + 1];
        if (b - a < 2) continue;
        double e;
        if (b - a < SHORTEST_REMEMBERED) {
            e = interior_error(timestamps_, values_, a, b, values_[a], values_[b]);
        } else {
            const SegmentKey key{a, b, 0, 0};
            const auto found = simplification_errors_.find(key);
            if (found != simplification_errors_.end()) {
                e = found->second;
            } else {
                e = interior_error(timestamps_, values_, a, b, values_[a], values_[b]);
                simplification_errors_.emplace(key, e);
            }
        }
        if (e > m) m = e;
    }
    return tolerance_for_count(m, epsilon, value_scale_);
}

RdpSplits& SearchSession::rdp_splits() {
    if (!rdp_splits_) {
        rdp_splits_.emplace(timestamps_, values_, value_scale_);
        ++simplifier_runs_;
    }
    return *rdp_splits_;
}

VwRemovalOrder& SearchSession::removal_order() {
    if (!removal_order_) {
        removal_order_.emplace(timestamps_, values_, value_scale_);
        ++simplifier_runs_;
    }
    return *removal_order_;
}

}  // namespace quillmere
