#include "quillmere/split_tree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "quillmere/normalised_plane.hpp"
#include "quillmere/pipeline.hpp"

namespace quillmere {

SplitTree::SplitTree(std::span<const std::int64_t> timestamps, std::span<const double> values,
                     double value_scale, BlockBoxes boxes)
    : time_(timestamps, value_scale),
      values_(values),
      boxes_(boxes.nodes.empty() ? block_boxes(timestamps, time_.axis, values) : std::move(boxes)) {
    nodes_.push_back(Node{0, timestamps.size() - 1});
}

void SplitTree::measure(std::size_t id) {
    Node& node = nodes_[id];
    const FarthestPoint far = farthest_point(boxes_, time_, values_.data(), node.first, node.last);
    node.split_at = far.index;
    node.distance = far.distance;
    node.measured = true;
}

std::size_t SplitTree::children(std::size_t id) {
    if (nodes_[id].left == none) {
        const Node parent = nodes_[id];
        nodes_[id].left = nodes_.size();
        nodes_.push_back(Node{parent.first, parent.split_at});
        nodes_.push_back(Node{parent.split_at, parent.last});
    }
    return nodes_[id].left;
}

std::uint64_t SplitTree::band_of(double threshold) {
    // Sign, exponent and the four leading bits of the mantissa.
    return threshold > 0.0 ? std::bit_cast<std::uint64_t>(threshold) >> 48 : 0;
}

void SplitTree::open_by_threshold(std::size_t id, double parent_threshold) {
    if (nodes_[id].last <= nodes_[id].first + 1) return;  // nothing to split
    if (!nodes_[id].measured) measure(id);
    const double threshold = std::min(nodes_[id].distance, parent_threshold);
    // Fewer than 2^47 segments are ever measured (two per point at most).
    unopened_.push_back(
        {band_of(threshold) << 47 | measured_count_++, threshold, id, nodes_[id].first});
    std::push_heap(unopened_.begin(), unopened_.end());
}

void SplitTree::open_next() {
    std::pop_heap(unopened_.begin(), unopened_.end());
    const Unopened next = unopened_.back();
    unopened_.pop_back();
    // Opening a segment scans its points again to measure its halves, and
    // on a long series a segment opened well after it was measured has
    // left the cache. The top now is the next opened unless this one's
    // halves outrank it: fetch the start of its points and its record
    // while these halves are measured.
    if (!unopened_.empty()) {
        const std::size_t first = unopened_.front().first;
        time_.prefetch(first);
        __builtin_prefetch(values_.data() + first);
        __builtin_prefetch(&nodes_[unopened_.front().id]);
    }
    thresholds_.push_back(next.threshold);
    opened_splits_.push_back(nodes_[next.id].split_at);
    const std::size_t left = children(next.id);
    open_by_threshold(left, next.threshold);
    open_by_threshold(left + 1, next.threshold);
}

// Opens every segment whose threshold lies in `band` or above. A segment's
// halves never have a higher threshold than it, so the bands open from the
// top down, and then every segment still unopened, or yet to be measured,
// lies below `band`.
void SplitTree::open_down_to(std::uint64_t band) {
    if (!root_opened_) {
        open_by_threshold(0, std::numeric_limits<double>::infinity());
        root_opened_ = true;
    }
    while (!unopened_.empty() && band_of(unopened_.front().threshold) >= band) open_next();
}

double SplitTree::kth_threshold(std::size_t k) {
    open_down_to(std::numeric_limits<std::uint64_t>::max());  // opens the root alone
    while (thresholds_.size() < k && !unopened_.empty()) open_next();
    if (k == 0) return std::numeric_limits<double>::infinity();
    if (thresholds_.size() < k) return -std::numeric_limits<double>::infinity();
    // The k-th opened lies in the lowest band opened so far: once that band
    // is open too, the k largest thresholds are all among the opened ones.
    open_down_to(band_of(thresholds_.back()));
    std::vector<double> opened = thresholds_;
    std::nth_element(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(k - 1),
                     opened.end(), std::greater<>());
    return opened[k - 1];
}

std::vector<std::size_t> SplitTree::kept_by_threshold(double epsilon) {
    open_down_to(band_of(epsilon));
    const std::size_t n = time_.size();
    std::vector<std::size_t> kept;
    std::size_t count = 0;
    for (const double threshold : thresholds_) count += threshold > epsilon;
    if (count > n / 64) {
        // Sorting many points costs more than a pass over flags.
        KeepMask keep(n, 0);
        keep[0] = 1;
        keep[n - 1] = 1;
        for (std::size_t k = 0; k < thresholds_.size(); ++k) {
            if (thresholds_[k] > epsilon) keep[opened_splits_[k]] = 1;
        }
        kept_point_indices_into(keep, kept);
        return kept;
    }
    kept.reserve(count + 2);
    for (std::size_t k = 0; k < thresholds_.size(); ++k) {
        if (thresholds_[k] > epsilon) kept.push_back(opened_splits_[k]);
    }
    kept.push_back(0);
    if (n > 1) kept.push_back(n - 1);
    std::sort(kept.begin(), kept.end());
    return kept;
}

RdpSplits::RdpSplits(std::span<const std::int64_t> timestamps, std::span<const double> values,
                     double value_scale)
    : time_(timestamps, value_scale),
      values_(values),
      boxes_(block_boxes(timestamps, time_.axis, values)),
      walked_(std::numeric_limits<double>::infinity()) {
    const std::size_t n = timestamps.size();
    if (n > 2) unsplit_.push_back(measured(0, n - 1, std::numeric_limits<double>::infinity()));
}

RdpSplits::Segment RdpSplits::measured(std::size_t first, std::size_t last, double above) const {
    return {first, last, above, farthest_point(boxes_, time_, values_.data(), first, last)};
}

double RdpSplits::distance_of(std::size_t first, std::size_t last) const {
    if (last <= first + 1) return 0.0;
    return measured(first, last, 0.0).far.distance;
}

std::size_t RdpSplits::walk(double epsilon, std::size_t limit) {
    std::size_t above = 0;
    for (const Split& split : splits_) above += split.threshold > epsilon;
    if (above > limit) return limit + 1;
    if (std::isnan(epsilon) || epsilon >= walked_) return above;
    return grow(epsilon, above, limit);
}

void RdpSplits::walk_to(double epsilon) {
    if (std::isnan(epsilon) || epsilon >= walked_) return;
    grow(epsilon, 0, std::numeric_limits<std::size_t>::max());
}

std::size_t RdpSplits::grow(double epsilon, std::size_t above, std::size_t limit) {
    // A segment splits when its threshold exceeds epsilon: its own distance
    // does, and so does the threshold of the one it was split from. Each
    // split measures its two halves.
    const auto splits = [epsilon](const Segment& segment) {
        return std::min(segment.above, segment.far.distance) > epsilon;
    };
    // Segments that stay whole are kept in place and the halves that stay
    // whole are appended after them, in the order a fresh list would have
    // them; the lists are reused from walk to walk. Near the lossless end
    // they hold millions of segments, and building them afresh at every
    // walk mapped more new memory than the splitting itself touched.
    pending_.clear();
    std::size_t whole = 0;
    for (const Segment& segment : unsplit_) {
        if (splits(segment)) {
            pending_.push_back(segment);
        } else {
            unsplit_[whole++] = segment;
        }
    }
    unsplit_.resize(whole);
    // A long series ends with nearly as many splits as points: room for
    // all of them at once spares copying them at every doubling.
    const std::size_t most_splits = values_.size() - 2;
    if (!pending_.empty() && splits_.size() >= RESERVED_FROM && splits_.capacity() < most_splits) {
        splits_.reserve(most_splits);
    }
    while (!pending_.empty() && above <= limit) {
        const Segment segment = pending_.back();
        pending_.pop_back();
        const double threshold = std::min(segment.above, segment.far.distance);
        splits_.push_back({threshold, segment.far.index});
        ++above;
        for (const auto& [first, last] : {std::pair{segment.first, segment.far.index},
                                          std::pair{segment.far.index, segment.last}}) {
            if (last <= first + 1) continue;
            const Segment half = measured(first, last, threshold);
            (splits(half) ? pending_ : unsplit_).push_back(half);
        }
    }
    // Stopped early, the segments still pending wait, measured, for the next
    // walk; the splits made stay valid for every tolerance.
    if (pending_.empty()) walked_ = epsilon;
    unsplit_.insert(unsplit_.end(), pending_.begin(), pending_.end());
    pending_.clear();
    return above > limit ? limit + 1 : above;
}

double RdpSplits::kth_threshold(std::size_t k) {
    if (k == 0) return std::numeric_limits<double>::infinity();
    // Every threshold is a distance or below one, so at least 0: walking
    // below 0 splits every segment that holds a point.
    for (;;) {
        if (std::isfinite(walked_) || walked_ < 0.0) {
            std::vector<double> above;
            for (const Split& split : splits_) {
                if (split.threshold > walked_) above.push_back(split.threshold);
            }
            if (above.size() >= k) {
                std::nth_element(above.begin(), above.begin() + static_cast<std::ptrdiff_t>(k - 1),
                                 above.end(), std::greater<>());
                return above[k - 1];
            }
            if (walked_ < 0.0) return -std::numeric_limits<double>::infinity();
        }
        // Four times smaller each time, from the largest distance left.
        double largest = 0.0;
        for (const Segment& segment : unsplit_) largest = std::max(largest, segment.far.distance);
        double epsilon = std::isfinite(walked_) ? walked_ / 4.0 : largest / 4.0;
        if (!(epsilon > largest * 1e-300) || unsplit_.empty()) epsilon = -1.0;
        walk_to(epsilon);
    }
}

}  // namespace quillmere
