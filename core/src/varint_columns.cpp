#include "quillmere/varint_columns.hpp"

#include <stdexcept>

#include "quillmere/stream_format.hpp"

namespace quillmere {

namespace {

[[noreturn]] void corrupt() { throw std::runtime_error("quillmere: corrupt stream"); }

}  // namespace

VarintColumn read_varints(std::span<const std::uint8_t> bytes, std::size_t position,
                          std::size_t count) {
    if (position > bytes.size() || count > bytes.size() - position) corrupt();
    VarintColumn column;
    column.values.reserve(count);
    const std::uint8_t* data = bytes.data();
    const std::size_t length = bytes.size();
    bool shortest = true;
    for (std::size_t i = 0; i < count; ++i) {
        // Most varints of a smooth series are one byte: those skip the loop.
        if (position < length && data[position] < 0x80u) {
            column.values.push_back(data[position++]);
            continue;
        }
        const std::size_t start = position;
        const VarintResult r = decode_varint(data, length, position);
        if (!r.ok) corrupt();
        // A longer varint is in its shortest form when its last byte holds
        // some of the value's bits, and a tenth byte at most the 64th.
        const std::uint8_t last = data[position - 1];
        shortest = shortest && last != 0 && (position - start < 10 || last == 1);
        column.values.push_back(r.value);
    }
    column.end = position;
    column.shortest = shortest;
    return column;
}

std::size_t varints_size(std::span<const std::uint64_t> values) {
    std::size_t size = 0;
    for (const std::uint64_t v : values) size += varint_length(v);
    return size;
}

std::vector<std::uint8_t> write_varints(std::span<const std::uint64_t> values) {
    std::vector<std::uint8_t> out;
    out.reserve(varints_size(values));
    for (const std::uint64_t v : values) append_varint(out, v);
    return out;
}

}  // namespace quillmere
