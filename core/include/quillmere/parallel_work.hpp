// Work on a long series split over the machine's cores, for the few steps
// whose parts are independent.
#pragma once

#include <cstddef>
#include <functional>

namespace quillmere {

// Passes over a whole series run on every core from this many points on:
// below it, starting the helpers costs more than they save.
inline constexpr std::size_t PARALLEL_SERIES_FROM = std::size_t{1} << 18;

// How many workers run_workers would use for `parts` independent parts: one
// per core the machine has, at most one per part, at least one.
std::size_t worker_count(std::size_t parts);

// Calls work(w) for every w in [0, workers): w = 0 on the calling thread,
// the others on threads of their own (as many as can be had; a thread
// that cannot be started leaves its w uncalled, so the work must not
// depend on every w running). Returns when every call has returned, and
// then rethrows the first exception any call threw.
void run_workers(std::size_t workers, const std::function<void(std::size_t)>& work);

}  // namespace quillmere
