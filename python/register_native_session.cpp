// Session: one series compressed at many settings, as the searches of the
// package do, with the simplifier's work shared between the settings.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "array_input.hpp"
#include "native_registration.hpp"
#include "quillmere/search_session.hpp"
#include "quillmere/simplification.hpp"
#include "result_objects.hpp"

namespace py = pybind11;

namespace quillmere::python {

namespace {

using Statistics = py::typing::Dict<py::str, py::typing::Union<py::int_, py::float_>>;
using StreamAndStats = py::typing::Tuple<py::bytes, Statistics>;

// The core session grows its structure as settings arrive, so two threads
// must not work in it at once; the lock is taken only after the GIL is
// released, so a thread waiting for it never blocks the interpreter.
class Session {
public:
    // Checks the mode before touching the arrays, flattens them with the GIL held, then builds the
    // SearchSession without it.
    Session(const py::array_t<std::int64_t>& timestamps, const py::array_t<double>& values,
            std::int64_t mode) {
        if (!is_simplify_mode(mode))
            throw std::invalid_argument("quillmere: unknown simplify mode");
        const FlatArray<std::int64_t> ts(timestamps);
        const FlatArray<double> vs(values);
        // Declared after ts and vs, so it is destroyed first, and the GIL is taken back before the
        // flattened views and their copies go away.
        const py::gil_scoped_release released;
        session_ = std::make_unique<SearchSession>(ts.elements(), vs.elements(),
                                                   static_cast<SimplifyMode>(mode));
    }

    // Compresses at one setting. The stream is filled under the mutex, and the statistics dict is
    // built only after both the mutex and the released GIL are given back.
    StreamAndStats compress(double epsilon, std::uint64_t n_out) {
        CompressStats stats;
        py::object stream;
        {
            const py::gil_scoped_release released;
            // The lock is taken after the release and dropped before the GIL is reacquired, so the
            // mutex is never held while this thread waits for the GIL.
            const std::lock_guard<std::mutex> lock(mutex_);
            session_->compress(epsilon, n_out, bytes_room(stream, true), &stats);
        }
        py::dict dict = stats_to_dict(stats);
        return StreamAndStats(py::make_tuple(std::move(stream), std::move(dict)));
    }

    // Uses the same locking as compress, but only the statistics are asked for, so no stream
    // object is created.
    Statistics measure(double epsilon, std::uint64_t n_out) {
        CompressStats stats;
        {
            const py::gil_scoped_release released;
            const std::lock_guard<std::mutex> lock(mutex_);
            stats = session_->measure(epsilon, n_out);
        }
        return Statistics(stats_to_dict(stats));
    }

    // Returns a plain count, so the whole body runs without the GIL and under the mutex.
    std::size_t kept_points(double epsilon, std::uint64_t n_out, std::size_t limit) {
        const py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        return session_->kept_points(epsilon, n_out, limit);
    }

    // Reads what the last measure or compress left in the session, so its answer depends on the
    // order of calls from every thread.
    double worst_segment_setting() {
        const py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        return session_->worst_segment_setting();
    }

    // Reads the session without the mutex and with the GIL held, unlike the other methods.
    double value_scale() const { return session_->value_scale(); }

    // Takes the mutex like the calls that run the simplifier, since its count changes as they run.
    std::size_t simplifier_runs() {
        const py::gil_scoped_release released;
        const std::lock_guard<std::mutex> lock(mutex_);
        return session_->simplifier_runs();
    }

private:
    // Created once in the constructor and never replaced, so every method may dereference it.
    std::unique_ptr<SearchSession> session_;
    // Guards every call into session_ except value_scale, and as a std::mutex it also makes
    // Session neither copyable nor movable.
    std::mutex mutex_;
};

}  // namespace

// Binds Session with its constructor, four methods and two read-only properties, and the
// constructor's argument types must match the py::init list exactly.
void register_native_session(py::module_& module) {
    py::class_<Session>(module, "Session",
                        "One series compressed at many settings with one simplifier. The "
                        "simplifier's work is shared between the settings; every compress "
                        "returns the very bytes and statistics of compress at that setting.")
        .def(py::init<const py::array_t<std::int64_t>&, const py::array_t<double>&, std::int64_t>(),
             py::arg("timestamps"), py::arg("values"), py::arg("mode"),
             "Copy and check the series for the simplifier whose mode byte is mode.")
        .def("compress", &Session::compress, py::arg("epsilon"), py::arg("n_out"),
             "Compress at one setting without holding the GIL. Returns (bytes, stats_dict).")
        .def("measure", &Session::measure, py::arg("epsilon"), py::arg("n_out"),
             "The stats_dict compress returns at this setting, without writing the stream "
             "(and without holding the GIL).")
        .def("kept_points", &Session::kept_points, py::arg("epsilon"), py::arg("n_out"),
             py::arg("limit"),
             "How many points compress keeps at this setting, or limit + 1 as soon as it is "
             "known to keep more than limit (often far cheaper than compressing).")
        .def("worst_segment_setting", &Session::worst_segment_setting,
             "RDP: when the largest error of the setting measured or compressed last lies "
             "between two kept points, that stretch's farthest distance (epsilon at or above "
             "it leaves the stretch whole, below it splits it). NaN otherwise, and for the "
             "other modes.")
        .def_property_readonly("value_scale", &Session::value_scale,
                               "max(1, largest value - smallest value) of the series, as compress "
                               "has it.")
        .def_property_readonly("simplifier_runs", &Session::simplifier_runs,
                               "How many times the simplifier has run over the series.");
}

}  // namespace quillmere::python
