// decompress and interpolate: convert, call one core routine, convert back.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "array_input.hpp"
#include "quillmere/interpolation.hpp"
#include "quillmere/stream_decoder.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace quillmere::python {

namespace {

using DecodedArrays = py::typing::Tuple<py::array_t<std::int64_t>, py::array_t<double>>;

// The points are decoded straight into the arrays returned: no copy, and
// half the fresh memory of decoding into vectors first.
DecodedArrays decompress(const py::bytes& data) {
    // Makes a read-only buffer view over the bytes object, whose pointer stays valid while data is
    // alive, as the caller's argument keeps it.
    const py::buffer_info view = py::buffer(data).request();
    const auto* bytes = static_cast<const std::uint8_t*>(view.ptr);
    const auto length = static_cast<std::size_t>(view.size);
    // The count comes first so that both result arrays can be allocated at their final size of n
    // each.
    const std::size_t n = stream_point_count(bytes, length);
    py::array_t<std::int64_t> timestamps(static_cast<py::ssize_t>(n));
    py::array_t<double> values(static_cast<py::ssize_t>(n));
    // Decodes into the arrays' own memory through spans of exactly n elements.
    decode_stream_into(bytes, length, std::span<std::int64_t>(timestamps.mutable_data(), n),
                       std::span<double>(values.mutable_data(), n));
    // The tuple takes the two arrays by move, without copying their data.
    return DecodedArrays(py::make_tuple(std::move(timestamps), std::move(values)));
}

// Flattens both arrays, copying only the non-contiguous or misaligned ones, and evaluates
// interpolate_at at t.
double interpolate(const py::array_t<std::int64_t>& timestamps, const py::array_t<double>& values,
                   std::int64_t t) {
    const FlatArray<std::int64_t> ts(timestamps);
    const FlatArray<double> vs(values);
    return interpolate_at(ts.elements(), vs.elements(), t);
}

}  // namespace

// Registers decompress and interpolate with keyword names that match their parameters.
void register_decompress(py::module_& module) {
    module.def("decompress", &decompress, py::arg("data"),
               "Decompress bytes into (timestamps_ns, values) numpy arrays.");
    module.def("interpolate", &interpolate, py::arg("timestamps"), py::arg("values"), py::arg("t"),
               "Linear interpolation at timestamp t. Clamps outside data range.");
}

}  // namespace quillmere::python
