/*
 * Views a NumPy array of int64 or double as a row-major span: in place when the array is
 * C-contiguous and aligned, and otherwise by walking its strides into an owned vector that the
 * span then covers.
 */
#include "array_input.hpp"

#include <cstddef>
#include <cstring>

namespace py = pybind11;

namespace quillmere::python {

template <typename T>
FlatArray<T>::FlatArray(const py::array_t<T>& array) {
    const auto count = static_cast<std::size_t>(array.size());
    const auto* base = reinterpret_cast<const unsigned char*>(array.data());
    // Reading T directly needs T's alignment, but the memcpy below needs none.
    const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(T) == 0;
    if ((array.flags() & py::array::c_style) != 0 && aligned) {
        elements_ = std::span<const T>(reinterpret_cast<const T*>(base), count);
        return;
    }
    copy_.resize(count);
    const auto ndim = static_cast<std::size_t>(array.ndim());
    std::vector<py::ssize_t> index(ndim, 0);
    py::ssize_t offset = 0;  // byte offset of the element at `index`
    for (std::size_t k = 0; k < count; ++k) {
        std::memcpy(&copy_[k], base + offset, sizeof(T));
        // Advance the index in row-major order, like an odometer.
        for (std::size_t d = ndim; d-- > 0;) {
            offset += array.strides(static_cast<py::ssize_t>(d));
            if (++index[d] < array.shape(static_cast<py::ssize_t>(d))) break;
            // This undoes the whole dimension. With shape (2,3) and strides (8,16), leaving [0][2]
            // brings the offset to 48, which drops back to 0 here, and then dimension 0 adds 8 to
            // reach [1][0].
            offset -= array.strides(static_cast<py::ssize_t>(d)) * index[d];
            index[d] = 0;
        }
    }
    elements_ = std::span<const T>(copy_.data(), count);
}

template class FlatArray<std::int64_t>;
template class FlatArray<double>;

}  // namespace quillmere::python
