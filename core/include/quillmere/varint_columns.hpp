// A stream's payload varints as a column of integers, and back: the packed
// form of a stream codes the values, not their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmere {

struct VarintColumn {
    std::vector<std::uint64_t> values;
    // The position just past the last varint read.
    std::size_t end = 0;
    // Whether every varint read is exactly what append_varint writes for its
    // value: no redundant high bytes, and no tenth byte carrying bits beyond
    // the 64th that a reader drops. Only such varints can be rebuilt from
    // their values alone.
    bool shortest = true;
};

// Reads `count` varints from `position` on, as decode_stream reads them (an
// over-long form is accepted, a tenth byte contributes only its lowest bit).
// A varint that runs past the end of `bytes` or into an eleventh byte, or a
// count the bytes cannot hold (each varint takes at least one), throws
// std::runtime_error("quillmere: corrupt stream") before anything is
// reserved for it.
VarintColumn read_varints(std::span<const std::uint8_t> bytes, std::size_t position,
                          std::size_t count);

// The bytes of append_varint of each value in turn.
std::vector<std::uint8_t> write_varints(std::span<const std::uint64_t> values);

// How many bytes write_varints gives for these values, found without writing
// them: a reader checks it against the length it was promised first.
std::size_t varints_size(std::span<const std::uint64_t> values);

}  // namespace quillmere
