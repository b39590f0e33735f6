// decompress and interpolate: convert, call one core routine, convert back.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <cstring>

#include "array_input.hpp"
#include "quillmere/interpolation.hpp"
#include "quillmere/stream_decoder.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace quillmere::python {

namespace {

using DecodedArrays = py::typing::Tuple<py::array_t<std::int64_t>, py::array_t<double>>;

DecodedArrays decompress(const py::bytes& data) {
    Series series;
    {
        const py::buffer_info view = py::buffer(data).request();
        series = decode_stream(static_cast<const std::uint8_t*>(view.ptr),
                               static_cast<std::size_t>(view.size));
    }
    const auto n = static_cast<py::ssize_t>(series.timestamps.size());
    py::array_t<std::int64_t> timestamps(n);
    py::array_t<double> values(n);
    if (n > 0) {
        std::memcpy(timestamps.mutable_data(), series.timestamps.data(),
                    series.timestamps.size() * sizeof(std::int64_t));
        std::memcpy(values.mutable_data(), series.values.data(),
                    series.values.size() * sizeof(double));
    }
    return DecodedArrays(py::make_tuple(std::move(timestamps), std::move(values)));
}

double interpolate(const py::array_t<std::int64_t>& timestamps, const py::array_t<double>& values,
                   std::int64_t t) {
    const FlatArray<std::int64_t> ts(timestamps);
    const FlatArray<double> vs(values);
    return interpolate_at(ts.elements(), vs.elements(), t);
}

}  // namespace

void register_decompress(py::module_& module) {
    module.def("decompress", &decompress, py::arg("data"),
               "Decompress bytes into (timestamps_ns, values) numpy arrays.");
    module.def("interpolate", &interpolate, py::arg("timestamps"), py::arg("values"), py::arg("t"),
               "Linear interpolation at timestamp t. Clamps outside data range.");
}

}  // namespace quillmere::python
