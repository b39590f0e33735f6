// Buffers that are read at random positions all over, like the area heap
// and the per-point links of VW. At ten million points they span hundreds
// of megabytes, and with 4 KiB pages nearly every access there also misses
// the TLB; where the kernel offers transparent huge pages, asking for them
// takes most of those misses away. Small buffers are left as they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quillmere {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <class T>
using LargeBuffer = std::unique_ptr<T[], FreeDeleter>;

// Room for `count` objects, uninitialised, aligned at least as T requires;
// huge pages from `huge_from` bytes on.
template <class T>
LargeBuffer<T> allocate_large_buffer(std::size_t count,
                                     std::size_t huge_from = std::size_t{2} << 20) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    if (count > (static_cast<std::size_t>(-1) - huge_page) / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(T);
    const bool large = bytes >= std::max(huge_page, huge_from);
    const std::size_t alignment =
        large ? huge_page : std::max(alignof(T), alignof(std::max_align_t));
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
    if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only advice: without huge pages everything works as before.
    if (large) madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return LargeBuffer<T>(static_cast<T*>(p));
}

// A fixed number of objects in a large buffer, left uninitialised for the
// owner to fill: zeroing first would be one more pass over all of it. It
// is read in order, so huge pages only pay where the allocator maps fresh
// pages for every call anyway, beyond the largest size glibc's malloc
// keeps in its heap for reuse (32 MiB on 64-bit).
template <class T>
class LargeArray {
public:
    explicit LargeArray(std::size_t size)
        : buffer_(allocate_large_buffer<T>(size, std::size_t{32} << 20)), size_(size) {}

    T* data() { return buffer_.get(); }
    const T* data() const { return buffer_.get(); }
    std::size_t size() const { return size_; }
    T& operator[](std::size_t i) { return buffer_[i]; }
    const T& operator[](std::size_t i) const { return buffer_[i]; }
    operator std::span<const T>() const { return {buffer_.get(), size_}; }

private:
    LargeBuffer<T> buffer_;
    std::size_t size_;
};

}  // namespace quillmere
