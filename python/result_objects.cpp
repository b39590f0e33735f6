/*
 * Turns core results into Python objects: a finished stream vector is copied into a bytes object,
 * a writer's request for room becomes a fresh bytes object that the writer fills in place, and
 * compression statistics become a dict of Python ints and floats.
 */
#include "result_objects.hpp"

#include <cstddef>
#include <optional>

namespace py = pybind11;

namespace quillmere::python {

py::bytes to_bytes(const std::vector<std::uint8_t>& stream) {
    return py::bytes(reinterpret_cast<const char*>(stream.data()),
                     static_cast<py::ssize_t>(stream.size()));
}

StreamRoom bytes_room(py::object& bytes, bool gil_released) {
    return [&bytes, gil_released](std::size_t size) {
        std::optional<py::gil_scoped_acquire> held;
        if (gil_released) held.emplace();
        // A null source pointer makes a bytes object of `size` uninitialised bytes, so the writer
        // must fill every byte it asks for.
        PyObject* created = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size));
        // On failure Python has already set its error, which this exception carries back to the
        // Python caller.
        if (created == nullptr) throw py::error_already_set();
        // Taking over the new reference makes `bytes` its only owner; the assignment releases
        // whatever object `bytes` held before.
        bytes = py::reinterpret_steal<py::object>(created);
        return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(created));
    };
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
