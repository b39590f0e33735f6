// Checks a series before anything is computed from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmere {

// The stream stores point counts as unsigned 32-bit fields.
inline constexpr std::uint64_t MAX_POINTS = 4294967295u;

// Throws std::invalid_argument naming the first fault: different lengths,
// no points, timestamps not strictly increasing, a non-finite value.
void validate_series(std::span<const std::int64_t> timestamps, std::span<const double> values);

// The smallest and the largest of values that are all finite (the result
// for none is +inf and -inf).
struct ValueRange {
    double lo;
    double hi;
};
ValueRange value_range(std::span<const double> values);

// validate_series, then the range of the values it checked.
ValueRange validated_range(std::span<const std::int64_t> timestamps,
                           std::span<const double> values);

// Whether timestamps[i] > timestamps[i - 1] for every i in [begin, end),
// where begin >= 1: one verdict for the stretch, without an early exit.
bool timestamps_increase(const std::int64_t* timestamps, std::size_t begin, std::size_t end);

// Throws std::invalid_argument when a series of n points cannot be described
// by a stream header. Kept apart from validate_series so that it can be
// tested without four billion points.
void check_point_count(std::uint64_t n);

}  // namespace quillmere
