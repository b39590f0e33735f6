// The packed form's compiled steps: a plain stream's payload varints as a
// NumPy column and back, and timestamp deltas against a regular clock and
// back.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "native_registration.hpp"
#include "quillmere/clock_fit.hpp"
#include "quillmere/varint_columns.hpp"
#include "result_objects.hpp"

namespace py = pybind11;

namespace quillmere::python {

namespace {

using Column = py::array_t<std::uint64_t>;
using ContiguousColumn = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;
using ReadResult = py::typing::Tuple<Column, py::int_, py::bool_>;
using FitResult = py::typing::Tuple<Column, Column, py::int_>;

// The vector's buffer becomes the array's, owned by a capsule: no copy.
Column adopt(std::vector<std::uint64_t>&& values) {
    // The vector moves onto the heap so that its buffer keeps a fixed address for as long as the
    // capsule lives.
    auto owned = std::make_unique<std::vector<std::uint64_t>>(std::move(values));
    const auto size = static_cast<py::ssize_t>(owned->size());
    // Size and data are read before ownership moves, since owned is empty after release.
    const std::uint64_t* data = owned->data();
    py::capsule owner(owned.get(),
                      [](void* p) { delete static_cast<std::vector<std::uint64_t>*>(p); });
    // Ownership is released only after the capsule exists, so if constructing the capsule throws,
    // unique_ptr still frees the vector. After this point, only the capsule's destructor deletes
    // it.
    owned.release();
    // The array points at the vector's data with the capsule as its base, so the buffer is freed
    // when the last array referring to it goes away.
    return Column(size, data, owner);
}

// Returns the decoded values, the byte position after the last one and the shortest flag, each
// converted only after the GIL is back.
ReadResult read_varints(const py::bytes& data, std::size_t position, std::size_t count) {
    // bytes are immutable and the caller's reference keeps them alive, so
    // they are read in place without the GIL.
    const py::buffer_info view = py::buffer(data).request();
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view.ptr),
                                              static_cast<std::size_t>(view.size));
    VarintColumn column;
    {
        const py::gil_scoped_release released;
        column = quillmere::read_varints(bytes, position, count);
    }
    // The Python ints are made here, with the GIL held again, and never inside the released block.
    const py::int_ end(column.end);
    const py::bool_ shortest(column.shortest);
    return ReadResult(py::make_tuple(adopt(std::move(column.values)), end, shortest));
}

// pybind11 converts ContiguousColumn arguments to C-contiguous uint64 (forcecast), so data() and
// size() describe a flat run of elements.
std::span<const std::uint64_t> elements(const ContiguousColumn& column) {
    return {column.data(), static_cast<std::size_t>(column.size())};
}

// The varints are encoded into a vector without the GIL, then turned into bytes by to_bytes once
// the GIL is held again.
py::bytes write_varints(const ContiguousColumn& values) {
    std::vector<std::uint8_t> out;
    {
        const py::gil_scoped_release released;
        out = quillmere::write_varints(elements(values));
    }
    return to_bytes(out);
}

// Holds no Python object while the GIL is released, so the whole call runs without it.
std::size_t varints_size(const ContiguousColumn& values) {
    const py::gil_scoped_release released;
    return quillmere::varints_size(elements(values));
}

// Both result columns are adopted from the fit's vectors without copying, and changes goes back as
// a Python int.
FitResult fit_clock(const ContiguousColumn& deltas, std::uint64_t step_num,
                    std::uint64_t step_den) {
    ClockFit fit;
    {
        const py::gil_scoped_release released;
        fit = quillmere::fit_clock(elements(deltas), step_num, step_den);
    }
    const py::int_ changes(fit.residual_changes);
    return FitResult(
        py::make_tuple(adopt(std::move(fit.index_gaps)), adopt(std::move(fit.residuals)), changes));
}

// The two columns are handed to the core as they are, and their lengths are not compared here.
Column clock_deltas(const ContiguousColumn& index_gaps, const ContiguousColumn& residuals,
                    std::uint64_t step_num, std::uint64_t step_den) {
    std::vector<std::uint64_t> deltas;
    {
        const py::gil_scoped_release released;
        deltas =
            quillmere::clock_deltas(elements(index_gaps), elements(residuals), step_num, step_den);
    }
    return adopt(std::move(deltas));
}

}  // namespace

// Registers the varint pair and the clock pair, each reading its columns through ContiguousColumn,
// except read_varints, which reads bytes.
void register_native_packed(py::module_& module) {
    module.def("read_varints", &read_varints, py::arg("data"), py::arg("position"),
               py::arg("count"),
               "Read count varints from position on as decompress reads them. Returns (values, "
               "end, shortest): the values as uint64, the position after the last, and whether "
               "each is in the form the stream writer gives its value. Raises RuntimeError "
               "\"quillmere: corrupt stream\" when the bytes do not hold count varints.");
    module.def("write_varints", &write_varints, py::arg("values"),
               "The varints of the values (uint64), each in the form the stream writer gives "
               "it, one after the other.");
    module.def("varints_size", &varints_size, py::arg("values"),
               "The number of bytes write_varints gives for the values (uint64).");
    module.def("fit_clock", &fit_clock, py::arg("deltas"), py::arg("step_num"), py::arg("step_den"),
               "Timestamp deltas (uint64) against the clock whose tick I is round(I * step_num / "
               "step_den) ns, halves up, modulo 2^64. Returns (index_gaps, residuals, changes): "
               "the gaps between the nearest ticks, the ZigZag of each elapsed time minus its "
               "tick, and how many residuals differ from the one before (the first from 0).");
    module.def("clock_deltas", &clock_deltas, py::arg("index_gaps"), py::arg("residuals"),
               py::arg("step_num"), py::arg("step_den"),
               "The timestamp deltas (uint64) that fit_clock's index gaps and residuals stand "
               "for.");
}

}  // namespace quillmere::python
