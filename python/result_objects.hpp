// Core results as the Python objects the compress functions return, shared
// by _quillmere and quillmere._native so that both hand back the same bytes
// and the same statistics dictionary.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "quillmere/stream_writer.hpp"
#include "quillmere/types.hpp"

namespace quillmere::python {

pybind11::bytes to_bytes(const std::vector<std::uint8_t>& stream);

// Room for a stream in a new bytes object, which `bytes` is set to: the
// stream is written there once instead of into a vector and copied, which
// for a stream of hundreds of megabytes is that much fresh memory less.
// `bytes` must outlive the room's use. Where the caller has released the
// GIL, the room takes it to make the object.
StreamRoom bytes_room(pybind11::object& bytes, bool gil_released = false);

// The seven statistics, in this key order.
pybind11::dict stats_to_dict(const CompressStats& stats);

}  // namespace quillmere::python
