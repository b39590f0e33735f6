// Fuzz target: arbitrary bytes into decode_stream.
//
// The decoder must either return exactly n_kept points or throw a
// std::runtime_error with one of its "quillmere: corrupt stream" messages;
// any other exception, a crash, an out-of-bounds read or undefined behaviour
// is a finding. Beyond that it must agree with the plain reference reader:
// the same message for a refused stream, and for an accepted one the same
// timestamps and values equal, bit for bit, to the reconstruction of the
// reference's codes. Bytes after the payload and the header fields the
// decoder does not need (mode, reserved byte, input count) must not change
// the outcome.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "fuzz_check.hpp"
#include "quillmere/quantisation.hpp"
#include "quillmere/stream_decoder.hpp"
#include "reference_decoder.hpp"

namespace {

using quillmere::Series;

struct Outcome {
    bool accepted = false;
    std::string message;
    Series series;
};

Outcome decode(const std::uint8_t* data, std::size_t size) {
    Outcome outcome;
    try {
        outcome.series = quillmere::decode_stream(data, size);
        outcome.accepted = true;
    } catch (const std::runtime_error& e) {
        FUZZ_CHECK(typeid(e) == typeid(std::runtime_error), e.what());
        outcome.message = e.what();
        FUZZ_CHECK(outcome.message.rfind("quillmere: corrupt stream", 0) == 0, e.what());
    } catch (const std::exception& e) {
        FUZZ_CHECK(false, e.what());
    }
    return outcome;
}

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

bool same_outcome(const Outcome& a, const Outcome& b) {
    return a.accepted == b.accepted && a.message == b.message &&
           same_bits(a.series.timestamps, b.series.timestamps) &&
           same_bits(a.series.values, b.series.values);
}

// Decodes `data` followed by `tail`, from a buffer of exactly that size so
// that the sanitizer sees any read past its end.
Outcome decode_with_tail(const std::uint8_t* data, std::size_t size,
                         const std::vector<std::uint8_t>& tail) {
    std::vector<std::uint8_t> longer(data, data + size);
    longer.insert(longer.end(), tail.begin(), tail.end());
    longer.shrink_to_fit();
    return decode(longer.data(), longer.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Outcome outcome = decode(data, size);
    const quillmere::fuzz::ReferenceStream expected = quillmere::fuzz::reference_decode(data, size);

    if (!expected.error.empty()) {
        FUZZ_CHECK(!outcome.accepted, expected.error.c_str());
        FUZZ_CHECK(outcome.message == expected.error, outcome.message.c_str());
    } else {
        FUZZ_CHECK(outcome.accepted, outcome.message.c_str());
        const Series& s = outcome.series;
        FUZZ_CHECK(s.timestamps.size() == expected.n_kept, "timestamp count is not n_kept");
        FUZZ_CHECK(s.values.size() == expected.n_kept, "value count is not n_kept");
        FUZZ_CHECK(s.timestamps == expected.timestamps, "timestamps differ from the reference");
        const std::vector<double> restored = quillmere::dequantise_values(
            expected.codes, expected.base, expected.span, expected.bits);
        FUZZ_CHECK(same_bits(s.values, restored), "values differ from the codes' reconstruction");

        // Trailing bytes are never examined: neither a dangling continuation
        // byte, nor zeros, nor a whole second copy of the stream.
        const std::vector<std::vector<std::uint8_t>> tails = {
            {0x80},
            std::vector<std::uint8_t>(16, 0x00),
            std::vector<std::uint8_t>(data, data + size)};
        for (const auto& tail : tails) {
            FUZZ_CHECK(same_outcome(decode_with_tail(data, size, tail), outcome),
                       "appended bytes changed the result");
        }
    }

    // The mode byte, the reserved byte and the input count describe how the
    // stream was made; a reader must not depend on them.
    if (size >= 32) {
        std::vector<std::uint8_t> altered(data, data + size);
        altered[5] ^= 0xFF;
        altered[7] ^= 0x5A;
        for (std::size_t i = 28; i < 32; ++i) altered[i] ^= 0xA5;
        FUZZ_CHECK(same_outcome(decode(altered.data(), altered.size()), outcome),
                   "an unread header field changed the result");
    }
    return 0;
}
