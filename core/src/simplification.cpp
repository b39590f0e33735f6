/*
 * Simplifies a series under one of four modes and measures how far a kept subset strays from the
 * full series. The mode table pairs each mode code with its step function, a flag for whether that
 * step searches with block boxes, its kind of quantisation and the work it shares. Every step
 * returns a Simplification holding the kept points and a tolerance. The count-driven steps derive
 * that tolerance from the error they measure. `simplify` dispatches through the table, and
 * `check_and_simplify` first checks the series and builds block boxes for the steps that use them.
 */
#include "quillmere/simplification.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quillmere/bounded.hpp"
#include "quillmere/curve.hpp"
#include "quillmere/pipeline.hpp"
#include "quillmere/rdp.hpp"
#include "quillmere/rdpn.hpp"
#include "quillmere/vw.hpp"

namespace quillmere {

double simplification_error(std::span<const std::int64_t> timestamps,
                            std::span<const double> values, const KeepMask& keep) {
    const std::size_t n = timestamps.size();
    // A mismatch in lengths is a caller's bug, not bad data, so it raises a logic_error.
    if (values.size() != n || keep.size() != n) {
        throw std::logic_error(
            "quillmere: simplification_error needs one value and flag per point");
    }
    const std::vector<std::size_t> kept = kept_point_indices(keep);
    // A mask that keeps nothing measures no error, as it always has; one
    // that keeps some points but drops an end leaves points with no
    // segment around them.
    if (kept.empty()) return 0.0;
    // With every point kept, both ends are kept by definition. Otherwise, for example with n=5 and
    // kept {1,2,4}, point 0 lies outside every segment and the mask is refused.
    if (kept.size() < n && (kept.front() != 0 || kept.back() != n - 1)) {
        throw std::logic_error("quillmere: a simplifier dropped the first or last point");
    }
    return simplification_error(timestamps, values, kept);
}

// Takes the largest error over each pair of consecutive kept points. With kept {0,3,7} the
// segments are (0,3) and (3,7); fewer than two kept points gives 0.
double simplification_error(std::span<const std::int64_t> timestamps,
                            std::span<const double> values, std::span<const std::size_t> kept,
                            const BlockBoxes& boxes) {
    double m = 0.0;
    for (std::size_t j = 0; j + 1 < kept.size(); ++j) {
        const std::size_t a = kept[j];
        const std::size_t b = kept[j + 1];
        // Only the interior points a+1 to b-1 are judged against the line from a to b. The running
        // maximum m is passed along with them.
        const double e = line_error(boxes, timestamps, values, a + 1, b, timestamps[a],
                                    timestamps[b], values[a], values[b], m);
        if (e > m) m = e;
    }
    return m;
}

// Picks the first positive value from the measured error, then epsilon, then a fallback from the
// value scale. For example, a lossless result (m=0) with epsilon 0.5 gets 0.5, so the tolerance is
// positive whenever either of the first two is.
double tolerance_for_count(double m, double epsilon, double value_scale) {
    if (m > 0.0) return m;
    if (epsilon > 0.0) return epsilon;
    return fallback_tolerance(value_scale);
}

Simplification count_simplification(std::span<const std::int64_t> timestamps,
                                    std::span<const double> values, KeepMask keep, double epsilon,
                                    double value_scale) {
    const double m = simplification_error(timestamps, values, keep);
    return {std::move(keep), tolerance_for_count(m, epsilon, value_scale)};
}

Simplification rdp_simplification(std::span<const std::int64_t> timestamps,
                                  std::span<const double> values, double epsilon,
                                  std::uint64_t /*n_out*/, double value_scale, ValueRange /*range*/,
                                  BlockBoxes boxes) {
    // RDP's tolerance is epsilon itself. The boxes are moved into the result before the search so
    // that rdp_kept_points can use them through the pointer, and it fills the keep mask the same
    // way.
    Simplification result{{}, epsilon};
    result.boxes = std::move(boxes);
    result.kept =
        rdp_kept_points(timestamps, values, epsilon, value_scale, &result.boxes, &result.keep);
    return result;
}

Simplification vw_simplification(std::span<const std::int64_t> timestamps,
                                 std::span<const double> values, double epsilon,
                                 std::uint64_t n_out, double value_scale, ValueRange /*range*/,
                                 BlockBoxes /*boxes*/) {
    return count_simplification(timestamps, values,
                                simplify_vw(timestamps, values, n_out, value_scale), epsilon,
                                value_scale);
}

Simplification rdpn_simplification(std::span<const std::int64_t> timestamps,
                                   std::span<const double> values, double epsilon,
                                   std::uint64_t n_out, double value_scale, ValueRange /*range*/,
                                   BlockBoxes boxes) {
    Simplification result{{}, 0.0};
    result.boxes = std::move(boxes);
    result.kept = rdpn_kept_points(timestamps, values, n_out, value_scale, &result.boxes);
    // The error is measured only after the search, because RDPN picks points by count, not by a
    // tolerance.
    result.tolerance = tolerance_for_count(
        simplification_error(timestamps, values, result.kept, result.boxes), epsilon, value_scale);
    return result;
}

Simplification bounded_simplification(std::span<const std::int64_t> timestamps,
                                      std::span<const double> values, double epsilon,
                                      std::uint64_t /*n_out*/, double /*value_scale*/,
                                      ValueRange range, BlockBoxes /*boxes*/) {
    BoundedSimplification bounded = simplify_bounded(timestamps, values, epsilon, range);
    // The tolerance stays 0. The bounded step reports the epsilon it promised and the error it
    // actually measured, and it carries its own codes and kept timestamps.
    Simplification result{{}, 0.0};
    result.kept = std::move(bounded.kept);
    result.kept_timestamps = std::move(bounded.kept_timestamps);
    result.quantised = std::move(bounded.quantised);
    result.promised_error = epsilon;
    result.measured_error = bounded.max_error;
    return result;
}

namespace {

// Only the RDP and RDPN entries are flagged to search with boxes, and only their steps use the
// boxes argument.
constexpr Simplifier SIMPLIFIERS[] = {
    {SimplifyMode::RDP, "rdp", rdp_simplification, true, Quantisation::EPSILON,
     SharedWork::RDP_SPLITS},
    {SimplifyMode::VW, "vw", vw_simplification, false, Quantisation::SIMPLIFICATION_ERROR,
     SharedWork::REMOVAL_ORDER},
    {SimplifyMode::RDPN, "rdpn", rdpn_simplification, true, Quantisation::SIMPLIFICATION_ERROR,
     SharedWork::RDP_SPLITS_BY_COUNT},
    {SimplifyMode::BOUNDED, "bounded", bounded_simplification, false, Quantisation::OWN_CODES,
     SharedWork::NONE},
};

}  // namespace

std::span<const Simplifier> simplifiers() { return SIMPLIFIERS; }

// A linear scan of the table. Any code without an entry gives nullptr, which callers treat as
// unknown.
const Simplifier* find_simplifier(std::int64_t code) {
    for (const Simplifier& entry : SIMPLIFIERS) {
        if (static_cast<std::int64_t>(entry.mode) == code) return &entry;
    }
    return nullptr;
}

const Simplifier& simplifier_of(SimplifyMode mode) {
    const Simplifier* entry = find_simplifier(static_cast<std::int64_t>(mode));
    // Unlike find_simplifier, an unknown mode here throws.
    if (entry == nullptr) throw std::invalid_argument("quillmere: unknown simplify mode");
    return *entry;
}

bool is_simplify_mode(std::int64_t code) { return find_simplifier(code) != nullptr; }

Simplification simplify(std::span<const std::int64_t> timestamps, std::span<const double> values,
                        SimplifyMode mode, double epsilon, std::uint64_t n_out, double value_scale,
                        ValueRange range, BlockBoxes boxes) {
    return simplifier_of(mode).step(timestamps, values, epsilon, n_out, value_scale, range,
                                    std::move(boxes));
}

Simplification check_and_simplify(std::span<const std::int64_t> timestamps,
                                  std::span<const double> values, SimplifyMode mode, double epsilon,
                                  std::uint64_t n_out) {
    const Simplifier* entry = find_simplifier(static_cast<std::int64_t>(mode));
    // Boxes are built only for the steps that search with them; checked_block_boxes gives nothing
    // when it cannot build them.
    if (entry != nullptr && entry->searches_with_boxes) {
        if (std::optional<CheckedBoxes> checked = checked_block_boxes(timestamps, values)) {
            return simplify(timestamps, values, mode, epsilon, n_out,
                            value_scale_of(checked->range), checked->range,
                            std::move(checked->boxes));
        }
    }
    // A short series, a faulty one (which this check reports) or a step
    // without boxes.
    const ValueRange range = checked_value_range(timestamps, values);
    // These calls pass no boxes, so each step runs without them.
    return simplify(timestamps, values, mode, epsilon, n_out, value_scale_of(range), range);
}

}  // namespace quillmere
