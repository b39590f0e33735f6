// Fuzz target: the compiled steps of the packed form, on arbitrary bytes.
//
// Layout of an input: bytes 0-7 a clock step P and 8-15 a clock step Q
// (both u64, little-endian), 16-17 a varint count (u16), 18 a start
// position, and the rest the bytes the varints are read from.
//
// read_varints must read exactly what a plain loop of decode_varint reads,
// or refuse with "quillmere: corrupt stream" exactly where that loop fails;
// its end must be where the loop stopped, and it must call the varints
// shortest exactly when write_varints of the values gives back the bytes
// read. write_varints' bytes must read back to the values, and be as many
// as varints_size says. For a usable
// clock, fit_clock and clock_deltas must restore the values as deltas, and
// every tick must be round(I * P / Q) halves up modulo 2^64, checked in
// 128-bit arithmetic; an unusable clock must be refused by both.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "quillmere/clock_fit.hpp"
#include "quillmere/stream_format.hpp"
#include "quillmere/varint_columns.hpp"

namespace {

using Values = std::vector<std::uint64_t>;

constexpr std::size_t FIELDS = 19;

std::uint64_t read_u64(const std::uint8_t* bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return v;
}

struct Reference {
    bool accepted = true;
    Values values;
    std::size_t end = 0;
};

Reference read_plainly(std::span<const std::uint8_t> bytes, std::size_t position,
                       std::size_t count) {
    Reference r;
    if (position > bytes.size()) {
        r.accepted = false;
        return r;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const quillmere::VarintResult v =
            quillmere::decode_varint(bytes.data(), bytes.size(), position);
        if (!v.ok) {
            r.accepted = false;
            return r;
        }
        r.values.push_back(v.value);
    }
    r.end = position;
    return r;
}

__extension__ typedef unsigned __int128 Wide;

std::uint64_t reference_tick(std::uint64_t index, std::uint64_t p, std::uint64_t q) {
    const Wide whole = static_cast<Wide>(index / q) * p;
    const Wide rest = (static_cast<Wide>(index % q) * p + q / 2) / q;
    return static_cast<std::uint64_t>(whole + rest);
}

void check_clock(const Values& deltas, std::uint64_t p, std::uint64_t q) {
    if (!quillmere::is_usable_clock(p, q)) {
        bool refused = false;
        try {
            quillmere::fit_clock(deltas, p, q);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        FUZZ_CHECK(refused, "fit_clock took an unusable clock");
        refused = false;
        try {
            quillmere::clock_deltas(deltas, deltas, p, q);
        } catch (const std::invalid_argument&) {
            refused = true;
        }
        FUZZ_CHECK(refused, "clock_deltas took an unusable clock");
        return;
    }
    const quillmere::ClockFit fit = quillmere::fit_clock(deltas, p, q);
    FUZZ_CHECK(fit.index_gaps.size() == deltas.size() && fit.residuals.size() == deltas.size(),
               "fit of another length");
    FUZZ_CHECK(quillmere::clock_deltas(fit.index_gaps, fit.residuals, p, q) == deltas,
               "deltas not restored");
    std::uint64_t index = 0;
    for (const std::uint64_t gap : fit.index_gaps) {
        index += gap;
        FUZZ_CHECK(quillmere::clock_tick(index, p, q) == reference_tick(index, p, q), "tick");
    }
    // The gaps and residuals themselves, read as any other columns.
    FUZZ_CHECK(quillmere::fit_clock(fit.index_gaps, p, q).index_gaps.size() == deltas.size(),
               "second fit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t fields[FIELDS] = {};
    std::memcpy(fields, data, size < FIELDS ? size : FIELDS);
    const std::uint64_t p = read_u64(fields);
    const std::uint64_t q = read_u64(fields + 8);
    const std::size_t count = static_cast<std::size_t>(fields[16]) | (std::size_t{fields[17]} << 8);
    const std::size_t position = fields[18];
    const std::span<const std::uint8_t> bytes =
        size > FIELDS ? std::span<const std::uint8_t>(data + FIELDS, size - FIELDS)
                      : std::span<const std::uint8_t>();

    const Reference expected = read_plainly(bytes, position, count);
    quillmere::VarintColumn column;
    bool accepted = false;
    try {
        column = quillmere::read_varints(bytes, position, count);
        accepted = true;
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(std::string(e.what()) == "quillmere: corrupt stream", e.what());
    }
    FUZZ_CHECK(accepted == expected.accepted, "accepted other than the plain reading");

    Values values;
    if (accepted) {
        FUZZ_CHECK(column.values == expected.values, "values differ from the plain reading");
        FUZZ_CHECK(column.end == expected.end, "end differs from the plain reading");
        const std::vector<std::uint8_t> rewritten = quillmere::write_varints(column.values);
        const bool same_bytes =
            rewritten.size() == column.end - position &&
            std::equal(rewritten.begin(), rewritten.end(), bytes.begin() + position);
        FUZZ_CHECK(column.shortest == same_bytes, "shortest disagrees with rewriting");
        values = column.values;
    } else {
        // The bytes as 64-bit deltas, for the clock to work on all the same.
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            values.push_back(read_u64(bytes.data() + i));
        }
    }
    const std::vector<std::uint8_t> written = quillmere::write_varints(values);
    FUZZ_CHECK(quillmere::varints_size(values) == written.size(),
               "varints_size differs from the bytes written");
    const quillmere::VarintColumn back = quillmere::read_varints(written, 0, values.size());
    FUZZ_CHECK(back.values == values && back.end == written.size() && back.shortest,
               "written varints do not read back");
    check_clock(values, p, q);
    return 0;
}
