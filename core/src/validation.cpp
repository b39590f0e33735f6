#include "quillmere/validation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillmere {

void validate_series(std::span<const std::int64_t> timestamps, std::span<const double> values) {
    if (timestamps.size() != values.size()) {
        throw std::invalid_argument("quillmere: timestamps and values have different lengths");
    }
    const std::size_t n = timestamps.size();
    if (n == 0) {
        throw std::invalid_argument("quillmere: empty input");
    }
    check_point_count(n);
    // The whole ordering scan runs before the finiteness scan, so a series
    // with both faults always reports the ordering one.
    for (std::size_t i = 1; i < n; ++i) {
        if (timestamps[i] <= timestamps[i - 1]) {
            throw std::invalid_argument("quillmere: timestamps not strictly increasing at index " +
                                        std::to_string(static_cast<std::uint64_t>(i)));
        }
    }
    constexpr std::uint64_t exponent_mask = 0x7FF0000000000000u;
    for (std::size_t i = 0; i < n; ++i) {
        // All exponent bits set: an infinity or a NaN of any sign and payload.
        if ((std::bit_cast<std::uint64_t>(values[i]) & exponent_mask) == exponent_mask) {
            throw std::invalid_argument("quillmere: non-finite value at index " +
                                        std::to_string(static_cast<std::uint64_t>(i)));
        }
    }
}

ValueRange value_range(std::span<const double> values) {
    // Four running pairs rather than one: the comparisons of one value do
    // not wait for those of the previous one. The values are finite, so
    // min and max need no care for NaN.
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::array<double, 4> lo = {inf, inf, inf, inf};
    std::array<double, 4> hi = {-inf, -inf, -inf, -inf};
    std::size_t i = 0;
    for (; i + 4 <= values.size(); i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            lo[k] = std::min(lo[k], values[i + k]);
            hi[k] = std::max(hi[k], values[i + k]);
        }
    }
    for (; i < values.size(); ++i) {
        lo[0] = std::min(lo[0], values[i]);
        hi[0] = std::max(hi[0], values[i]);
    }
    return {std::min(std::min(lo[0], lo[1]), std::min(lo[2], lo[3])),
            std::max(std::max(hi[0], hi[1]), std::max(hi[2], hi[3]))};
}

void check_point_count(std::uint64_t n) {
    if (n > MAX_POINTS) {
        throw std::invalid_argument("quillmere: too many points (" + std::to_string(n) +
                                    "); a stream holds at most 4294967295");
    }
}

}  // namespace quillmere
