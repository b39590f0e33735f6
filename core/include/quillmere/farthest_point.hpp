// The farthest interior point of a segment in the normalised plane: the
// question RDP asks of every segment it examines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quillmere/normalised_plane.hpp"
#include "quillmere/validation.hpp"

namespace quillmere {

// The interior point of segment (first, last) farthest from its chord, and
// its distance. Among equal distances the lowest index wins; when no
// distance exceeds 0 the point is first + 1 with distance 0. It depends on
// the segment alone, never on a tolerance.
struct FarthestPoint {
    std::size_t index;
    double distance;
};

// Examines every interior point in index order. Requires last >= first + 2.
FarthestPoint farthest_point(const double* time, const double* values, std::size_t first,
                             std::size_t last);

// An allocator whose elements start uninitialised where std::allocator
// would value-initialise them: for arrays whose owner writes every element
// itself, sparing a pass over them first (over 100 MB of boxes at 10^8
// points).
template <class T>
struct UninitialisedAllocator {
    using value_type = T;
    UninitialisedAllocator() = default;
    template <class U>
    explicit UninitialisedAllocator(const UninitialisedAllocator<U>& /*other*/) {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) { std::allocator<T>{}.deallocate(p, n); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    friend bool operator==(const UninitialisedAllocator&, const UninitialisedAllocator&) {
        return true;
    }
};

// Bounding boxes of the points over blocks of BLOCK_POINTS consecutive
// indices, and over a complete binary tree of those blocks: node 1 is the
// root, node k has children 2k and 2k + 1, and the leaves start at
// leaf_count, one per block (those past the last point are empty). They let
// a long segment's search skip whole blocks that cannot hold its farthest
// point, so that a segment whose farthest point lies near one of its ends
// costs little more than the blocks around that end.
struct BlockBoxes {
    struct Box {
        double time_min;
        double time_max;
        double value_min;
        double value_max;
    };
    static constexpr std::size_t BLOCK_POINTS = 64;

    // Empty when the boxes are not to be used.
    std::vector<Box, UninitialisedAllocator<Box>> nodes;
    std::size_t leaf_count = 0;
    // Added to every bound so that rounding can never make a point's
    // computed distance exceed the bound of its box.
    double rounding_margin = 0.0;
};

// The boxes of the plane's points. They stay empty, and every search scans
// plainly, when the series is too short to gain from them or its
// coordinates are large enough that squares could overflow.
BlockBoxes block_boxes(std::span<const double> time, std::span<const double> values);

// The same boxes for the times `axis` gives the timestamps, without
// computing any time but the boxes' corners, and without reading the
// timestamps in between: they must increase (as a checked series' do), and
// the axis is monotonic, so a block's earliest and latest times are those
// of its first and last timestamps.
BlockBoxes block_boxes(std::span<const std::int64_t> timestamps, const TimeAxis& axis,
                       std::span<const double> values);

// The boxes of a series not checked yet, from the same single pass over
// its memory that checks it, and the range of its values: the boxes that
// block_boxes gives for the axis of value_scale_of(range), bit for bit.
// Checking a long series and building its boxes each read every point, so
// reading them once is a third less memory traffic, which is most of what
// RDP costs at a loose tolerance. No result for a series too short for
// boxes, or with any fault (lengths that differ, timestamps not strictly
// increasing, a value not finite, values too far apart for a double):
// checked_value_range then reports the fault, and it alone words it.
struct CheckedBoxes {
    BlockBoxes boxes;
    ValueRange range;
};
std::optional<CheckedBoxes> checked_block_boxes(std::span<const std::int64_t> timestamps,
                                                std::span<const double> values);

// The same point and distance, bit for bit, as the plain scan above, found
// by scanning only the blocks whose box could hold a point at least as far
// as the best found so far. `boxes` must have been built from these same
// coordinates.
FarthestPoint farthest_point(const BlockBoxes& boxes, const double* time, const double* values,
                             std::size_t first, std::size_t last);

// The same, with the times computed from the timestamps as they are read.
FarthestPoint farthest_point(const BlockBoxes& boxes, const SeriesTimes& times,
                             const double* values, std::size_t first, std::size_t last);

// The largest |values[i] - line(timestamps[i])| for i in [first, end),
// exactly as line_error gives it where that exceeds `known` (an error
// found elsewhere, below which this one does not matter), and otherwise
// some error of these points not above `known`: only the whole blocks whose
// box could hold an error above `known`, or above the segment's own so far,
// are read point by point. Over a block the decoded line is monotonic in
// time, its operations each being so, so its values there lie between
// those at the block's first and last timestamps; and no point's rounded
// difference from it lies outside the rounded differences of the block's
// extremes from those. `boxes` must have been built from these same timestamps and
// values; the timestamps of the points must lie in [t0, t1).
double line_error(const BlockBoxes& boxes, std::span<const std::int64_t> timestamps,
                  std::span<const double> values, std::size_t first, std::size_t end,
                  std::int64_t t0, std::int64_t t1, double v0, double v1, double known);

// curve_error, exactly, with each segment measured as above.
double curve_error(const BlockBoxes& boxes, std::span<const std::int64_t> timestamps,
                   std::span<const double> values, std::span<const std::int64_t> kept_timestamps,
                   std::span<const double> kept_values);

}  // namespace quillmere
