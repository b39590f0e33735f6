// The elements of a NumPy array argument as a flat, read-only sequence in
// row-major order, whatever the array's shape and memory layout.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <span>
#include <vector>

namespace quillmere::python {

template <typename T>
class FlatArray {
public:
    // A C-contiguous, aligned array is read in place; any other layout
    // (strided, reversed, Fortran-ordered, misaligned) is copied element by
    // element, following its strides, into a buffer owned by this object.
    // The caller's array is never written.
    explicit FlatArray(const pybind11::array_t<T>& array);

    std::span<const T> elements() const { return elements_; }

private:
    std::vector<T> copy_;
    std::span<const T> elements_;
};

extern template class FlatArray<std::int64_t>;
extern template class FlatArray<double>;

}  // namespace quillmere::python
