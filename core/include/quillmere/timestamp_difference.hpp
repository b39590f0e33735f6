// Differences of nanosecond timestamps as doubles, without signed overflow.
#pragma once

#include <cstdint>

namespace quillmere {

// The double nearest to the exact difference a - b. Timestamps may lie up to
// 2^64 - 1 ns apart, which a signed 64-bit difference cannot hold; the
// difference is therefore formed modulo 2^64 on unsigned values, where its
// magnitude always fits. Whenever a - b fits a signed 64-bit integer the
// result equals double(a - b), so ordinary series see plain arithmetic.
inline double timestamp_difference(std::int64_t a, std::int64_t b) {
    const auto ua = static_cast<std::uint64_t>(a);
    const auto ub = static_cast<std::uint64_t>(b);
    if (a >= b) return static_cast<double>(ua - ub);
    return -static_cast<double>(ub - ua);
}

}  // namespace quillmere
