#include "result_objects.hpp"

namespace py = pybind11;

namespace quillmere::python {

py::bytes to_bytes(const std::vector<std::uint8_t>& stream) {
    return py::bytes(reinterpret_cast<const char*>(stream.data()),
                     static_cast<py::ssize_t>(stream.size()));
}

py::dict stats_to_dict(const CompressStats& stats) {
    py::dict dict;
    dict["n_input"] = py::int_(stats.n_input);
    dict["n_kept"] = py::int_(stats.n_kept);
    dict["bytes_raw"] = py::int_(stats.bytes_raw);
    dict["bytes_compressed"] = py::int_(stats.bytes_compressed);
    dict["ratio"] = py::float_(stats.ratio);
    dict["max_error"] = py::float_(stats.max_error);
    dict["quant_bits"] = py::int_(stats.quant_bits);
    return dict;
}

}  // namespace quillmere::python
