// RDP written out plainly, one point at a time, and long series on which
// the library's faster search must agree with it: the reference of the RDP
// and RDP-N tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "quillmere/farthest_point.hpp"
#include "quillmere/normalised_plane.hpp"
#include "quillmere/types.hpp"

namespace quillmere::test {

// The normalised time of every point, computed up front.
inline std::vector<double> plain_normalised_time(const std::vector<std::int64_t>& ts,
                                                 double value_scale) {
    const TimeAxis axis(ts, value_scale);
    std::vector<double> t(ts.size());
    for (std::size_t i = 0; i < ts.size(); ++i) t[i] = axis(ts[i]);
    return t;
}

// Every interior point of (a, b) in index order; the lowest index wins ties.
inline FarthestPoint plain_farthest(const std::vector<double>& t, const std::vector<double>& v,
                                    std::size_t a, std::size_t b) {
    const double dt = t[b] - t[a];
    const double dv = v[b] - v[a];
    const double length_squared = dv * dv + dt * dt;
    FarthestPoint best{a + 1, 0.0};
    for (std::size_t i = a + 1; i < b; ++i) {
        const double et = t[i] - t[a];
        const double ev = v[i] - v[a];
        double squared;
        if (length_squared == 0.0) {
            squared = ev * ev + et * et;
        } else {
            const double s = (ev * dv + et * dt) / length_squared;
            const double c = s > 1.0 ? 1.0 : (s < 0.0 ? 0.0 : s);
            const double rv = v[i] - (c * dv + v[a]);
            const double rt = t[i] - (c * dt + t[a]);
            squared = rv * rv + rt * rt;
        }
        const double distance = std::sqrt(squared);
        if (distance > best.distance) best = {i, distance};
    }
    return best;
}

inline KeepMask plain_rdp(const std::vector<std::int64_t>& ts, const std::vector<double>& vs,
                          double epsilon, double value_scale) {
    const std::size_t n = ts.size();
    KeepMask keep(n, 0);
    if (n >= 1) keep[0] = 1;
    if (n >= 2) keep[n - 1] = 1;
    if (n <= 2) return keep;
    const std::vector<double> t = plain_normalised_time(ts, value_scale);
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n - 1}};
    while (!stack.empty()) {
        const auto [a, b] = stack.back();
        stack.pop_back();
        if (b <= a + 1) continue;
        const FarthestPoint far = plain_farthest(t, vs, a, b);
        if (far.distance > epsilon) {
            keep[far.index] = 1;
            stack.emplace_back(a, far.index);
            stack.emplace_back(far.index, b);
        }
    }
    return keep;
}

struct LongSeries {
    const char* name;
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
};

inline void PrintTo(const LongSeries& s, std::ostream* os) { *os << s.name; }

inline std::vector<std::int64_t> every_second(std::size_t n) {
    std::vector<std::int64_t> ts(n);
    for (std::size_t i = 0; i < n; ++i) ts[i] = static_cast<std::int64_t>(i) * 1000000000;
    return ts;
}

// Hourly readings with a daily cycle, a slow drift and noise, rounded to
// tenths like a thermometer's log, and the same month repeated end to end.
// Each period has the same peaks, so a long chord's farthest point sits
// next to one of its ends and every split peels off one period: the shape
// that makes a plain search quadratic.
inline LongSeries periodic_series(std::size_t n) {
    constexpr std::size_t period = 24 * 30;
    std::mt19937_64 rng(2010);
    std::vector<double> month(period);
    for (std::size_t h = 0; h < period; ++h) {
        const double day = 8.0 * std::sin(6.283185307179586 * static_cast<double>(h % 24) / 24.0);
        const double drift = 5.0 * std::sin(6.283185307179586 * static_cast<double>(h) / period);
        const double noise = static_cast<double>(rng() % 21) / 10.0 - 1.0;
        month[h] = std::round((50.0 + day + drift + noise) * 10.0) / 10.0;
    }
    LongSeries s{"periodic", every_second(n), std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i) s.values[i] = month[i % period];
    return s;
}

// One-sided splits everywhere: spikes that shrink along the series, so the
// farthest point of every segment is its first spike and each split leaves
// all but one point on one side.
inline LongSeries shrinking_spikes(std::size_t n) {
    LongSeries s{"shrinking_spikes", every_second(n), std::vector<double>(n, 0.0)};
    for (std::size_t i = 1; i < n; i += 2) s.values[i] = static_cast<double>(n - i);
    return s;
}

// A convex ramp: the farthest point of each chord drifts towards its lower
// end, and the splits stay lopsided all the way down.
inline LongSeries convex_ramp(std::size_t n) {
    LongSeries s{"convex_ramp", every_second(n), std::vector<double>(n)};
    for (std::size_t i = 0; i < n; ++i) s.values[i] = std::exp(-static_cast<double>(i) / 64.0);
    return s;
}

// Equal peaks under a level chord: exact distance ties across the whole
// series, which only the lowest index may win.
inline LongSeries equal_peaks(std::size_t n) {
    LongSeries s{"equal_peaks", every_second(n), std::vector<double>(n, 0.0)};
    for (std::size_t i = 0; i < n; ++i) s.values[i] = (i % 48 == 13) ? 1.0 : 0.0;
    s.values[n - 1] = 0.0;
    return s;
}

// Timestamps near the present epoch, 40 ns apart: runs of several points
// convert to the same double, so the time axis has steps and flats, and
// some chords are vertical.
inline LongSeries same_double_runs(std::size_t n) {
    LongSeries s{"same_double_runs", {}, std::vector<double>(n)};
    std::mt19937_64 rng(17);
    for (std::size_t i = 0; i < n; ++i) {
        s.timestamps.push_back(1700000000000000000 + static_cast<std::int64_t>(i) * 40);
        s.values[i] = static_cast<double>(rng() % 7);
    }
    return s;
}

// A random walk scaled by `scale`, around `offset`.
inline LongSeries scaled_walk(const char* name, std::size_t n, double scale, double offset) {
    LongSeries s{name, every_second(n), std::vector<double>(n)};
    std::mt19937_64 rng(99);
    double w = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        w += static_cast<double>(rng() % 2001) / 1000.0 - 1.0;
        s.values[i] = offset + w * scale;
    }
    return s;
}

inline std::vector<LongSeries> long_series(std::size_t n) {
    return {
        periodic_series(n),
        shrinking_spikes(n),
        convex_ramp(n),
        equal_peaks(n),
        same_double_runs(n),
        scaled_walk("walk", n, 1.0, 0.0),
        // Far from zero: rounding of the first subtraction dominates.
        scaled_walk("walk_offset", n, 1e-6, 1e6),
        // Near the largest coordinates the boxes are trusted with, and past them.
        scaled_walk("walk_huge", n, 0x1p390, 0.0),
        scaled_walk("walk_beyond_trusted", n, 1e300, 0.0),
        // Chords short enough that their products underflow.
        scaled_walk("walk_tiny", n, 1e-300, 0.0),
        scaled_walk("walk_subnormal", n, 1e-320, 0.0),
    };
}

}  // namespace quillmere::test
