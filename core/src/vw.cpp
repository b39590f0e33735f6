#include "quillmere/vw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quillmere/area_heap.hpp"
#include "quillmere/large_buffer.hpp"
#include "quillmere/normalised_plane.hpp"
#include "quillmere/validation.hpp"

namespace quillmere {

namespace {

// Everything a removal reads or writes about one point, in one place: a
// removal touches the removed point, its two neighbours and theirs, which
// lie anywhere in the series, so one cache line per point instead of one
// per array is most of the cost of a long series. The area needs no slot of
// its own: a live entry's key is the complement of exactly that area.
struct alignas(32) VwPoint {
    double x;
    double y;
    std::uint32_t prev;
    std::uint32_t next;
    std::uint32_t generation;
};

inline double area_of_key(std::uint64_t key) { return std::bit_cast<double>(~key); }

// Area of the triangle (a, b, c) at b, in this exact order of operations.
inline double triangle_area(const VwPoint* points, std::size_t a, std::size_t b, std::size_t c) {
    const VwPoint& pa = points[a];
    const VwPoint& pb = points[b];
    const VwPoint& pc = points[c];
    const double first = (pb.x - pa.x) * (pc.y - pa.y);
    const double second = (pc.x - pa.x) * (pb.y - pa.y);
    return std::fabs(first - second) * 0.5;
}

// The removal process, which can stop after any number of removals and go
// on later exactly as if it had never stopped: everything it carries from
// one removal to the next is in here.
class RemovalProcess {
public:
    RemovalProcess(std::span<const std::int64_t> timestamps, std::span<const double> values,
                   double value_scale)
        : n_(timestamps.size()), buffer_(allocate_large_buffer<VwPoint>(n_)) {
        VwPoint* points = buffer_.get();
        const TimeAxis time(timestamps, value_scale);
        for (std::size_t i = 0; i < n_; ++i) {
            points[i] = {time(timestamps[i]), values[i],
                         static_cast<std::uint32_t>(i == 0 ? 0 : i - 1),
                         static_cast<std::uint32_t>(i + 1 == n_ ? n_ - 1 : i + 1), 0u};
        }
        heap_.reserve(2 * n_);
        for (std::size_t j = 1; j + 1 < n_; ++j) {
            heap_.push({area_key(triangle_area(points, j - 1, j, j + 1)), j, 0});
        }
    }

    // Goes on until `removals` points are removed in all, reporting each
    // removed point to `removed` in order. It never depends on how many
    // points are to be left, so a shorter run is a prefix of a longer one.
    template <class OnRemoval>
    void run(std::size_t removals, OnRemoval removed) {
        VwPoint* points = buffer_.get();
        while (done_ < removals && !heap_.empty()) {
            const AreaHeapEntry entry = heap_.pop();
            const std::size_t j = entry.index;
            // Two of every three entries popped are stale, and each one's
            // check reads its point's record, a miss on a long series. The
            // next top is the next entry popped whenever this one is stale:
            // fetch its record while this one is checked and the next pop
            // walks down the heap.
            if (!heap_.empty()) __builtin_prefetch(&points[heap_.top_index()]);
            if (entry.generation != points[j].generation) continue;  // stale

            floor_ = std::max(area_of_key(entry.key), floor_);
            removed(j);
            const std::size_t p = points[j].prev;
            const std::size_t q = points[j].next;
            points[p].next = static_cast<std::uint32_t>(q);
            points[q].prev = static_cast<std::uint32_t>(p);
            ++done_;
            // The left neighbour is re-weighed and pushed before the right one.
            if (p != 0) {
                const double area = std::max(floor_, triangle_area(points, points[p].prev, p, q));
                ++points[p].generation;
                heap_.push({area_key(area), p, points[p].generation});
            }
            if (q != n_ - 1) {
                const double area = std::max(floor_, triangle_area(points, p, q, points[q].next));
                ++points[q].generation;
                heap_.push({area_key(area), q, points[q].generation});
            }
            // The next pop reads its point's record at once (to tell a stale
            // entry), and on a long series that record is a cache miss; the
            // top now is usually the one popped next, so fetch it meanwhile.
            if (!heap_.empty()) __builtin_prefetch(&points[heap_.top_index()]);
        }
    }

private:
    std::size_t n_;
    LargeBuffer<VwPoint> buffer_;
    AreaHeap heap_;
    std::size_t done_ = 0;
    double floor_ = 0.0;
};

template <class OnRemoval>
void remove_points(std::span<const std::int64_t> timestamps, std::span<const double> values,
                   double value_scale, std::size_t removals, OnRemoval removed) {
    RemovalProcess process(timestamps, values, value_scale);
    process.run(removals, removed);
}

}  // namespace

KeepMask simplify_vw(std::span<const std::int64_t> timestamps, std::span<const double> values,
                     std::uint64_t n_out, double value_scale) {
    const std::size_t n = timestamps.size();
    // The heap stores point indices in 32 bits, as the stream stores counts.
    check_point_count(n);
    const std::uint64_t target = target_count(n, n_out);
    if (n <= target) return KeepMask(n, 1);

    // Removal is tracked on its own rather than read back from the area: an
    // area that overflows to infinity (values near the largest double) must
    // not make a live point look removed, or fewer points than asked for
    // would come back.
    KeepMask keep(n, 1);
    remove_points(timestamps, values, value_scale, n - target,
                  [&keep](std::size_t j) { keep[j] = 0; });
    return keep;
}

std::vector<std::uint32_t> vw_removal_order(std::span<const std::int64_t> timestamps,
                                            std::span<const double> values, double value_scale) {
    const std::size_t n = timestamps.size();
    check_point_count(n);
    std::vector<std::uint32_t> order;
    if (n <= 2) return order;
    order.reserve(n - 2);
    remove_points(timestamps, values, value_scale, n - 2,
                  [&order](std::size_t j) { order.push_back(static_cast<std::uint32_t>(j)); });
    return order;
}

struct VwRemovalOrder::Process : RemovalProcess {
    using RemovalProcess::RemovalProcess;
};

VwRemovalOrder::VwRemovalOrder(std::span<const std::int64_t> timestamps,
                               std::span<const double> values, double value_scale) {
    check_point_count(timestamps.size());
    if (timestamps.size() > 2) {
        process_ = std::make_unique<Process>(timestamps, values, value_scale);
    }
}

VwRemovalOrder::~VwRemovalOrder() = default;

std::span<const std::uint32_t> VwRemovalOrder::first(std::size_t count) {
    if (process_ && order_.size() < count) {
        process_->run(count,
                      [this](std::size_t j) { order_.push_back(static_cast<std::uint32_t>(j)); });
    }
    return std::span<const std::uint32_t>(order_).first(std::min(count, order_.size()));
}

}  // namespace quillmere
