/*
 * Tests for the stream decoder. Each stream is built by hand from a header struct and a raw
 * payload, or taken from the writer. Hand-built streams check that decoding fails with the message
 * of the first failing check, in the order length, magic, version, point count, then payload. They
 * also check that odd but readable streams decode to exact timestamps and values. Writer output is
 * truncated at every length and read back bit for bit. The varint and little-endian readers are
 * tested on their own. Every decode goes through `decode`, which copies the input into a buffer of
 * exactly its size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/pipeline.hpp"
#include "quillmere/quantisation.hpp"
#include "quillmere/stream_decoder.hpp"
#include "quillmere/stream_format.hpp"
#include "quillmere/stream_writer.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::bits_of;
using quillmere::test::message_of;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Limits used to show that timestamps wrap modulo 2^64 instead of failing.
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
const double INF = std::numeric_limits<double>::infinity();

// The exact texts the decoder throws. Rejections are compared as whole strings, so any change in
// wording breaks these cases.
const std::string TOO_SHORT = "quillmere: corrupt stream (too short)";
const std::string BAD_MAGIC = "quillmere: corrupt stream (bad magic)";
const std::string BAD_VERSION = "quillmere: corrupt stream (unsupported version)";
const std::string NO_POINTS = "quillmere: corrupt stream (n_kept=0)";
const std::string CORRUPT = "quillmere: corrupt stream";

// Defaults describe a valid one-point header: 3-bit codes over [0, 1]. Every field can be set
// freely, so tests can forge headers that the writer would never produce.
struct Header {
    Bytes magic{'Q', 'L', 'M', 'R'};
    std::uint8_t version = 1;
    std::uint8_t mode = 0;
    std::uint8_t bits = 3;
    std::uint8_t reserved = 0;
    double base = 0.0;
    double span = 1.0;
    std::uint32_t n_kept = 1;
    std::uint32_t n_input = 1;
};

// Lays out the 32-byte header: 4 magic bytes, then version, mode, bits and reserved, then base and
// span as little-endian doubles, then n_kept and n_input as little-endian u32. The payload is
// appended unchanged after it.
Bytes stream(const Header& h, const Bytes& payload) {
    Bytes out = h.magic;
    out.push_back(h.version);
    out.push_back(h.mode);
    out.push_back(h.bits);
    out.push_back(h.reserved);
    append_f64_le(out, h.base);
    append_f64_le(out, h.span);
    append_u32_le(out, h.n_kept);
    append_u32_le(out, h.n_input);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A default header whose only change is the point count, for payload and count tests.
Header with_n_kept(std::uint32_t n) {
    Header h;
    h.n_kept = n;
    return h;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// Decodes from a buffer of exactly the stream's size, so that a read past
// the end lands outside the allocation.
Series decode(const Bytes& bytes) {
    // An empty input is passed as a null pointer with length 0, so the decoder's zero-length check
    // is reached without any buffer at all.
    if (bytes.empty()) return decode_stream(nullptr, 0);
    const Bytes exact(bytes.begin(), bytes.end());
    return decode_stream(exact.data(), exact.size());
}

std::string rejection_of(const Bytes& bytes) {
    return message_of<std::runtime_error>([&] { decode(bytes); });
}

// ---------------------------------------------------------------- rejections

struct RejectCase {
    const char* name;
    Bytes bytes;
    std::string message;
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class DecodeRejects : public ::testing::TestWithParam<RejectCase> {};

// Each case must throw std::runtime_error whose message equals the expected text exactly.
TEST_P(DecodeRejects, WithTheFirstFailingCheck) {
    EXPECT_EQ(rejection_of(GetParam().bytes), GetParam().message);
}

Header bad_magic() {
    Header h;
    h.magic = {'Q', 'L', 'M', 'X'};
    return h;
}

Header version(std::uint8_t v, std::uint32_t n_kept = 1) {
    Header h;
    h.version = v;
    h.n_kept = n_kept;
    return h;
}

// Three header faults at once (magic, version, zero points) show that only the earliest check is
// reported.
Header bad_magic_and_version() {
    Header h = bad_magic();
    h.version = 2;
    h.n_kept = 0;
    return h;
}

std::vector<RejectCase> reject_cases() {
    // A correct 32-byte header with no payload. Cut by one byte it is too short; whole, it fails
    // only in the payload.
    const Bytes valid_header = stream(Header{}, {});
    return {
        // Length comes before anything is looked at.
        {"empty", {}, TOO_SHORT},
        {"one_byte", {'Q'}, TOO_SHORT},
        {"valid_header_prefix_31_bytes", Bytes(valid_header.begin(), valid_header.end() - 1),
         TOO_SHORT},
        {"garbage_31_bytes", repeat(0xEE, 31), TOO_SHORT},
        // Then magic, version and point count, in that order.
        {"bad_magic", stream(bad_magic(), {0x00, 0x00}), BAD_MAGIC},
        {"lowercase_magic",
         stream(
             [] {
                 // Magic bytes are compared case-sensitively.
                 Header h;
                 h.magic = {'q', 'l', 'm', 'r'};
                 return h;
             }(),
             {0x00, 0x00}),
         BAD_MAGIC},
        {"bad_magic_beats_bad_version_and_no_points", stream(bad_magic_and_version(), {}),
         BAD_MAGIC},
        {"garbage_32_bytes", repeat(0xEE, 32), BAD_MAGIC},
        {"version_0", stream(version(0), {0x00, 0x00}), BAD_VERSION},
        {"version_2", stream(version(2), {0x00, 0x00}), BAD_VERSION},
        {"version_255", stream(version(255), {0x00, 0x00}), BAD_VERSION},
        {"bad_version_beats_no_points", stream(version(2, 0), {}), BAD_VERSION},
        {"no_points", stream(with_n_kept(0), {}), NO_POINTS},
        {"no_points_with_payload", stream(with_n_kept(0), {0x00, 0x00}), NO_POINTS},
        // Payload varints that run out or run too long.
        {"header_only", valid_header, CORRUPT},
        {"first_code_runs_past_end", stream(Header{}, {0x80, 0x80}), CORRUPT},
        {"first_timestamp_missing", stream(Header{}, {0x05}), CORRUPT},
        {"first_timestamp_runs_past_end", stream(Header{}, {0x05, 0xFF}), CORRUPT},
        {"code_delta_runs_past_end", stream(with_n_kept(2), {0x05, 0xFF, 0xFF, 0xFF}), CORRUPT},
        {"timestamp_delta_runs_past_end", stream(with_n_kept(2), {0x05, 0x00, 0x0A, 0x81}),
         CORRUPT},
        {"last_entry_missing_after_over_long_varint",
         stream(with_n_kept(2), {0x85, 0x00, 0x00, 0x0A}), CORRUPT},
        {"fewer_entries_than_n_kept", stream(with_n_kept(3), {0x00, 0x00, 0x00, 0x01, 0x01}),
         CORRUPT},
        {"tenth_byte_with_top_bit",
         stream(Header{}, concat({0x00}, concat(repeat(0xFF, 9), {0x81, 0x00}))), CORRUPT},
        {"eleven_byte_varint", stream(Header{}, concat({0x00}, concat(repeat(0x80, 10), {0x00}))),
         CORRUPT},
        {"eleven_byte_code", stream(Header{}, concat(repeat(0x80, 10), {0x00, 0x00})), CORRUPT},
        // A count the payload cannot hold fails at once, before anything is
        // reserved for four billion points.
        {"huge_n_kept_in_40_bytes", stream(with_n_kept(4000000000u), repeat(0x00, 8)), CORRUPT},
        {"largest_n_kept", stream(with_n_kept(0xFFFFFFFFu), repeat(0x00, 100)), CORRUPT},
        {"n_kept_one_more_than_payload_holds", stream(with_n_kept(5), repeat(0x00, 9)), CORRUPT},
    };
}

// Test names come from the case names, so a failure names its malformed stream.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeRejects, ::testing::ValuesIn(reject_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- acceptance

struct AcceptCase {
    const char* name;
    Bytes bytes;
    std::vector<std::int64_t> timestamps;
    std::vector<double> values;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class DecodeAccepts : public ::testing::TestWithParam<AcceptCase> {};

// Timestamps must match exactly and values bit for bit, so 0.0 and -0.0 differ. A NaN in the
// expected values only requires some NaN, with any bits.
TEST_P(DecodeAccepts, GivesTimestampsAndValues) {
    const AcceptCase& c = GetParam();
    const Series s = decode(c.bytes);
    EXPECT_EQ(s.timestamps, c.timestamps);
    ASSERT_EQ(s.values.size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
        if (std::isnan(c.values[i])) {
            EXPECT_TRUE(std::isnan(s.values[i])) << i;
        } else {
            // Printing both values alongside the index makes a last-bit mismatch readable.
            EXPECT_EQ(bits_of(s.values[i]), bits_of(c.values[i]))
                << i << ": " << s.values[i] << " vs " << c.values[i];
        }
    }
}

// Sets the quantisation fields the decoder uses to rebuild values; all other fields keep their
// valid defaults.
Header quant(double base, double span, std::uint8_t bits, std::uint32_t n_kept) {
    Header h;
    h.base = base;
    h.span = span;
    h.bits = bits;
    h.n_kept = n_kept;
    return h;
}

// Fills mode, reserved and n_input with values the writer would not store. The decoder is expected
// to ignore all three.
Header odd_unread_fields() {
    Header h = quant(10.0, 1.0, 4, 1);
    h.mode = 0xFF;
    h.reserved = 0xAB;
    h.n_input = 0xDEADBEEF;
    return h;
}

// Codes 0, 7, 0 written as 0x00, then zigzag(+7) = 0x0E, then zigzag(-7) = 0x0D. Next come
// timestamp 1000 as 0xE8 0x07 and two deltas of 1000. At 3 bits, code 7 over span 1 decodes to 7 /
// 7 = 1.0.
const Bytes THREE_POINTS =
    stream(quant(0.0, 1.0, 3, 3), {0x00, 0x0E, 0x0D, 0xE8, 0x07, 0xE8, 0x07, 0xE8, 0x07});

std::vector<AcceptCase> accept_cases() {
    return {
        {"three_point_example", THREE_POINTS, {1000, 2000, 3000}, {0.0, 1.0, 0.0}},
        // Code 5 at 4 bits over [10, 11]; no deltas are read.
        {"one_point", stream(quant(10.0, 1.0, 4, 1), {0x05, 0x0A}), {10}, {10.333333333333334}},
        {"trailing_bytes_ignored",
         concat(THREE_POINTS, {0xFF, 0xFF, 0x80, 0x00, 0x01}),
         {1000, 2000, 3000},
         {0.0, 1.0, 0.0}},
        {"mode_reserved_and_n_input_ignored",
         stream(odd_unread_fields(), {0x05, 0x0A}),
         {10},
         {10.333333333333334}},
        {"over_long_varints",
         stream(quant(0.0, 1.0, 3, 2),
                {0x80, 0x00, 0x8E, 0x80, 0x00, 0x85, 0x00, 0x81, 0x80, 0x80, 0x00}),
         {5, 6},
         {0.0, 1.0}},
        // A tenth byte contributes its lowest bit only.
        {"tenth_byte_01",
         stream(Header{}, concat({0x00}, concat(repeat(0xFF, 9), {0x01}))),
         {-1},
         {0.0}},
        {"tenth_byte_7f_keeps_lowest_bit",
         stream(Header{}, concat({0x00}, concat(repeat(0xFF, 9), {0x7F}))),
         {-1},
         {0.0}},
        {"tenth_byte_sets_top_bit",
         stream(Header{}, concat({0x00}, concat(repeat(0x80, 9), {0x01}))),
         {I64_MIN},
         {0.0}},
        {"ten_byte_code_keeps_low_32_bits",
         stream(quant(0.0, 4294967295.0, 32, 1), concat(concat(repeat(0xFF, 9), {0x01}), {0x00})),
         {0},
         {4294967295.0}},
        // Timestamp deltas add modulo 2^64: no overflow, no failure.
        {"largest_timestamp_then_delta_1",
         stream(with_n_kept(2),
                {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}),
         {I64_MAX, I64_MIN},
         {0.0, 0.0}},
        {"extreme_delta",
         stream(with_n_kept(2),
                concat({0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
                       concat(repeat(0xFF, 9), {0x01}))),
         {I64_MIN, I64_MAX},
         {0.0, 0.0}},
        {"zero_delta_repeats_timestamp",
         stream(with_n_kept(2), {0x00, 0x00, 0x07, 0x00}),
         {7, 7},
         {0.0, 0.0}},
        // Code deltas add modulo 2^32: 0 - 1 is 4294967295 and back.
        {"code_wraps_below_zero",
         stream(quant(0.0, 4294967295.0, 32, 3), {0x00, 0x01, 0x02, 0x00, 0x01, 0x01}),
         {0, 1, 2},
         {0.0, 4294967295.0, 0.0}},
        {"zigzag_delta_decreases",
         stream(quant(0.0, 7.0, 3, 2), {0x05, 0x01, 0x00, 0x01}),
         {0, 1},
         {5.0, 4.0}},
        // Width bytes a damaged header may carry are passed on as stored;
        // the shift behind maxcode is taken modulo 64.
        {"bits_0", stream(quant(2.5, 1.0, 0, 2), {0x00, 0x09, 0x00, 0x01}), {0, 1}, {2.5, 2.5}},
        {"bits_33",
         stream(quant(0.0, 1.0, 33, 2), {0x00, 0x02, 0x00, 0x01}),
         {0, 1},
         {0.0, 1.0 / 8589934591.0}},
        {"bits_64", stream(quant(0.0, 1.0, 64, 2), {0x01, 0x02, 0x00, 0x01}), {0, 1}, {INF, INF}},
        {"bits_255",
         stream(quant(0.0, 1.0, 255, 2), {0x00, 0x02, 0x00, 0x01}),
         {0, 1},
         {0.0, std::ldexp(1.0, -63)}},
        // Base and span are not validated either.
        {"negative_span_gives_base",
         stream(quant(-3.0, -1.0, 8, 2), {0x00, 0x0A, 0x00, 0x01}),
         {0, 1},
         {-3.0, -3.0}},
        {"infinite_base", stream(quant(INF, 1.0, 3, 1), {0x01, 0x00}), {0}, {INF}},
    };
}

// The acceptance table is named case by case in the same way as the rejections.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeAccepts, ::testing::ValuesIn(accept_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ real streams

std::vector<std::uint8_t> real_stream(SimplifyMode mode, std::size_t n) {
    const auto s = quillmere::test::random_series(n, 2024 + n, 0, -500000);
    return compress_series(s.timestamps, s.values, mode, 0.05, n / 3);
}

// With fewer than HEADER_SIZE bytes the stream is too short. From exactly HEADER_SIZE bytes on,
// the header is whole and the payload runs out, so every cut is reported as plain corruption,
// never as a crash or a partial series.
TEST(DecodeStream, FailsCleanlyWhenTruncatedAnywhere) {
    for (const SimplifyMode mode : {SimplifyMode::RDP, SimplifyMode::VW, SimplifyMode::RDPN}) {
        const Bytes full = real_stream(mode, 60);
        ASSERT_NO_THROW(decode(full));
        for (std::size_t length = 0; length < full.size(); ++length) {
            const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
            // A prefix of exactly HEADER_SIZE bytes holds the full valid header, which is why the
            // boundary is strict less-than.
            EXPECT_EQ(rejection_of(cut), length < HEADER_SIZE ? TOO_SHORT : CORRUPT)
                << "length " << length << " of " << full.size();
        }
    }
}

// Byte 5 is the mode, byte 7 is reserved and bytes 28 to 31 are n_input. These are overwritten and
// seven trailing bytes are appended, and the decoded series must not change.
TEST(DecodeStream, IgnoresUnreadHeaderFieldsAndTrailingBytes) {
    const Bytes full = real_stream(SimplifyMode::VW, 100);
    const Series expected = decode(full);
    for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0x5A}, std::uint8_t{0xFF}}) {
        Bytes changed = full;
        changed[5] = fill;
        changed[7] = fill;
        for (std::size_t i = 28; i < 32; ++i) changed[i] = fill;
        changed.insert(changed.end(), 7, fill);
        const Series got = decode(changed);
        EXPECT_EQ(got.timestamps, expected.timestamps);
        // Values are compared as bit patterns, so even a difference in the last bit is caught.
        EXPECT_EQ(bits_of(got.values), bits_of(expected.values));
    }
}

// Whatever the writer stores decodes to its kept timestamps and to exactly
// the reconstruction of its codes, also where a stream's codes end at or
// just past the runs (of 1,024) in which the reader restores them.
TEST(DecodeStream, ReadsBackWhatTheWriterWrote) {
    // A fixed seed keeps the random codes and timestamps the same on every run.
    std::mt19937_64 rng(99);
    // Widths run from 1 to 32 bits. At 32, codes reach 2^32 - 1, the most the u32 code type holds.
    for (const std::int32_t bits : {1, 2, 7, 16, 31, 32}) {
        for (const std::size_t n : {1u, 2u, 17u, 500u, 1024u, 1025u, 3000u}) {
            // The shift is done on 64 bits, so bits = 32 gives 2^32 - 1 without overflowing.
            const std::uint64_t maxcode = (std::uint64_t{1} << bits) - 1;
            QuantisedValues q;
            q.params = {-12.75, 1234.5, bits};
            std::vector<std::int64_t> ts;
            std::int64_t t = static_cast<std::int64_t>(rng()) / 2;
            for (std::size_t i = 0; i < n; ++i) {
                q.codes.push_back(static_cast<std::uint32_t>(rng() % (maxcode + 1)));
                ts.push_back(t);
                // Each gap is 1 plus a random value below 2^(i % 40). Timestamps therefore
                // strictly increase, and their deltas take varints from one byte up to six.
                t += 1 + static_cast<std::int64_t>(rng() % (std::uint64_t{1} << (i % 40)));
            }
            // The n_input argument is deliberately different from n, because the decoder's result
            // must not depend on it.
            const Bytes s = encode_stream(SimplifyMode::RDPN, q, ts, n + 3);
            const Series got = decode(s);
            EXPECT_EQ(got.timestamps, ts) << "bits " << bits << " n " << n;
            // Decoded values must equal the library's own dequantisation of the same codes and
            // parameters, bit for bit.
            EXPECT_EQ(bits_of(got.values),
                      bits_of(dequantise_values(q.codes, q.params.base, q.params.span, bits)))
                << "bits " << bits << " n " << n;
        }
    }
}

// ---------------------------------------------------------- byte readers

struct VarintReadCase {
    const char* name;
    Bytes bytes;
    std::size_t start;
    bool ok;
    std::uint64_t value;
    // Only checked when the read succeeds. A failed read's position is not inspected.
    std::size_t end;  // position after a successful read
};

// `at_end` starts at the buffer's length and `from_offset` starts at 1, which shows that reads
// begin at the given position and never look past the given length.
TEST(DecodeVarint, ReadsWithinTheGivenLength) {
    const VarintReadCase cases[] = {
        {"empty", {}, 0, false, 0, 0},
        {"at_end", {0x01}, 1, false, 0, 0},
        {"zero", {0x00}, 0, true, 0, 1},
        {"over_long_zero", {0x80, 0x00}, 0, true, 0, 2},
        {"two_bytes", {0xAC, 0x02, 0x55}, 0, true, 300, 2},
        {"from_offset", {0x55, 0x7F}, 1, true, 127, 2},
        {"runs_out", {0xFF, 0xFF}, 0, false, 0, 0},
        {"ten_bytes_top_bit", concat(repeat(0x80, 9), {0x01}), 0, true, std::uint64_t{1} << 63, 10},
        {"ten_bytes_all_ones", concat(repeat(0xFF, 9), {0x01}), 0, true,
         std::numeric_limits<std::uint64_t>::max(), 10},
        {"tenth_byte_continues", concat(repeat(0xFF, 9), {0x81}), 0, false, 0, 0},
        {"eleven_bytes", concat(repeat(0x80, 10), {0x00}), 0, false, 0, 0},
    };
    // The position is passed by reference and moved past the bytes consumed. Checking it shows
    // that over-long encodings such as 0x80 0x00 use both bytes.
    for (const VarintReadCase& c : cases) {
        std::size_t position = c.start;
        const VarintResult r = decode_varint(c.bytes.data(), c.bytes.size(), position);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(r.value, c.value) << c.name;
            EXPECT_EQ(position, c.end) << c.name;
        }
    }
}

// Offsets 1 and 5 are unaligned. The f64 bytes 0 x6 then 0xF0 0xBF assemble to -1.0.
TEST(FixedWidthReaders, AssembleLittleEndianAtAnyOffset) {
    const Bytes b{0xEE, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF};
    EXPECT_EQ(read_u32_le(b.data(), 1), 0x01020304u);
    EXPECT_EQ(read_f64_le(b.data(), 5), -1.0);
    // The expected exact bit pattern means a NaN read from the stream must keep its payload bit
    // rather than becoming some other NaN.
    const Bytes nan_bits{0x01, 0, 0, 0, 0, 0, 0xF0, 0x7F};
    EXPECT_EQ(bits_of(read_f64_le(nan_bits.data(), 0)), 0x7FF0000000000001u);
}

}  // namespace
