// The tree of RDP's splits, shared by every tolerance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quillmere/farthest_point.hpp"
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
    SplitTree(std::span<const std::int64_t> timestamps, std::span<const double> values,
              double value_scale);

    // Number of points RDP keeps at `epsilon`, or limit + 1 as soon as it is
    // known to exceed `limit`.
    std::size_t count_kept(double epsilon, std::size_t limit);

    // The RDP keep mask at `epsilon`.
    KeepMask keep_mask(double epsilon);

    // count_kept, starting from the segments already opened by threshold:
    // only the segments below them are walked.
    std::size_t count_kept_by_threshold(double epsilon, std::size_t limit);

    // A segment's threshold is the smallest distance on its path from the
    // root, its own included: RDP at epsilon splits exactly the segments
    // whose threshold exceeds epsilon, so it keeps 2 + (number of
    // thresholds > epsilon) points. This is the k-th largest threshold (k >=
    // 1), or -infinity when fewer than k segments can split. The segments
    // are opened in descending order of threshold and the order is kept, so
    // the cost over all calls is that of the largest k asked for.
    double kth_threshold(std::size_t k);

    // The RDP keep mask at `epsilon`, as keep_mask gives it, from the
    // segments opened by threshold: those above epsilon are a prefix of the
    // opening order, so once they are open the mask costs one pass over
    // their split points instead of a walk through the tree.
    KeepMask keep_mask_by_threshold(double epsilon);

    // The same as ascending point indices, at a cost that depends on the
    // points kept alone once their segments are open.
    std::vector<std::size_t> kept_by_threshold(double epsilon);

    // A segment RDP splits: its threshold and the point it keeps.
    struct Split {
        double threshold;
        std::size_t at;
    };

    // Every segment RDP splits at `epsilon`, in the order RDP's own walk
    // down from the root meets them. Every tolerance at or above epsilon
    // splits exactly those of them whose threshold exceeds it.
    std::vector<Split> splits_at(double epsilon);

    // The distance of the farthest point strictly between first and last
    // from the line through them: RDP splits that segment, once its parent
    // is split, exactly at tolerances below it.
    double distance_of(std::size_t first, std::size_t last) const;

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

    bool splits(std::size_t id, double epsilon);
    void measure(std::size_t id);
    std::size_t children(std::size_t id);
    void push_children(std::size_t id);
    void open_by_threshold(std::size_t id, double parent_threshold);
    void open_next();
    std::size_t open_above(double epsilon);

    std::vector<double> time_;
    std::span<const double> values_;
    BlockBoxes boxes_;
    std::vector<Node> nodes_;
    std::vector<std::size_t> stack_;
    // Thresholds in descending order, and the segments not yet opened, by
    // threshold.
    std::vector<double> thresholds_;
    std::vector<std::size_t> opened_splits_;  // split point of each, in order
    // A max-heap (std::push_heap order), kept as a vector so that counting
    // can visit it.
    std::vector<std::pair<double, std::size_t>> unopened_;
    bool root_opened_ = false;
};

}  // namespace quillmere
