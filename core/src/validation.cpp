#include "quillmere/validation.hpp"

#include <bit>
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

void check_point_count(std::uint64_t n) {
    if (n > MAX_POINTS) {
        throw std::invalid_argument("quillmere: too many points (" + std::to_string(n) +
                                    "); a stream holds at most 4294967295");
    }
}

}  // namespace quillmere
