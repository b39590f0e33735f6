// The tree of RDP's splits, shared by every tolerance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quillmere/farthest_point.hpp"
#include "quillmere/large_buffer.hpp"
#include "quillmere/types.hpp"

namespace quillmere {

// The farthest point of a segment depends on the segment alone; only the
// decision to split it depends on the tolerance. So every RDP run over one
// series walks the same binary tree of segments, each run going as deep as
// its tolerance allows. The tree is built lazily and shared by all runs:
// each segment's farthest point is computed once, however many tolerances
// are tried, and a run costs one walk over the nodes it splits.
//
// The series must hold at least one point and must outlive the tree.
class SplitTree {
public:
    // `boxes`, where not empty, must be the series' own block boxes for
    // this value_scale; empty, the tree builds them itself.
    SplitTree(std::span<const std::int64_t> timestamps, std::span<const double> values,
              double value_scale, BlockBoxes boxes = {});

    // A segment's threshold is the smallest distance on its path from the
    // root, its own included: RDP at epsilon splits exactly the segments
    // whose threshold exceeds epsilon, so it keeps 2 + (number of
    // thresholds > epsilon) points. This is the k-th largest threshold (k >=
    // 1), or -infinity when fewer than k segments can split. Segments are
    // opened from the largest threshold down and stay open, so the cost over
    // all calls is that of the largest k asked for.
    double kth_threshold(std::size_t k);

    // The points RDP keeps at `epsilon`, as ascending indices, from the
    // segments opened by threshold: once those above epsilon are open the
    // points cost their split points alone instead of a walk through the
    // tree.
    std::vector<std::size_t> kept_by_threshold(double epsilon);

    // The boxes of the values the tree searches with, for a caller that
    // measures errors over the same series once it is done with the tree,
    // which must not search again.
    BlockBoxes take_boxes() { return std::move(boxes_); }

private:
    static constexpr std::size_t none = static_cast<std::size_t>(-1);

    struct Node {
        std::size_t first;
        std::size_t last;
        std::size_t split_at = 0;
        double distance = 0.0;
        std::size_t left = none;  // children, created on the first split
        bool measured = false;
    };

    void measure(std::size_t id);
    std::size_t children(std::size_t id);
    void open_by_threshold(std::size_t id, double parent_threshold);
    void open_next();
    void open_down_to(std::uint64_t band);

    // Segments are opened a band of thresholds at a time, from the highest
    // band down, and within a band the one measured last first, so that a
    // segment's halves, measured as it opens while its points are in the
    // cache, are opened next while theirs still are, as long as their
    // thresholds stay in the band. Opening strictly by threshold went back
    // and forth across the whole series between segments of nearly equal
    // threshold (a series that repeats itself is full of them), reading
    // each from memory again. A band is a sixteenth of a factor of two: the
    // upper bits of the threshold's pattern, which order as the thresholds
    // do, none being negative.
    static std::uint64_t band_of(double threshold);

    struct Unopened {
        std::uint64_t order;  // band, then the order of measuring
        double threshold;
        std::size_t id;
        std::size_t first;  // the segment's first point
        bool operator<(const Unopened& other) const { return order < other.order; }
    };

    SeriesTimes time_;
    std::span<const double> values_;
    BlockBoxes boxes_;
    std::vector<Node> nodes_;
    // The thresholds of the segments opened, and the split point of each,
    // in the order they were opened.
    std::vector<double> thresholds_;
    std::vector<std::size_t> opened_splits_;
    // The segments measured but not opened yet, as a max-heap on `order`.
    std::vector<Unopened> unopened_;
    std::uint64_t measured_count_ = 0;
    bool root_opened_ = false;
};

// RDP's splits for one series, grown downwards as smaller tolerances are
// asked for. RDP at epsilon splits a segment exactly when its threshold
// (the smallest farthest distance on its path from the root, its own
// included) exceeds epsilon, so the splits for any epsilon are those of a
// smaller one with a threshold above it. Unlike SplitTree this keeps no
// tree: only the splits made and the measured segments not split yet, each
// segment's farthest point computed once however many tolerances are
// asked for. The series must hold at least one point and outlive this.
class RdpSplits {
public:
    RdpSplits(std::span<const std::int64_t> timestamps, std::span<const double> values,
              double value_scale);

    struct Split {
        double threshold;
        std::size_t at;  // the point the split keeps
    };

    // Makes every split RDP makes at `epsilon`, or stops once more than
    // `limit` of the splits made have a threshold above epsilon. Returns how
    // many do (at most limit + 1). A NaN epsilon splits nothing.
    std::size_t walk(double epsilon, std::size_t limit);

    // Makes every split RDP makes at `epsilon`, without counting them: a
    // caller that reads the splits itself saves a pass over all of them,
    // which near the lossless end are nearly as many as the points.
    void walk_to(double epsilon);

    // The splits made so far: those with a threshold above epsilon are
    // RDP's at epsilon once walk(epsilon, ...) has run to the end.
    const std::vector<Split>& splits() const { return splits_; }

    // The farthest distance of the points strictly between first and last
    // from the line through them: RDP splits that segment, once the one
    // above it is split, exactly at tolerances below it.
    double distance_of(std::size_t first, std::size_t last) const;

    // SplitTree::kth_threshold, found by walking down to smaller tolerances
    // until k thresholds lie above the one walked to.
    double kth_threshold(std::size_t k);

private:
    struct Segment {
        std::size_t first;
        std::size_t last;
        double above;  // the threshold of the segment it was split from
        FarthestPoint far;
    };
    Segment measured(std::size_t first, std::size_t last, double above) const;
    // walk's splitting, from `above` splits over epsilon already made.
    std::size_t grow(double epsilon, std::size_t above, std::size_t limit);

    SeriesTimes time_;
    std::span<const double> values_;
    BlockBoxes boxes_;
    std::vector<Split> splits_;
    std::vector<Segment> unsplit_;  // measured, with points inside, not split yet
    std::vector<Segment> pending_;  // a walk's segments still to split
    // From this many splits their list gets room for every point at once.
    static constexpr std::size_t RESERVED_FROM = std::size_t{1} << 16;
    double walked_;  // every split above this is made
};

}  // namespace quillmere
