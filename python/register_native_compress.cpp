// compress: every method through one call that releases the GIL while the
// core works, so that threads compress separate series side by side.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "array_input.hpp"
#include "native_registration.hpp"
#include "quillmere/bounded.hpp"
#include "quillmere/pipeline.hpp"
#include "quillmere/simplification.hpp"
#include "result_objects.hpp"

namespace py = pybind11;

namespace quillmere::python {

namespace {

// The statistics' type is spelled out, unlike _quillmere's plain dict, so
// that the stub passes a strict type check.
using Statistics = py::typing::Dict<py::str, py::typing::Union<py::int_, py::float_>>;
using StreamAndStats = py::typing::Tuple<py::bytes, Statistics>;

StreamAndStats compress(const py::array_t<std::int64_t>& timestamps,
                        const py::array_t<double>& values, std::int64_t mode, double epsilon,
                        std::uint64_t n_out) {
    if (!is_simplify_mode(mode)) throw std::invalid_argument("quillmere: unknown simplify mode");
    // The arrays are flattened (copied when they are not C-contiguous and
    // aligned) while the GIL is held; the caller's arguments keep them alive
    // while the core reads them without it.
    const FlatArray<std::int64_t> ts(timestamps);
    const FlatArray<double> vs(values);
    CompressStats stats;
    py::object stream;
    {
        const py::gil_scoped_release released;
        compress_series(ts.elements(), vs.elements(), static_cast<SimplifyMode>(mode), epsilon,
                        n_out, bytes_room(stream, true), &stats);
    }
    py::dict dict = stats_to_dict(stats);
    return StreamAndStats(py::make_tuple(std::move(stream), std::move(dict)));
}

// compress without the statistics: the largest error of the decoded curve,
// which the stream does not hold, costs a pass over the whole series.
py::bytes compress_stream(const py::array_t<std::int64_t>& timestamps,
                          const py::array_t<double>& values, std::int64_t mode, double epsilon,
                          std::uint64_t n_out) {
    if (!is_simplify_mode(mode)) throw std::invalid_argument("quillmere: unknown simplify mode");
    const FlatArray<std::int64_t> ts(timestamps);
    const FlatArray<double> vs(values);
    py::object stream;
    {
        const py::gil_scoped_release released;
        compress_series(ts.elements(), vs.elements(), static_cast<SimplifyMode>(mode), epsilon,
                        n_out, bytes_room(stream, true));
    }
    return py::reinterpret_steal<py::bytes>(stream.release());
}

// The mode byte of each method, by the name the package gives it: the
// package reads its modes from here, so each number is written once, in
// the core's enum.
py::typing::Dict<py::str, py::int_> simplifier_modes() {
    py::dict modes;
    for (const Simplifier& entry : simplifiers()) {
        modes[py::str(entry.name)] = py::int_(static_cast<int>(entry.mode));
    }
    return py::typing::Dict<py::str, py::int_>(modes);
}

double smallest_reachable_bound(const py::array_t<double>& values) {
    const FlatArray<double> vs(values);
    const py::gil_scoped_release released;
    return quillmere::smallest_reachable_bound(vs.elements());
}

double checked_value_scale(const py::array_t<std::int64_t>& timestamps,
                           const py::array_t<double>& values) {
    const FlatArray<std::int64_t> ts(timestamps);
    const FlatArray<double> vs(values);
    const py::gil_scoped_release released;
    return value_scale_of(checked_value_range(ts.elements(), vs.elements()));
}

}  // namespace

void register_native_compress(py::module_& module) {
    module.def("compress", &compress, py::arg("timestamps"), py::arg("values"), py::arg("mode"),
               py::arg("epsilon"), py::arg("n_out"),
               "Compress with the simplifier whose mode byte is mode (see simplifier_modes), "
               "without holding the GIL while the core works. Returns (bytes, stats_dict).");
    module.def("compress_stream", &compress_stream, py::arg("timestamps"), py::arg("values"),
               py::arg("mode"), py::arg("epsilon"), py::arg("n_out"),
               "compress without the statistics, which cost a further pass over the series. "
               "Returns the bytes.");
    module.def("simplifier_modes", &simplifier_modes,
               "The mode byte of every simplifier, by method name, in mode order.");
    module.def("checked_value_scale", &checked_value_scale, py::arg("timestamps"),
               py::arg("values"),
               "Check a series as compress does (ValueError naming the first fault) and return "
               "its value scale, max(1, largest value - smallest value), without holding the "
               "GIL.");
    module.def("smallest_reachable_bound", &smallest_reachable_bound, py::arg("values"),
               "The smallest error bound the bounded method can promise for these values: "
               "0 for equal values, infinite when their range overflows a double.");
}

}  // namespace quillmere::python
