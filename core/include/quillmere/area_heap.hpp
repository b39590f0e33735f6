// The max-heap of effective areas behind Visvalingam–Whyatt. Its arrangement
// decides which of several equal areas goes first, so push and pop follow a
// fixed procedure (the classic array heap: sift up on push; on pop, move the
// hole down along the larger child, preferring the right one on equal keys,
// then sift the former last entry up from where the hole ends).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere {

struct AreaHeapEntry {
    std::uint64_t key;         // complement of the area's bit pattern: larger key, smaller area
    std::uint64_t index;       // the point this entry speaks for
    std::uint64_t generation;  // the point's generation when the entry was pushed
};

// Areas are never negative, so complementing the bit pattern orders keys as
// the reverse of the areas.
inline std::uint64_t area_key(double area) { return ~std::bit_cast<std::uint64_t>(area); }

class AreaHeap {
public:
    void reserve(std::size_t n) { entries_.reserve(n); }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    const std::vector<AreaHeapEntry>& entries() const { return entries_; }

    void push(const AreaHeapEntry& entry) {
        entries_.push_back(entry);
        sift_up(entries_.size() - 1, entry);
    }

    // Requires a non-empty heap.
    AreaHeapEntry pop() {
        const AreaHeapEntry top = entries_[0];
        const std::size_t m = entries_.size();
        if (m >= 2) {
            const AreaHeapEntry last_entry = entries_[m - 1];
            entries_.pop_back();
            const std::size_t remaining = m - 1;
            const std::size_t inner = (remaining - 1) / 2;
            std::size_t hole = 0;
            while (hole < inner) {
                std::size_t child = 2 * hole + 2;
                if (entries_[child].key < entries_[child - 1].key) --child;
                entries_[hole] = entries_[child];
                hole = child;
            }
            if (hole == inner && remaining % 2 == 0) {
                entries_[hole] = entries_[remaining - 1];
                hole = remaining - 1;
            }
            sift_up(hole, last_entry);
        } else {
            entries_.pop_back();
        }
        return top;
    }

private:
    // Places `entry` at `hole` or above it, passing only parents with a
    // strictly smaller key.
    void sift_up(std::size_t hole, const AreaHeapEntry& entry) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(entries_[parent].key < entry.key)) break;
            entries_[hole] = entries_[parent];
            hole = parent;
        }
        entries_[hole] = entry;
    }

    std::vector<AreaHeapEntry> entries_;
};

}  // namespace quillmere
