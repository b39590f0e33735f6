// Types shared by every stage of the compressor: the simplifier selector, the
// keep mask a simplifier hands to the pipeline, a decoded series and the
// optional statistics record.
#pragma once

#include <cstdint>
#include <vector>

namespace quillmere {

// Which simplifier chose the kept points. The numeric value is written into
// the stream header, so it must never change.
enum class SimplifyMode : std::uint8_t {
    RDP = 0,
    VW = 1,
    RDPN = 2,
    BOUNDED = 3,
    LTTB = 4,
    M4 = 5,
};

// One flag per input point: nonzero where the point is kept. Bytes rather
// than std::vector<bool> so that the hot loops read and write whole bytes.
using KeepMask = std::vector<std::uint8_t>;

// A series owned by the caller of a routine that returns one (the decoder).
struct Series {
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
};

// Filled by compress_series when the caller passes one.
struct CompressStats {
    std::uint64_t n_input = 0;
    std::uint64_t n_kept = 0;
    std::uint64_t bytes_raw = 0;
    std::uint64_t bytes_compressed = 0;
    double ratio = 0.0;
    double max_error = 0.0;
    std::int32_t quant_bits = 0;
};

}  // namespace quillmere
