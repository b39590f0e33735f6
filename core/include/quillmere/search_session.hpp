// Many compressions of one series with one simplifier, as a search for a
// setting makes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere/pipeline.hpp"
#include "quillmere/simplification.hpp"
#include "quillmere/split_tree.hpp"
#include "quillmere/types.hpp"
#include "quillmere/vw.hpp"

namespace quillmere {

// A search tries one series at many settings, and the simplifier is the
// expensive part of every trial. Yet each simplifier's result for any
// setting comes from one structure that does not depend on the setting:
// RDP's and RDP-N's from the tree of RDP's splits, VW's from the order in
// which its removal process takes the points. The session builds that
// structure once, on first need (VW's order only as far as the settings
// asked for so far need it), and derives each trial's kept points from
// it; the rest of the pipeline runs as in compress_series. So compress()
// returns exactly the bytes and statistics of compress_series at the same
// setting, whatever the order of the calls. A mode without such a structure
// runs its simplifier at every call.
class SearchSession {
public:
    // Copies the series. Throws std::invalid_argument "quillmere: unknown
    // simplify mode" for a mode without a simplifier, then as
    // compress_series does for a series that cannot be compressed.
    SearchSession(std::span<const std::int64_t> timestamps, std::span<const double> values,
                  SimplifyMode mode);

    // The tree refers to the session's own copy of the values.
    SearchSession(const SearchSession&) = delete;
    SearchSession& operator=(const SearchSession&) = delete;

    // compress_series(timestamps, values, mode, epsilon, n_out, stats).
    std::vector<std::uint8_t> compress(double epsilon, std::uint64_t n_out,
                                       CompressStats* stats = nullptr);
    // The same into the room `room` gives.
    void compress(double epsilon, std::uint64_t n_out, const StreamRoom& room,
                  CompressStats* stats);

    // The statistics compress(epsilon, n_out) fills, without writing the
    // stream: a search judges most settings by these alone and writes only
    // the stream it returns.
    CompressStats measure(double epsilon, std::uint64_t n_out);

    // How many points compress(epsilon, n_out) keeps, or limit + 1 as soon
    // as it is known to keep more than limit: for a search that only needs
    // to know that a setting keeps too much, at a fraction of the cost.
    std::size_t kept_points(double epsilon, std::uint64_t n_out, std::size_t limit);

    // For RDP, when the largest error of the setting measured or compressed
    // last lies between two kept points: the farthest distance of that
    // stretch, at and above which RDP leaves it whole and below which it
    // splits it. Near its bound a search for an error bound tries just
    // either side of it: RDP's quantisation depends on epsilon alone and
    // changes little there, so that stretch decides. NaN when the largest
    // error is at a kept point, and for the other modes (VW's and RDP-N's
    // quantisation follows their simplification error, which every setting
    // changes).
    double worst_segment_setting();

    // How many times the simplifier has run over the series so far: its
    // structure counts once, however many settings it has served.
    std::size_t simplifier_runs() const { return simplifier_runs_; }

    SimplifyMode mode() const { return mode_; }
    // max(1, largest value - smallest value), as compress_series has it.
    double value_scale() const { return value_scale_; }
    std::size_t size() const { return timestamps_.size(); }

private:
    // The kept points (ascending indices) and the quantisation tolerance.
    struct Choice {
        std::vector<std::size_t> kept;
        double tolerance;
    };
    Choice choose(double epsilon, std::uint64_t n_out);
    // Whether the mode's points come from a structure built once and
    // shared by every setting (its row's shared_work).
    bool shares_simplification() const;
    double count_tolerance(const std::vector<std::size_t>& kept, double epsilon);
    double curve_error_of(const std::vector<std::size_t>& kept,
                          std::span<const double> reconstructed);
    CompressStats kept_stats(const std::vector<std::size_t>& kept, double tolerance);

    // The largest error met so far, and the kept pair it lies between when
    // it lies between two (kept later when equal).
    struct WorstError {
        double error = 0.0;
        std::optional<std::pair<std::size_t, std::size_t>> segment;
        void at_point(double e) {
            if (e > error) {
                error = e;
                segment.reset();
            }
        }
        void between(double e, std::size_t a, std::size_t b) {
            if (e > error) {
                error = e;
                segment.emplace(a, b);
            }
        }
    };
    // The errors of the stretch from kept point a to the next kept point b,
    // restored to a_value and b_value: a itself against that line unless it
    // is the first kept point (measured against its own value apart), and
    // the points strictly between them.
    void add_stretch_errors(std::size_t a, std::size_t b, double a_value, double b_value,
                            bool first, WorstError& worst);
    // Before a measurement's first add_stretch_errors.
    void start_stretch_errors();
    VwRemovalOrder& removal_order();

    std::vector<std::int64_t> timestamps_;
    std::vector<double> values_;
    SimplifyMode mode_;
    SharedWork shared_work_;  // from the mode's row of the simplifier table
    ValueRange range_;
    double value_scale_;
    std::optional<VwRemovalOrder> removal_order_;
    std::size_t simplifier_runs_ = 0;
    // RDP's splits, grown as smaller epsilons are asked for: any epsilon's
    // kept points are read off them in one pass.
    std::optional<RdpSplits> rdp_splits_;
    RdpSplits& rdp_splits();

    // Neighbouring settings share most of their segments (runs of dropped
    // points between two kept ones), and a segment's errors depend on its
    // ends alone. So the errors of long segments are remembered: the
    // simplification error by its two ends, the reconstruction error by its
    // ends and their reconstructed values (bit patterns). Both maps are
    // bounded and start afresh when full.
    struct SegmentKey {
        std::uint64_t first;
        std::uint64_t last;
        std::uint64_t first_value_bits;
        std::uint64_t last_value_bits;
        bool operator==(const SegmentKey&) const = default;
    };
    struct SegmentKeyHash {
        std::size_t operator()(const SegmentKey& key) const;
    };
    std::unordered_map<SegmentKey, double, SegmentKeyHash> simplification_errors_;
    std::unordered_map<SegmentKey, double, SegmentKeyHash> curve_errors_;
    // The kept pair around the largest error of the last measurement, if
    // that error lies between them.
    std::optional<std::pair<std::size_t, std::size_t>> last_worst_segment_;

    // What decides a setting's kept points: RDP's epsilon, VW's count of
    // points left, and the RDP tolerance that RDP-N's count resolves to. Many
    // counts keep the same points: every one at or above the series' length,
    // and for RDP-N every count whose threshold ties with another's (a
    // series that repeats itself has thousands), which narrowing to a byte
    // budget meets again and again near the boundary.
    std::uint64_t kept_points_key(double epsilon, std::uint64_t n_out);

    // The statistics measured at each such key (with epsilon, which sets the
    // quantisation) so far, with the worst pair: a search compresses the
    // setting it settles on after measuring it, and the error, a pass over
    // the whole series, is then known already; a setting that keeps the
    // same points as one measured costs no measurement at all.
    struct Measured {
        std::uint64_t epsilon_bits;
        std::uint64_t kept_points_key;
        CompressStats stats;
        std::optional<std::pair<std::size_t, std::size_t>> worst_segment;
    };
    static constexpr std::size_t MEASURED_KEPT = 64;
    std::vector<Measured> measured_;
    const Measured* measured(double epsilon, std::uint64_t key) const;

    // Working storage that one measurement leaves to the next: a trial's
    // buffers hold up to n points each, and mapping and zeroing them afresh
    // at every trial cost more than the trial's arithmetic. Once a trial
    // keeps many points, reserve_scratch gives the list of kept points room
    // for all n: only the pages a trial writes are ever mapped, and a later
    // trial that keeps a few more points than any before does not move them
    // all to a fresh, larger buffer (near the lossless end, nearly every
    // trial did).
    KeepMask keep_scratch_;
    std::vector<std::size_t> kept_scratch_;
    KeptPointsScratch coding_scratch_;
    void reserve_scratch();
};

}  // namespace quillmere
