#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/pipeline.hpp"
#include "quillmere/search_session.hpp"
#include "quillmere/vw.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::message_of;
using quillmere::test::random_series;
using quillmere::test::RandomSeries;

namespace {

constexpr double NAN_EPSILON = std::numeric_limits<double>::quiet_NaN();
constexpr double HUGE_EPSILON = 1e300;

// A heartbeat-like trace: flat stretches, sharp spikes and a slow drift, at
// present-day epoch timestamps (where doubles lose nanoseconds).
RandomSeries ecg_like(std::size_t n) {
    RandomSeries s;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (std::size_t i = 0; i < n; ++i) {
        s.timestamps.push_back(1700000000000000000 + static_cast<std::int64_t>(i) * 4000000);
        const std::size_t phase = i % 80;
        double v = 0.1 * std::sin(static_cast<double>(i) / 50.0) + noise(rng);
        if (phase == 20) v += 1.5;
        if (phase == 21) v -= 0.4;
        if (phase >= 40 && phase < 50) v += 0.3 * std::sin(static_cast<double>(phase - 40) / 3.0);
        s.values.push_back(v);
    }
    return s;
}

struct SeriesCase {
    const char* name;
    RandomSeries series;
};

// Series where the shared structure could plausibly go wrong: ties in
// distances and areas (rounded values, straight lines, constant values),
// and the smallest series, for which nothing is simplified.
std::vector<SeriesCase> series_cases() {
    RandomSeries line;
    RandomSeries constant;
    for (std::int64_t i = 0; i < 40; ++i) {
        line.timestamps.push_back(i * 10);
        line.values.push_back(static_cast<double>(i) * 0.5);
        constant.timestamps.push_back(i * 10);
        constant.values.push_back(3.0);
    }
    // One stretch repeated end to end: each repeat's splits tie with the
    // others', so many RDP-N counts keep the same points.
    RandomSeries repeated;
    const RandomSeries stretch = random_series(37, 13);
    for (std::size_t i = 0; i < 12 * stretch.values.size(); ++i) {
        repeated.timestamps.push_back(static_cast<std::int64_t>(i) * 1000);
        repeated.values.push_back(stretch.values[i % stretch.values.size()]);
    }
    return {
        {"random", random_series(400, 11)},
        // Long enough that a measurement's kept points span several of the
        // blocks it codes them in, at most settings.
        {"long", random_series(7000, 17)},
        {"repeated", repeated},
        {"ecg_like", ecg_like(600)},
        {"tied", random_series(300, 5, 2)},
        {"line", line},
        {"constant", constant},
        {"one_point", {{5}, {2.5}}},
        {"two_points", {{5, 9}, {2.5, -1.0}}},
        {"three_points", {{5, 9, 10}, {2.5, -1.0, 7.0}}},
        // The last value lies between two levels of most widths and no
        // point is dropped: its own error is the largest.
        {"last_between_levels", {{0, 1, 2}, {0.0, 10.0, 3.0}}},
    };
}

struct Setting {
    double epsilon;
    std::uint64_t n_out;
};

// The settings a search (and anyone else) may ask for, odd ones included.
std::vector<Setting> settings_for(SimplifyMode mode, std::uint64_t n) {
    if (simplifier_of(mode).shared_work == SharedWork::RDP_SPLITS) {
        return {{0.05, 0},  {0.0, 0}, {-1.0, 0}, {NAN_EPSILON, 0}, {HUGE_EPSILON, 0}, {0.5, 0},
                {0.001, 0}, {2.0, 0}, {1e-9, 0}, {0.2, 0},         {0.05, 12345},     {0.0125, 0}};
    }
    std::vector<Setting> out;
    const std::uint64_t counts[] = {n / 2, 0,       1,     2,         3,         n - 1,    n,
                                    n + 1, 1000000, n / 3, 2 * n / 3, n / 2 + 1, n / 3 + 1};
    for (const double epsilon : {0.0, 0.01, -1.0, NAN_EPSILON}) {
        for (const std::uint64_t n_out : counts) out.push_back({epsilon, n_out});
    }
    return out;
}

std::string stats_text(const CompressStats& s) {
    return std::to_string(s.n_input) + " " + std::to_string(s.n_kept) + " " +
           std::to_string(s.bytes_raw) + " " + std::to_string(s.bytes_compressed) + " " +
           std::to_string(test::bits_of(s.ratio)) + " " +
           std::to_string(test::bits_of(s.max_error)) + " " + std::to_string(s.quant_bits);
}

// The modes whose settings share a structure built once.
const std::vector<SimplifyMode> MODES =
    test::modes_where([](const Simplifier& s) { return s.shared_work != SharedWork::NONE; });

class SessionIdentity : public ::testing::TestWithParam<SimplifyMode> {};

// The structure grows lazily, so each order of calls reaches a setting with
// a differently grown structure: forwards, backwards and shuffled must all
// give compress_series' bytes and statistics.
TEST_P(SessionIdentity, EveryCallWritesTheStreamOfCompressSeries) {
    const SimplifyMode mode = GetParam();
    for (const SeriesCase& c : series_cases()) {
        const RandomSeries& s = c.series;
        const std::vector<Setting> settings = settings_for(mode, s.timestamps.size());
        std::vector<std::size_t> forwards(settings.size());
        for (std::size_t i = 0; i < forwards.size(); ++i) forwards[i] = i;
        std::vector<std::size_t> backwards(forwards.rbegin(), forwards.rend());
        std::vector<std::size_t> shuffled = forwards;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(3));
        // From the fourth setting on: for RDP a NaN epsilon, which splits
        // nothing, comes before any other.
        std::vector<std::size_t> rotated = forwards;
        std::rotate(rotated.begin(), rotated.begin() + 3, rotated.end());
        for (const auto& order : {forwards, backwards, shuffled, rotated}) {
            SearchSession session(s.timestamps, s.values, mode);
            for (const std::size_t k : order) {
                const Setting& setting = settings[k];
                SCOPED_TRACE(std::string(c.name) + " epsilon " + std::to_string(setting.epsilon) +
                             " n_out " + std::to_string(setting.n_out));
                CompressStats expected_stats;
                const std::vector<std::uint8_t> expected = compress_series(
                    s.timestamps, s.values, mode, setting.epsilon, setting.n_out, &expected_stats);
                // Counted first from what earlier settings left open, then
                // again below once this setting's own points are.
                EXPECT_EQ(session.kept_points(setting.epsilon, setting.n_out, SIZE_MAX),
                          expected_stats.n_kept);
                // Every other setting is measured first: compress then takes
                // the error measured, which must be the one it would find.
                if (k % 2 == 0) {
                    EXPECT_EQ(stats_text(session.measure(setting.epsilon, setting.n_out)),
                              stats_text(expected_stats));
                }
                CompressStats stats;
                EXPECT_EQ(session.compress(setting.epsilon, setting.n_out, &stats), expected);
                EXPECT_EQ(stats_text(stats), stats_text(expected_stats));
                // The count alone, exact up to the limit and limit + 1 past it.
                const std::size_t kept = expected_stats.n_kept;
                EXPECT_EQ(session.kept_points(setting.epsilon, setting.n_out, SIZE_MAX), kept);
                EXPECT_EQ(session.kept_points(setting.epsilon, setting.n_out, kept), kept);
                EXPECT_EQ(session.kept_points(setting.epsilon, setting.n_out, kept - 1), kept);
                EXPECT_EQ(session.kept_points(setting.epsilon, setting.n_out, 0), 1u);
            }
            EXPECT_LE(session.simplifier_runs(), 1u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionIdentity, ::testing::ValuesIn(MODES), [](const auto& info) {
    return std::to_string(static_cast<int>(info.param));
});

// The stretch that holds RDP's largest error stays whole from its farthest
// distance up to the epsilon measured, and splits just below that distance.
TEST(SearchSession, NamesWhereTheWorstStretchOfRdpSplits) {
    const RandomSeries s = random_series(2000, 21);
    SearchSession session(s.timestamps, s.values, SimplifyMode::RDP);
    std::size_t named = 0;
    std::vector<std::pair<double, double>> named_at;
    for (const double epsilon : {0.5, 0.05, 0.01, 0.002, 0.0005}) {
        SCOPED_TRACE(epsilon);
        session.measure(epsilon, 0);
        const double distance = session.worst_segment_setting();
        named_at.emplace_back(epsilon, distance);
        if (std::isnan(distance)) continue;
        ++named;
        EXPECT_LE(distance, epsilon);
        const double below = std::nextafter(distance, 0.0);
        EXPECT_GT(session.kept_points(below, 0, SIZE_MAX),
                  session.kept_points(distance, 0, SIZE_MAX));
    }
    EXPECT_GE(named, 3u);
    // A session that never measured names the same stretch when it
    // compresses: measuring and writing find the worst stretch apart.
    for (const auto& [epsilon, distance] : named_at) {
        SearchSession fresh(s.timestamps, s.values, SimplifyMode::RDP);
        fresh.compress(epsilon, 0);
        const double found = fresh.worst_segment_setting();
        EXPECT_TRUE(found == distance || (std::isnan(found) && std::isnan(distance))) << epsilon;
    }
    // Compressing a setting measured before names its stretch again.
    for (const auto& [epsilon, distance] : named_at) {
        session.compress(epsilon, 0);
        const double again = session.worst_segment_setting();
        EXPECT_TRUE(again == distance || (std::isnan(again) && std::isnan(distance))) << epsilon;
    }
    // The other modes that share work between settings.
    for (const SimplifyMode mode : test::modes_where([](const Simplifier& entry) {
             return entry.shared_work != SharedWork::RDP_SPLITS &&
                    entry.shared_work != SharedWork::NONE;
         })) {
        SearchSession other(s.timestamps, s.values, mode);
        other.measure(0.0, 100);
        EXPECT_TRUE(std::isnan(other.worst_segment_setting()));
    }
}

// The point of the session: many settings, one run of the simplifier.
TEST(SearchSession, RunsTheSimplifierOnceForManySettings) {
    const RandomSeries s = random_series(2000, 21);
    for (const SimplifyMode mode : MODES) {
        SearchSession session(s.timestamps, s.values, mode);
        EXPECT_EQ(session.simplifier_runs(), 0u);
        for (std::uint64_t k = 2; k < 2000; k += 97) {
            session.compress(1.0 / static_cast<double>(k), k);
        }
        EXPECT_EQ(session.simplifier_runs(), 1u) << static_cast<int>(mode);
    }
}

TEST(SearchSession, RefusesWhatCompressSeriesRefuses) {
    const std::vector<std::int64_t> ts{0, 1, 1};
    const std::vector<double> vs{0.0, 1.0, 2.0};
    for (const SimplifyMode mode : test::all_modes()) {
        EXPECT_EQ(
            message_of<std::invalid_argument>([&] { SearchSession(ts, vs, mode); }),
            message_of<std::invalid_argument>([&] { compress_series(ts, vs, mode, 0.1, 2); }));
    }
    const std::vector<std::int64_t> two{0, 1};
    const std::vector<double> wide{-1.7e308, 1.7e308};
    EXPECT_EQ(
        message_of<std::invalid_argument>([&] { SearchSession(two, wide, SimplifyMode::VW); }),
        "quillmere: value range too wide (largest minus smallest value overflows a double)");
    const std::vector<double> two_values{0.0, 1.0};
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  SearchSession(two, two_values,
                                static_cast<SimplifyMode>(test::unknown_mode_code()));
              }),
              "quillmere: unknown simplify mode");
}

// The session keeps its own copy: changing the caller's arrays afterwards
// changes nothing it writes.
TEST(SearchSession, OwnsItsCopyOfTheSeries) {
    RandomSeries s = random_series(300, 4);
    SearchSession session(s.timestamps, s.values, SimplifyMode::RDP);
    const std::vector<std::uint8_t> expected =
        compress_series(s.timestamps, s.values, SimplifyMode::RDP, 0.3, 0);
    std::fill(s.values.begin(), s.values.end(), 0.0);
    EXPECT_EQ(session.compress(0.3, 0), expected);
}

// The removal order is the full process: each prefix is what the process
// drops on its way to that many points.
TEST(VwRemovalOrder, EveryPrefixIsTheProcessToThatCount) {
    const RandomSeries s = random_series(120, 9, 3);
    const double scale = test::value_scale_of(s.values);
    const std::vector<std::uint32_t> order = vw_removal_order(s.timestamps, s.values, scale);
    ASSERT_EQ(order.size(), 118u);
    for (std::uint64_t target = 2; target <= 120; ++target) {
        KeepMask keep(120, 1);
        for (std::size_t k = 0; k < 120 - target; ++k) keep[order[k]] = 0;
        EXPECT_EQ(keep, simplify_vw(s.timestamps, s.values, target, scale)) << target;
    }
    EXPECT_TRUE(
        vw_removal_order(std::vector<std::int64_t>{1, 2}, std::vector<double>{0, 1}, 1.0).empty());
}

// Grown on demand in any sequence of requests, the order is the full
// process's, prefix for prefix.
TEST(VwRemovalOrder, GrownInPiecesIsTheWholeOrder) {
    const RandomSeries s = random_series(120, 9, 3);
    const double scale = test::value_scale_of(s.values);
    const std::vector<std::uint32_t> whole = vw_removal_order(s.timestamps, s.values, scale);
    const std::vector<std::vector<std::size_t>> requests = {
        {0, 1, 2, 118}, {118}, {200}, {50, 10, 117, 60, 118, 1000}, {3, 3, 4}};
    for (const auto& counts : requests) {
        VwRemovalOrder order(s.timestamps, s.values, scale);
        for (const std::size_t count : counts) {
            const std::span<const std::uint32_t> prefix = order.first(count);
            const std::size_t expected = std::min<std::size_t>(count, whole.size());
            ASSERT_EQ(prefix.size(), expected) << count;
            EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), whole.begin())) << count;
        }
    }
    VwRemovalOrder two(std::vector<std::int64_t>{1, 2}, std::vector<double>{0, 1}, 1.0);
    EXPECT_TRUE(two.first(5).empty());
}

}  // namespace
