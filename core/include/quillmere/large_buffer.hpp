// Buffers of a size proportional to the series, which their owners fill
// themselves: allocated uninitialised, because zeroing first would be one
// more pass over hundreds of megabytes at ten million points.
//
// They do not ask for transparent huge pages. Huge pages made VW about a
// tenth faster on repeated calls, but wherever the kernel had to compact
// memory to find them, a fresh process's first call took up to 40 times
// as long to fill 80 MB, and a first VW call at 2x10^6 points half as long
// again as without them: a cost a caller cannot foresee, on the call most
// callers make only once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace quillmere {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <class T>
using LargeBuffer = std::unique_ptr<T[], FreeDeleter>;

// Room for `count` objects, uninitialised, aligned at least as T requires.
template <class T>
LargeBuffer<T> allocate_large_buffer(std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    constexpr std::size_t alignment = std::max(alignof(T), alignof(std::max_align_t));
    if (count > (static_cast<std::size_t>(-1) - alignment) / sizeof(T)) throw std::bad_alloc();
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t bytes = count * sizeof(T);
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
    if (p == nullptr) throw std::bad_alloc();
    return LargeBuffer<T>(static_cast<T*>(p));
}

// A fixed number of objects in a large buffer, for the owner to fill.
template <class T>
class LargeArray {
public:
    explicit LargeArray(std::size_t size) : buffer_(allocate_large_buffer<T>(size)), size_(size) {}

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
