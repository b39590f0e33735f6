// M4: the first, last, smallest and largest value of each of n_out / 4
// buckets of time, the points a line chart of that many pixel columns
// draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere/farthest_point.hpp"

namespace quillmere {

// The indices M4 keeps, ascending and each once: every point when
// n_out >= n; else, for each of floor(n_out / 4) buckets of equal time,
// its first and last point and its smallest and largest value (the
// earliest of equal ones), or all its points when it holds four or fewer;
// and always the two ends of the series, which the decoded curve needs (so
// fewer than four points asked for keep the two ends alone).
//
// The buckets are those of tsdownsample's M4Downsampler given int64 times
// and a multiple of four, computed operation by operation, so that both
// keep the same points wherever no two values of a bucket tie (the ends
// aside: its last bucket can stop short of the last point, which is kept
// here all the same). Bucket i ends before the first time above
// trunc(t0 + s * (i + 1) / 2 + s * (i + 1) / 2 + 1e-12), with s = t_last / b
// - t0 / b over b buckets, all in doubles; a bucket whose first point lies
// at or above that time is empty.
//
// With `boxes` built from this series (as checked_block_boxes builds them),
// a bucket's extremes are found from its blocks' value ranges, reading only
// the blocks that hold them. Requires timestamps that increase strictly and
// values of the same length.
std::vector<std::size_t> m4_kept_points(std::span<const std::int64_t> timestamps,
                                        std::span<const double> values, std::uint64_t n_out,
                                        const BlockBoxes& boxes = {});

}  // namespace quillmere
