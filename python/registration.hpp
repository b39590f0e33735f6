// Each file registers one group of module functions; module.cpp calls them
// in the order in which the functions must appear.
#pragma once

#include <pybind11/pybind11.h>

namespace quillmere::python {

void register_compress(pybind11::module_& module);
void register_decompress(pybind11::module_& module);

}  // namespace quillmere::python
