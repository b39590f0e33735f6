// Visvalingam–Whyatt simplification down to a point count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quillmere/types.hpp"

namespace quillmere {

// Removes the interior point of smallest effective area until
// target_count(n, n_out) points remain. Equal areas are decided by the
// binary heap below, whose exact push and pop rules are part of the result.
KeepMask simplify_vw(std::span<const std::int64_t> timestamps, std::span<const double> values,
                     std::uint64_t n_out, double value_scale);

// Every interior point in the order the removal process takes them, down
// to the two ends (empty for n <= 2). simplify_vw to a target of k < n
// points drops exactly the first n - k of them.
std::vector<std::uint32_t> vw_removal_order(std::span<const std::int64_t> timestamps,
                                            std::span<const double> values, double value_scale);

// The same order grown on demand: the process runs only as far as the
// longest prefix asked for so far and resumes from there, so a caller that
// needs few removals pays for few.
class VwRemovalOrder {
public:
    VwRemovalOrder(std::span<const std::int64_t> timestamps, std::span<const double> values,
                   double value_scale);
    ~VwRemovalOrder();
    VwRemovalOrder(const VwRemovalOrder&) = delete;
    VwRemovalOrder& operator=(const VwRemovalOrder&) = delete;

    // The first `count` points the process removes (all n - 2 interior
    // ones when count is larger).
    std::span<const std::uint32_t> first(std::size_t count);

private:
    struct Process;
    std::unique_ptr<Process> process_;
    std::vector<std::uint32_t> order_;
};

}  // namespace quillmere
