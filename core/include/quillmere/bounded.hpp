// The bounded simplifier: the fewest knots it can find such that the decoded
// curve stays within a vertical bound of every input value, quantisation
// included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere/quantisation.hpp"
#include "quillmere/validation.hpp"

namespace quillmere {

// The kept points as indices into the input (ascending, first and last
// included) and their values already as codes. The codes live on a grid the
// simplifier chose itself: `base` is the value of code 0 and `span` with
// `bits` fixes the step, so neither needs to be a kept value. Every knot is
// exactly a decoded grid value, which is why quantisation costs no error.
struct BoundedSimplification {
    std::vector<std::size_t> kept;
    // timestamps[kept[i]] for each i.
    std::vector<std::int64_t> kept_timestamps;
    QuantisedValues quantised;
    // The largest distance of an input value from the decoded curve, as
    // curve_error measures it: what the compressor reports as max_error.
    double max_error = 0.0;
};

// Requires a validated series (non-empty, strictly increasing timestamps,
// finite values) whose range does not overflow a double. Every input value
// lies within `bound` of the decoded curve, measured with curve_error, the
// compressor's own measurement (a segment that rounding broke keeps all of
// its points). Runs forward through the series in time linear in n and
// memory linear in the kept points. A long series is fitted in blocks of a
// fixed length on as many threads as the machine has; the blocks depend on
// n alone, so the result never depends on the threads.
//
// Throws std::invalid_argument when `bound` is not finite and positive, and
// when no version-1 stream can reach it because 32-bit codes are too coarse
// for the series' range (the message names the smallest reachable bound).
BoundedSimplification simplify_bounded(std::span<const std::int64_t> timestamps,
                                       std::span<const double> values, double bound);

// The same, for a caller that has the values' range already (checking a
// series finds it): one pass over the values fewer.
BoundedSimplification simplify_bounded(std::span<const std::int64_t> timestamps,
                                       std::span<const double> values, double bound,
                                       ValueRange range);

// The smallest bound a version-1 stream of these values can promise: every
// value at its nearest level of the finest grid, 32-bit codes over the range
// (or one level, where the range is too small for codes to divide). 0 for
// no values or equal ones; infinite when the range overflows a double.
double smallest_reachable_bound(std::span<const double> values);

}  // namespace quillmere
