// Timestamps against a regular clock of step P / Q nanoseconds: the packed
// form stores how many ticks lie between kept points and how far each point
// is from its tick, which for a sampled series are small numbers and zeros
// instead of deltas of millions of nanoseconds.
//
// Tick I of the clock is round(I * P / Q), halves up, modulo 2^64, computed
// without overflow as floor(I / Q) * P + floor(((I mod Q) * P + floor(Q / 2)) / Q).
// Everything is integer arithmetic modulo 2^64, so any deltas can be stored
// against any clock and restored exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmere {

// A step is usable when (Q - 1) * P + floor(Q / 2) < 2^63, so that the
// second term of a tick never overflows.
bool is_usable_clock(std::uint64_t step_num, std::uint64_t step_den);

// Tick `index` of a usable clock (std::invalid_argument for another).
std::uint64_t clock_tick(std::uint64_t index, std::uint64_t step_num, std::uint64_t step_den);

struct ClockFit {
    // I_i - I_{i-1} for the nearest tick I_i of each point's elapsed time
    // (I_0 = 0, the first point being the clock's origin).
    std::vector<std::uint64_t> index_gaps;
    // ZigZag of elapsed time minus the tick, modulo 2^64.
    std::vector<std::uint64_t> residuals;
    // How many residuals differ from the one before (the first from 0): a
    // late first tick moves every residual alike, which costs little.
    std::size_t residual_changes = 0;
};

// The deltas of a series (after its first point) against a usable clock,
// throwing std::invalid_argument for any other. The nearest tick is found
// in binary64, so it is only a guess for elapsed times beyond 2^53 ns (104
// days); the residuals make up any difference.
ClockFit fit_clock(std::span<const std::uint64_t> deltas, std::uint64_t step_num,
                   std::uint64_t step_den);

// The deltas that index gaps and ZigZag residuals of equal count stand for
// on a usable clock (std::invalid_argument otherwise): the reverse of
// fit_clock.
std::vector<std::uint64_t> clock_deltas(std::span<const std::uint64_t> index_gaps,
                                        std::span<const std::uint64_t> residuals,
                                        std::uint64_t step_num, std::uint64_t step_den);

}  // namespace quillmere
