// quillmere._native: the package's compiled helpers beyond the fixed
// functions of _quillmere. Unlike those, its calls may release the GIL.
#include <pybind11/pybind11.h>

#include "native_registration.hpp"

namespace {

// The package version, as the build was given it from pyproject.toml.
const char* version() { return QUILLMERE_PACKAGE_VERSION; }

}  // namespace

PYBIND11_MODULE(_native, module) {
    module.doc() = "Compiled helpers of the quillmere package.";
    module.def("version", &version, "The quillmere package version.");
    quillmere::python::register_native_compress(module);
    quillmere::python::register_native_session(module);
    quillmere::python::register_native_packed(module);
}
