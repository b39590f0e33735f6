// Each file registers one group of quillmere._native's functions.
#pragma once

#include <pybind11/pybind11.h>

namespace quillmere::python {

void register_native_compress(pybind11::module_& module);
void register_native_session(pybind11::module_& module);
void register_native_packed(pybind11::module_& module);

}  // namespace quillmere::python
