#include <pybind11/pybind11.h>

#include "registration.hpp"

namespace {

const char* version() { return "0.2.0"; }

}  // namespace

PYBIND11_MODULE(_quillmere, module) {
    // UTF-8 with an en dash after the first word.
    module.doc() =
        "quillmere \xe2\x80\x93 lossy time-series compression (C++ core, pybind11 bindings)";
    quillmere::python::register_compress(module);
    quillmere::python::register_decompress(module);
    module.def("version", &version, "Library version string.");
}
