// The max-heap of effective areas behind Visvalingam–Whyatt. Its arrangement
// decides which of several equal areas goes first, so push and pop follow a
// fixed procedure (the classic array heap: sift up on push; on pop, move the
// hole down along the larger child, preferring the right one on equal keys,
// then sift the former last entry up from where the hole ends). Only the
// memory layout is free, and it is chosen for the pop, which walks from the
// top to the bottom of a heap far larger than the cache on every removal.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quillmere/large_buffer.hpp"

namespace quillmere {

struct AreaHeapEntry {
    std::uint64_t key;         // complement of the area's bit pattern: larger key, smaller area
    std::uint64_t index;       // the point this entry speaks for
    std::uint64_t generation;  // the point's generation when the entry was pushed
};

// Areas are never negative, so complementing the bit pattern orders keys as
// the reverse of the areas.
inline std::uint64_t area_key(double area) { return ~std::bit_cast<std::uint64_t>(area); }

// Index and generation are stored in 32 bits each, which holds any series a
// stream can describe (at most 2^32 - 1 points, and a generation never
// exceeds the number of points).
class AreaHeap {
public:
    void reserve(std::size_t capacity) {
        if (capacity > capacity_) reallocate(capacity);
    }
    bool empty() const { return size_ == 0; }
    // The point the next pop would return, if nothing is pushed before it.
    // Requires a non-empty heap.
    std::uint64_t top_index() const { return slots_[0].index; }
    std::size_t size() const { return size_; }

    void push(const AreaHeapEntry& entry) {
        if (size_ == capacity_) reallocate(capacity_ < 8 ? 16 : 2 * capacity_);
        ++size_;
        sift_up(size_ - 1, to_slot(entry));
    }

    // Requires a non-empty heap.
    AreaHeapEntry pop() {
        const Slot top = slots_[0];
        const std::size_t m = size_;
        --size_;
        if (m >= 2) {
            const Slot last_entry = slots_[m - 1];
            const std::size_t remaining = m - 1;
            const std::size_t inner = (remaining - 1) / 2;
            std::size_t hole = 0;
            while (hole < inner) {
                std::size_t child = 2 * hole + 2;
                // The eight great-grandchildren of `hole` fill two cache
                // lines (see reallocate): fetched three levels ahead, they
                // are on their way while two levels are decided, where one
                // level ahead left most of a miss to wait for.
                if (8 * hole + 7 < remaining) {
                    __builtin_prefetch(&slots_[8 * hole + 7]);
                    __builtin_prefetch(&slots_[8 * hole + 11]);
                }
                if (slots_[child].key < slots_[child - 1].key) --child;
                slots_[hole] = slots_[child];
                hole = child;
            }
            if (hole == inner && remaining % 2 == 0) {
                slots_[hole] = slots_[remaining - 1];
                hole = remaining - 1;
            }
            sift_up(hole, last_entry);
        }
        return {top.key, top.index, top.generation};
    }

private:
    // 16 bytes, so that the two children of an entry always share a cache
    // line and so do its four grandchildren.
    struct Slot {
        std::uint64_t key;
        std::uint32_t index;
        std::uint32_t generation;
    };
    static constexpr std::size_t line = 64;
    static constexpr std::size_t slots_per_line = line / sizeof(Slot);

    static Slot to_slot(const AreaHeapEntry& e) {
        return {e.key, static_cast<std::uint32_t>(e.index),
                static_cast<std::uint32_t>(e.generation)};
    }

    // Places `entry` at `hole` or above it, passing only parents with a
    // strictly smaller key.
    void sift_up(std::size_t hole, const Slot& entry) {
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!(slots_[parent].key < entry.key)) break;
            slots_[hole] = slots_[parent];
            hole = parent;
        }
        slots_[hole] = entry;
    }

    // Entry 3 starts a cache line, and so does every entry 4k + 3. Then the
    // children 2i+1 and 2i+2 of any entry lie in one line, the grandchildren
    // 4i+3 ... 4i+6 fill exactly one line, and the great-grandchildren
    // 8i+7 ... 8i+14 exactly two.
    void reallocate(std::size_t capacity) {
        auto storage = allocate_large_buffer<Slot>(capacity + slots_per_line);
        const auto address = reinterpret_cast<std::uintptr_t>(storage.get() + 3);
        const std::size_t misalignment = address % line;
        const std::size_t shift = misalignment == 0 ? 0 : (line - misalignment) / sizeof(Slot);
        Slot* slots = storage.get() + shift;
        for (std::size_t i = 0; i < size_; ++i) slots[i] = slots_[i];
        storage_ = std::move(storage);
        slots_ = slots;
        capacity_ = capacity;
    }

    LargeBuffer<Slot> storage_;
    Slot* slots_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quillmere
