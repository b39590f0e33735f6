// Core results as the Python objects the compress functions return, shared
// by _quillmere and quillmere._native so that both hand back the same bytes
// and the same statistics dictionary.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "quillmere/types.hpp"

namespace quillmere::python {

pybind11::bytes to_bytes(const std::vector<std::uint8_t>& stream);

// The seven statistics, in this key order.
pybind11::dict stats_to_dict(const CompressStats& stats);

}  // namespace quillmere::python
