// The simplifier step of the pipeline: one function per SimplifyMode that
// chooses the points to keep and the tolerance their values are quantised
// with, and the dispatch on the mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "quillmere/farthest_point.hpp"
#include "quillmere/quantisation.hpp"
#include "quillmere/types.hpp"
#include "quillmere/validation.hpp"

namespace quillmere {

// What a simplifier step hands the pipeline: the kept points (as a mask, or
// with `keep` left empty as ascending indices in `kept`) and the
// quantisation tolerance for quantise_values. A step that chooses the
// values as well hands over the kept points as indices with their codes
// instead (`keep` then stays empty, so memory follows the kept points), the
// largest error it promises, and the error it measured with curve_error on
// exactly what the stream will hold, which the pipeline then need not
// measure again; it still refuses to return a stream over the promise. Such
// a step may hand over the kept points' timestamps too, one for each index
// in `kept`, which the pipeline then need not gather.
struct Simplification {
    KeepMask keep;
    double tolerance;
    std::vector<std::size_t> kept = {};
    std::vector<std::int64_t> kept_timestamps = {};
    // Boxes of the values in blocks, where the step built them for itself:
    // the pipeline measures the error with them, reading only the blocks
    // that could hold the largest.
    BlockBoxes boxes = {};
    std::optional<QuantisedValues> quantised = std::nullopt;
    double promised_error = std::numeric_limits<double>::infinity();
    std::optional<double> measured_error = std::nullopt;
};

// When the simplification leaves no error to match and the caller gave no
// positive epsilon, the values are quantised to a millionth of their scale:
// about 20 bits over the whole range, fine enough to be invisible at the
// scale of the series, and a positive tolerance keeps the width rule finite.
// Written as a division by 1e6: multiplying by 1e-6 can round differently.
inline double fallback_tolerance(double value_scale) { return value_scale / 1e6; }

// The largest |values[i] - line| over the dropped points, where line is the
// straight line through the kept points on either side of point i, on the
// values as they are (before quantisation). 0 when every point or no point
// is kept. The first and last points must be kept whenever any point is
// kept and any dropped, and the three sequences must be equally long;
// throws std::logic_error otherwise.
double simplification_error(std::span<const std::int64_t> timestamps,
                            std::span<const double> values, const KeepMask& keep);

// The same for the kept points as ascending indices, the first and last
// point among them (or none), measured segment by segment; with `boxes`
// (built from these timestamps and values), reading only the blocks that
// could hold the largest error.
double simplification_error(std::span<const std::int64_t> timestamps,
                            std::span<const double> values, std::span<const std::size_t> kept,
                            const BlockBoxes& boxes = {});

// The tolerance of a simplifier that works to a point count: its own error
// m when positive, else epsilon when positive, else the fallback.
double tolerance_for_count(double m, double epsilon, double value_scale);

// The step of a simplifier that works to a point count, once it has chosen
// `keep`: the kept points with the tolerance above.
Simplification count_simplification(std::span<const std::int64_t> timestamps,
                                    std::span<const double> values, KeepMask keep, double epsilon,
                                    double value_scale);

// The simplifier steps; each takes what the pipeline has (with the values'
// range that checking the series found, the value_scale made of it, and
// the series' block boxes where the check built them, else empty boxes)
// and reads what its method needs. RDP quantises with epsilon exactly as
// passed.
Simplification rdp_simplification(std::span<const std::int64_t> timestamps,
                                  std::span<const double> values, double epsilon,
                                  std::uint64_t n_out, double value_scale, ValueRange range,
                                  BlockBoxes boxes);
Simplification vw_simplification(std::span<const std::int64_t> timestamps,
                                 std::span<const double> values, double epsilon,
                                 std::uint64_t n_out, double value_scale, ValueRange range,
                                 BlockBoxes boxes);
Simplification rdpn_simplification(std::span<const std::int64_t> timestamps,
                                   std::span<const double> values, double epsilon,
                                   std::uint64_t n_out, double value_scale, ValueRange range,
                                   BlockBoxes boxes);

// Bounded: epsilon is the bound on the vertical error; points and codes
// come from simplify_bounded.
Simplification bounded_simplification(std::span<const std::int64_t> timestamps,
                                      std::span<const double> values, double epsilon,
                                      std::uint64_t n_out, double value_scale, ValueRange range,
                                      BlockBoxes boxes);

using SimplifierStep = Simplification (*)(std::span<const std::int64_t>, std::span<const double>,
                                          double, std::uint64_t, double, ValueRange, BlockBoxes);

// How a step chooses the tolerance its kept values are quantised with.
enum class Quantisation : std::uint8_t {
    EPSILON,               // epsilon exactly as passed
    SIMPLIFICATION_ERROR,  // tolerance_for_count of its own simplification error
    OWN_CODES,             // the step codes the values itself, epsilon being its bound
};

// What a SearchSession builds once per series and reads every setting's
// kept points from, instead of running the step at each setting.
enum class SharedWork : std::uint8_t {
    NONE,                 // nothing: each setting runs the step
    RDP_SPLITS,           // epsilon reads the points off RDP's splits
    RDP_SPLITS_BY_COUNT,  // n_out resolves to the RDP tolerance of its threshold
    REMOVAL_ORDER,        // n_out drops the first n - n_out points of VW's removals
};

// One row per mode: the only place the pipeline, the search session, the
// bindings and the tests learn what a mode byte stands for.
struct Simplifier {
    SimplifyMode mode;
    const char* name;  // as the package, the command line and golden vectors call the method
    SimplifierStep step;
    bool searches_with_boxes;  // the check builds the block boxes for it
    Quantisation quantisation;
    SharedWork shared_work;
};

// Every row, in mode order.
std::span<const Simplifier> simplifiers();

// The row of the mode whose value is `code`, or nullptr, for callers that
// receive the mode as a plain number.
const Simplifier* find_simplifier(std::int64_t code);

// The row of `mode`. Throws std::invalid_argument "quillmere: unknown
// simplify mode" for a value without one.
const Simplifier& simplifier_of(SimplifyMode mode);

// Whether `code` is the value of a SimplifyMode that has a simplifier step.
bool is_simplify_mode(std::int64_t code);

// The step that `mode` names. Throws std::invalid_argument "quillmere:
// unknown simplify mode" for a value without a step.
Simplification simplify(std::span<const std::int64_t> timestamps, std::span<const double> values,
                        SimplifyMode mode, double epsilon, std::uint64_t n_out, double value_scale,
                        ValueRange range, BlockBoxes boxes = {});

// Checks the series, throwing as checked_value_range does, then runs the
// step that `mode` names on it. For a step that searches with block boxes,
// the check builds them in the same pass over the series.
Simplification check_and_simplify(std::span<const std::int64_t> timestamps,
                                  std::span<const double> values, SimplifyMode mode, double epsilon,
                                  std::uint64_t n_out);

}  // namespace quillmere
