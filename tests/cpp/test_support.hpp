// Small helpers shared by the core's test executables.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/rdp.hpp"
#include "quillmere/simplification.hpp"
#include "quillmere/types.hpp"

namespace quillmere::test {

using Indices = std::vector<std::size_t>;

// The positions whose flag is set, which reads better in a failure message
// than a mask of ones and zeros.
inline Indices kept_indices(const KeepMask& keep) {
    Indices out;
    for (std::size_t i = 0; i < keep.size(); ++i) {
        if (keep[i] != 0) out.push_back(i);
    }
    return out;
}

// The what() text of the exception of type E that f throws. Anything else
// comes back as a marker that no expected message can equal, so a failing
// comparison shows what actually happened.
template <class E, class F>
std::string message_of(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<different exception type: ") + e.what() + ">";
    }
    return "<no exception>";
}

inline std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

inline std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
    std::vector<std::uint64_t> out;
    out.reserve(values.size());
    for (const double v : values) out.push_back(bits_of(v));
    return out;
}

struct RandomSeries {
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
};

// A random walk at irregular, strictly increasing timestamps, the kind of
// signal the simplifiers are meant for. `levels` > 0 rounds values to that
// many distinct steps per unit, which makes equal distances and areas common.
inline RandomSeries random_series(std::size_t n, std::uint64_t seed, int levels = 0,
                                  std::int64_t first_timestamp = 0) {
    std::mt19937_64 rng(seed);
    RandomSeries s;
    s.timestamps.reserve(n);
    s.values.reserve(n);
    std::int64_t t = first_timestamp;
    double v = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        t += 1 + static_cast<std::int64_t>(rng() % 1000);
        v += (static_cast<double>(rng() % 2001) - 1000.0) / 1000.0;
        const double stored =
            levels > 0 ? static_cast<double>(static_cast<std::int64_t>(v * levels)) / levels : v;
        s.timestamps.push_back(t);
        s.values.push_back(stored);
    }
    return s;
}

// max(1, largest - smallest), the extent the pipeline gives the time axis.
inline double value_scale_of(const std::vector<double>& values) {
    double lo = values.empty() ? 0.0 : values[0];
    double hi = lo;
    for (const double v : values) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    const double range = hi - lo;
    return range < 1.0 ? 1.0 : range;
}

// A small series, a requested point count and the indices a count-driven
// simplifier must keep: the row type of the VW and RDP-N case tables.
struct CountCase {
    const char* name;
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
    std::uint64_t n_out;
    double value_scale;
    Indices kept;
};

inline void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

// RDP's kept points as a flag per point, the form its cases are written in.
inline KeepMask simplify_rdp(std::span<const std::int64_t> timestamps,
                             std::span<const double> values, double epsilon, double value_scale) {
    KeepMask keep(timestamps.size(), 0);
    for (const std::size_t i : rdp_kept_points(timestamps, values, epsilon, value_scale)) {
        keep[i] = 1;
    }
    return keep;
}

// A mode value without a simplifier: one past the largest the table has.
inline std::int64_t unknown_mode_code() {
    std::int64_t largest = 0;
    for (const Simplifier& entry : simplifiers()) {
        largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(entry.mode));
    }
    return largest + 1;
}

// Every mode whose row satisfies `keep`, in table order.
template <typename Predicate>
std::vector<SimplifyMode> modes_where(Predicate keep) {
    std::vector<SimplifyMode> modes;
    for (const Simplifier& entry : simplifiers()) {
        if (keep(entry)) modes.push_back(entry.mode);
    }
    return modes;
}

inline std::vector<SimplifyMode> all_modes() {
    return modes_where([](const Simplifier&) { return true; });
}

}  // namespace quillmere::test
