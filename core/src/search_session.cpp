#include "quillmere/search_session.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "quillmere/normalised_plane.hpp"
#include "quillmere/pipeline.hpp"
#include "quillmere/rdpn.hpp"
#include "quillmere/vw.hpp"

namespace quillmere {

namespace {

SimplifyMode checked_mode(SimplifyMode mode) {
    if (!is_simplify_mode(static_cast<std::int64_t>(mode))) {
        throw std::invalid_argument("quillmere: unknown simplify mode");
    }
    return mode;
}

}  // namespace

SearchSession::SearchSession(std::span<const std::int64_t> timestamps,
                             std::span<const double> values, SimplifyMode mode)
    : timestamps_(timestamps.begin(), timestamps.end()),
      values_(values.begin(), values.end()),
      mode_(checked_mode(mode)),
      value_scale_(checked_value_scale(timestamps_, values_)) {}

std::vector<std::uint8_t> SearchSession::compress(double epsilon, std::uint64_t n_out,
                                                  CompressStats* stats) {
    return write_simplification(timestamps_, values_, mode_, simplification(epsilon, n_out), stats);
}

std::size_t SearchSession::kept_points(double epsilon, std::uint64_t n_out, std::size_t limit) {
    const std::size_t n = timestamps_.size();
    std::size_t kept;
    if (mode_ == SimplifyMode::RDP && n > 2) {
        kept = split_tree().count_kept(epsilon, limit);
    } else if (mode_ == SimplifyMode::VW || n <= 2) {
        // VW keeps exactly its target; one or two points are always kept.
        kept = std::min<std::uint64_t>(n, target_count(n, n_out));
    } else {
        const KeepMask keep = simplification(epsilon, n_out).keep;
        kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 1));
    }
    return kept > limit ? limit + 1 : kept;
}

Simplification SearchSession::simplification(double epsilon, std::uint64_t n_out) {
    const std::size_t n = timestamps_.size();
    if (mode_ == SimplifyMode::RDP) return {split_tree().keep_mask_by_threshold(epsilon), epsilon};
    if (mode_ == SimplifyMode::VW || mode_ == SimplifyMode::RDPN) {
        const std::uint64_t target = target_count(n, n_out);
        KeepMask keep;
        if (target >= n) {
            keep.assign(n, 1);
        } else if (mode_ == SimplifyMode::VW) {
            // The process down to target points drops the first n - target
            // points of the run down to two.
            const std::vector<std::uint32_t>& order = removal_order();
            keep.assign(n, 1);
            for (std::size_t k = 0; k < n - target; ++k) keep[order[k]] = 0;
        } else {
            SplitTree& tree = split_tree();
            keep = tree.keep_mask_by_threshold(rdpn_tolerance(tree, target, value_scale_));
        }
        return count_simplification(timestamps_, values_, std::move(keep), epsilon, value_scale_);
    }
    ++simplifier_runs_;
    return simplify(timestamps_, values_, mode_, epsilon, n_out, value_scale_);
}

SplitTree& SearchSession::split_tree() {
    if (!split_tree_) {
        split_tree_.emplace(timestamps_, values_, value_scale_);
        ++simplifier_runs_;
    }
    return *split_tree_;
}

const std::vector<std::uint32_t>& SearchSession::removal_order() {
    if (!removal_order_) {
        removal_order_ = vw_removal_order(timestamps_, values_, value_scale_);
        ++simplifier_runs_;
    }
    return *removal_order_;
}

}  // namespace quillmere
