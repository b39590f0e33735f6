// Largest triangle three buckets: a point count for a chart, chosen in one
// pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmere {

// The indices LTTB keeps, ascending: every point when n_out >= n (or the
// series has one or two points), else the
// two ends and, for each of n_out - 2 buckets in between, the point that
// makes the largest triangle with the point kept in the bucket before and
// the centre of the bucket after. Fewer than three points asked for keep the
// two ends.
//
// The buckets, the centre and the arithmetic are those of tsdownsample's
// LTTBDownsampler given int64 times, operation by operation, so that both
// keep the same points wherever no two triangles tie: bucket k holds the
// indices from floor(k * every) + 1 up to the next bucket's start, with
// every = (n - 2) / (n_out - 2); the centre's time is the mean of its
// bucket's first and last times as doubles and its value the mean of its
// values summed in index order; among equal areas the earliest point wins.
// Requires timestamps and values of equal length.
std::vector<std::size_t> lttb_kept_points(std::span<const std::int64_t> timestamps,
                                          std::span<const double> values, std::uint64_t n_out);

}  // namespace quillmere
