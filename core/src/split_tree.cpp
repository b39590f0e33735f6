#include "quillmere/split_tree.hpp"

#include "quillmere/normalised_plane.hpp"
#include "quillmere/rdp.hpp"

namespace quillmere {

SplitTree::SplitTree(std::span<const std::int64_t> timestamps, std::span<const double> values,
                     double value_scale)
    : time_(normalised_time(timestamps, value_scale)), values_(values) {
    nodes_.push_back(Node{0, timestamps.size() - 1});
}

std::size_t SplitTree::count_kept(double epsilon, std::size_t limit) {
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

KeepMask SplitTree::keep_mask(double epsilon) {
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

bool SplitTree::splits(std::size_t id, double epsilon) {
    Node& node = nodes_[id];
    if (node.last <= node.first + 1) return false;
    if (!node.measured) {
        const FarthestPoint far =
            farthest_point(time_.data(), values_.data(), node.first, node.last);
        node.split_at = far.index;
        node.distance = far.distance;
        node.measured = true;
    }
    return node.distance > epsilon;
}

void SplitTree::push_children(std::size_t id) {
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

}  // namespace quillmere
