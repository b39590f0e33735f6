// compress_rdp, compress_rdp_stats, compress_vw, compress_vw_stats,
// compress_rdpn and compress_rdpn_stats: convert, call compress_series once,
// hand the stream back as bytes (with the statistics for the _stats forms).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <vector>

#include "array_input.hpp"
#include "quillmere/pipeline.hpp"
#include "registration.hpp"
#include "result_objects.hpp"

namespace py = pybind11;

namespace quillmere::python {

namespace {

using Timestamps = py::array_t<std::int64_t>;
using Values = py::array_t<double>;
using StreamAndStats = py::typing::Tuple<py::bytes, py::dict>;

// Flattens both arrays, runs compress_series once and returns only its stream, with the GIL held
// throughout.
py::bytes compress(const Timestamps& timestamps, const Values& values, SimplifyMode mode,
                   double epsilon, std::uint64_t n_out) {
    py::object stream;
    {
        // The flattened views live only for this block, so any copies they made are freed before
        // the bytes are handed back.
        const FlatArray<std::int64_t> ts(timestamps);
        const FlatArray<double> vs(values);
        // The stream is produced into stream through bytes_room(stream), and each caller passes 0
        // for the setting its method does not take.
        compress_series(ts.elements(), vs.elements(), mode, epsilon, n_out, bytes_room(stream));
    }
    // release hands over stream's reference, and reinterpret_steal adopts it without a new
    // increment, so the bytes object ends with one owner.
    return py::reinterpret_steal<py::bytes>(stream.release());
}

// Works like compress, but also collects CompressStats and returns them as a dict beside the
// bytes.
StreamAndStats compress_with_stats(const Timestamps& timestamps, const Values& values,
                                   SimplifyMode mode, double epsilon, std::uint64_t n_out) {
    CompressStats stats;
    py::object stream;
    {
        const FlatArray<std::int64_t> ts(timestamps);
        const FlatArray<double> vs(values);
        compress_series(ts.elements(), vs.elements(), mode, epsilon, n_out, bytes_room(stream),
                        &stats);
    }
    // The dict is built after the views are gone, from the plain stats struct that compress_series
    // filled.
    py::dict dict = stats_to_dict(stats);
    // Both objects are moved into the tuple, so the tuple holds the only references.
    return StreamAndStats(py::make_tuple(std::move(stream), std::move(dict)));
}

}  // namespace

// Registers six functions in plain and _stats pairs for RDP, VW and RDP-N, and each lambda fixes
// the mode and fills in the setting its method lacks.
void register_compress(py::module_& module) {
    module.def(
        "compress_rdp",
        [](const Timestamps& timestamps, const Values& values, double epsilon) {
            // RDP is driven by epsilon alone, so n_out is 0.
            return compress(timestamps, values, SimplifyMode::RDP, epsilon, 0);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("epsilon"),
        "Compress with RDP. Returns compressed bytes.");
    module.def(
        "compress_rdp_stats",
        [](const Timestamps& timestamps, const Values& values, double epsilon) {
            return compress_with_stats(timestamps, values, SimplifyMode::RDP, epsilon, 0);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("epsilon"),
        "Compress with RDP. Returns (bytes, stats_dict).");
    module.def(
        "compress_vw",
        [](const Timestamps& timestamps, const Values& values, std::size_t n_out) {
            // VW is driven by a point count, and n_out arrives as std::size_t and widens to the
            // uint64 parameter.
            return compress(timestamps, values, SimplifyMode::VW, 0.0, n_out);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("n_out"),
        "Compress with Visvalingam-Whyatt. Returns compressed bytes.");
    module.def(
        "compress_vw_stats",
        [](const Timestamps& timestamps, const Values& values, std::size_t n_out) {
            return compress_with_stats(timestamps, values, SimplifyMode::VW, 0.0, n_out);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("n_out"),
        "Compress with VW. Returns (bytes, stats_dict).");
    module.def(
        "compress_rdpn",
        [](const Timestamps& timestamps, const Values& values, std::size_t n_out, double epsilon) {
            // RDP-N takes both n_out and epsilon.
            return compress(timestamps, values, SimplifyMode::RDPN, epsilon, n_out);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("n_out"), py::arg("epsilon"),
        "Compress with RDP-N (binary-searched epsilon). Returns compressed bytes.");
    module.def(
        "compress_rdpn_stats",
        [](const Timestamps& timestamps, const Values& values, std::size_t n_out, double epsilon) {
            return compress_with_stats(timestamps, values, SimplifyMode::RDPN, epsilon, n_out);
        },
        py::arg("timestamps"), py::arg("values"), py::arg("n_out"), py::arg("epsilon"),
        "Compress with RDP-N. Returns (bytes, stats_dict).");
}

}  // namespace quillmere::python
