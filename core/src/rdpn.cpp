#include "quillmere/rdpn.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "quillmere/farthest_point.hpp"
#include "quillmere/normalised_plane.hpp"

namespace quillmere {

namespace {

// The farthest point of a segment depends on the segment alone; only the
// decision to split it depends on the tolerance. So every RDP run of the
// search walks the same binary tree of segments, each run going as deep as
// its tolerance allows. The tree is built lazily and shared by all runs:
// each segment's farthest point is computed once, however many tolerances
// are tried, and a run costs one walk over the nodes it splits.
class SplitTree {
public:
    SplitTree(std::span<const std::int64_t> timestamps, std::span<const double> values,
              double value_scale)
        : time_(normalised_time(timestamps, value_scale)),
          values_(values),
          boxes_(block_boxes(time_, values)) {
        nodes_.push_back(Node{0, timestamps.size() - 1});
    }

    // Number of points RDP keeps at `epsilon`, or limit + 1 as soon as it is
    // known to exceed `limit`.
    std::size_t count_kept(double epsilon, std::size_t limit) {
        std::size_t count = 2;
        stack_.assign(1, 0);
        while (!stack_.empty()) {
            const std::size_t id = stack_.back();
            stack_.pop_back();
            if (!splits(id, epsilon)) continue;
            if (++count > limit) return count;
            push_children(id);
        }
        return count;
    }

    // The RDP keep mask at `epsilon`.
    KeepMask keep_mask(double epsilon) {
        const std::size_t n = time_.size();
        KeepMask keep(n, 0);
        keep[0] = 1;
        keep[n - 1] = 1;
        stack_.assign(1, 0);
        while (!stack_.empty()) {
            const std::size_t id = stack_.back();
            stack_.pop_back();
            if (!splits(id, epsilon)) continue;
            keep[nodes_[id].split_at] = 1;
            push_children(id);
        }
        return keep;
    }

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

    bool splits(std::size_t id, double epsilon) {
        Node& node = nodes_[id];
        if (node.last <= node.first + 1) return false;
        if (!node.measured) {
            const FarthestPoint far =
                farthest_point(boxes_, time_.data(), values_.data(), node.first, node.last);
            node.split_at = far.index;
            node.distance = far.distance;
            node.measured = true;
        }
        return node.distance > epsilon;
    }

    void push_children(std::size_t id) {
        if (nodes_[id].left == none) {
            const Node parent = nodes_[id];
            nodes_[id].left = nodes_.size();
            nodes_.push_back(Node{parent.first, parent.split_at});
            nodes_.push_back(Node{parent.split_at, parent.last});
        }
        const std::size_t left = nodes_[id].left;
        stack_.push_back(left);
        stack_.push_back(left + 1);
    }

    std::vector<double> time_;
    std::span<const double> values_;
    BlockBoxes boxes_;
    std::vector<Node> nodes_;
    std::vector<std::size_t> stack_;
};

}  // namespace

KeepMask simplify_rdpn(std::span<const std::int64_t> timestamps, std::span<const double> values,
                       std::uint64_t n_out, double value_scale) {
    const std::size_t n = timestamps.size();
    const std::uint64_t target = target_count(n, n_out);
    if (n <= target) return KeepMask(n, 1);

    constexpr int max_trials = 50;
    constexpr double relative_stop_width = 1e-9;
    SplitTree tree(timestamps, values, value_scale);
    double hi = std::max(1.0, value_scale);
    double lo = 0.0;
    // The result is the RDP run at the smallest tolerance tried that keeps
    // at most target points, or the run at the upper bound if none does.
    double best_tolerance = hi;
    for (int trial = 0; trial < max_trials; ++trial) {
        const double mid = (hi + lo) * 0.5;
        if (tree.count_kept(mid, target) <= target) {
            best_tolerance = mid;
            hi = mid;
        } else {
            lo = mid;
        }
        if (hi > 0.0 && (hi - lo) / hi < relative_stop_width) break;
    }
    return tree.keep_mask(best_tolerance);
}

}  // namespace quillmere
