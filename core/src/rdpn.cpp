#include "quillmere/rdpn.hpp"

#include <algorithm>
#include <cstddef>

#include "quillmere/normalised_plane.hpp"
#include "quillmere/rdp.hpp"

namespace quillmere {

namespace {

std::size_t count_kept(const KeepMask& keep) {
    std::size_t count = 0;
    for (const std::uint8_t flag : keep) count += flag != 0;
    return count;
}

}  // namespace

KeepMask simplify_rdpn(std::span<const std::int64_t> timestamps, std::span<const double> values,
                       std::uint64_t n_out, double value_scale) {
    const std::size_t n = timestamps.size();
    const std::uint64_t target = target_count(n, n_out);
    if (n <= target) return KeepMask(n, 1);

    constexpr int max_trials = 50;
    constexpr double relative_stop_width = 1e-9;
    double hi = std::max(1.0, value_scale);
    double lo = 0.0;
    KeepMask best = simplify_rdp(timestamps, values, hi, value_scale);
    for (int trial = 0; trial < max_trials; ++trial) {
        const double mid = (hi + lo) * 0.5;
        KeepMask attempt = simplify_rdp(timestamps, values, mid, value_scale);
        if (count_kept(attempt) <= target) {
            best = std::move(attempt);
            hi = mid;
        } else {
            lo = mid;
        }
        if (hi > 0.0 && (hi - lo) / hi < relative_stop_width) break;
    }
    return best;
}

}  // namespace quillmere
