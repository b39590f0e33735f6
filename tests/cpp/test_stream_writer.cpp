#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quillmere/stream_format.hpp"
#include "quillmere/stream_writer.hpp"

using namespace quillmere;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes NINE_FF_01{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

TEST(StreamWriter, ThreePointExample) {
    QuantisedValues q{{0.0, 1.0, 3}, {0, 7, 0}};
    std::vector<std::int64_t> ts{1000, 2000, 3000};
    const auto s = encode_stream(SimplifyMode::RDP, q, ts, 3);
    const std::vector<std::uint8_t> expected{
        'Q', 'L', 'M', 'R', 1,    0,    3,    0,    0,    0,    0,    0,    0,   0,
        0,   0,   0,   0,   0,    0,    0,    0,    0xF0, 0x3F, 3,    0,    0,   0,
        3,   0,   0,   0,   0x00, 0x0E, 0x0D, 0xE8, 0x07, 0xE8, 0x07, 0xE8, 0x07};
    EXPECT_EQ(s, expected);
}

TEST(StreamWriter, SinglePointIsThirtyFourBytes) {
    QuantisedValues q{{-2.5, 0.0, 1}, {0}};
    const std::vector<std::int64_t> ts{5};
    const Bytes expected{'Q', 'L', 'M', 'R', 1, 1, 1, 0,
                         // base -2.5
                         0, 0, 0, 0, 0, 0, 0x04, 0xC0,
                         // span 0.0
                         0, 0, 0, 0, 0, 0, 0, 0,
                         // n_kept, n_input
                         1, 0, 0, 0, 1, 0, 0, 0,
                         // code 0, timestamp 5
                         0x00, 0x05};
    EXPECT_EQ(encode_stream(SimplifyMode::VW, q, ts, 1), expected);
}

TEST(StreamWriter, HeaderCarriesModeWidthAndCounts) {
    QuantisedValues q{{1.0, 2.0, 32}, {0, 4294967295u}};
    const std::vector<std::int64_t> ts{0, 1};
    const Bytes s = encode_stream(SimplifyMode::RDPN, q, ts, 0x01020304);
    ASSERT_GE(s.size(), HEADER_SIZE);
    EXPECT_EQ(s[4], 1);   // version
    EXPECT_EQ(s[5], 2);   // RDPN
    EXPECT_EQ(s[6], 32);  // bits
    EXPECT_EQ(s[7], 0);   // reserved
    EXPECT_EQ(Bytes(s.begin() + 8, s.begin() + 16), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(Bytes(s.begin() + 16, s.begin() + 24), (Bytes{0, 0, 0, 0, 0, 0, 0x00, 0x40}));
    EXPECT_EQ(Bytes(s.begin() + 24, s.begin() + 28), (Bytes{2, 0, 0, 0}));
    EXPECT_EQ(Bytes(s.begin() + 28, s.begin() + 32), (Bytes{4, 3, 2, 1}));
}

// The payload alone, for a table of kept codes and timestamps.
struct PayloadCase {
    const char* name;
    std::vector<std::uint32_t> codes;
    std::vector<std::int64_t> timestamps;
    Bytes payload;
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class StreamPayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(StreamPayload, IsWrittenAfterTheHeader) {
    const PayloadCase& c = GetParam();
    QuantisedValues q{{0.0, 1.0, 32}, c.codes};
    const Bytes s = encode_stream(SimplifyMode::RDP, q, c.timestamps, c.codes.size());
    ASSERT_GE(s.size(), HEADER_SIZE);
    EXPECT_EQ(Bytes(s.begin() + HEADER_SIZE, s.end()), c.payload);
    // A search sizes streams it never writes: the two must agree.
    EXPECT_EQ(encoded_size(q, c.timestamps), s.size());
}

const PayloadCase PAYLOAD_CASES[] = {
    {"negative_first_timestamp", {0}, {-1}, concat({0x00}, NINE_FF_01)},
    {"smallest_first_timestamp",
     {0},
     {I64_MIN},
     {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    {"largest_first_timestamp",
     {0},
     {I64_MAX},
     {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
    {"code_difference_minus_5", {5, 0}, {0, 1}, {0x05, 0x09, 0x00, 0x01}},
    {"equal_codes", {0, 0, 0, 0}, {0, 1, 2, 3}, {0, 0, 0, 0, 0x00, 0x01, 0x01, 0x01}},
    // Code differences span -(2^32 - 1) ... 2^32 - 1 and are formed on
    // signed 64-bit integers, never wrapped to 32 bits.
    {"largest_code_rise",
     {0, 4294967295u},
     {0, 1},
     {0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x01}},
    {"largest_code_fall",
     {4294967295u, 0},
     {0, 1},
     {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0xFD, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x01}},
    // The difference of the extreme timestamps is 2^64 - 1, written modulo
    // 2^64 without ZigZag mapping.
    {"extreme_timestamp_difference",
     {0, 0},
     {I64_MIN, I64_MAX},
     concat({0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, NINE_FF_01)},
    {"difference_across_zero", {0, 0}, {-1, 1}, concat(concat({0x00, 0x00}, NINE_FF_01), {0x02})},
    {"differences_128_and_127",
     {0, 0, 0},
     {1000, 1128, 1255},
     {0x00, 0x00, 0x00, 0xE8, 0x07, 0x80, 0x01, 0x7F}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StreamPayload, ::testing::ValuesIn(PAYLOAD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct VarintCase {
    std::uint64_t value;
    Bytes bytes;
};

// The payload as the format describes it, one varint after another.
Bytes plain_payload(const std::vector<std::uint32_t>& codes, const std::vector<std::int64_t>& ts) {
    Bytes out;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        append_varint(out, i == 0 ? codes[0]
                                  : zigzag(static_cast<std::int64_t>(codes[i]) -
                                           static_cast<std::int64_t>(codes[i - 1])));
    }
    for (std::size_t i = 0; i < ts.size(); ++i) {
        append_varint(out, i == 0 ? static_cast<std::uint64_t>(ts[0])
                                  : static_cast<std::uint64_t>(ts[i]) -
                                        static_cast<std::uint64_t>(ts[i - 1]));
    }
    return out;
}

// Sizing counts the varints several points at a time, and a long stream is
// written in stretches on several threads. On streams with code differences
// and timestamp gaps of every length from one byte to the most either can
// take (codes 0 and 2^32 - 1 side by side, gaps past 2^63), both still give
// the plain payload: the lengths take in a stream one point short of being
// written in stretches, ones whose last stretch is whole or not, and one
// long enough for its stretches to be sized on several threads too.
TEST(StreamWriter, LongStreamsAreSizedAndWrittenAsThePlainPayload) {
    std::mt19937_64 rng(23);
    for (const std::size_t n :
         {std::size_t{5}, std::size_t{8}, std::size_t{9}, std::size_t{1001}, std::size_t{32767},
          std::size_t{32768}, std::size_t{40965}, std::size_t{65536}, (std::size_t{1} << 20) + 3}) {
        std::vector<std::uint32_t> codes(n);
        std::vector<std::int64_t> ts(n);
        std::uint64_t t = static_cast<std::uint64_t>(I64_MIN) + (rng() >> 8);
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned bits = static_cast<unsigned>(rng() % 33);
            codes[i] = bits == 32
                           ? static_cast<std::uint32_t>(rng() % 2 ? 0u : 0xFFFFFFFFu)
                           : static_cast<std::uint32_t>(rng() & ((std::uint64_t{1} << bits) - 1));
            const unsigned gap_bits = static_cast<unsigned>(rng() % 63);
            t += 1 + (rng() & ((std::uint64_t{1} << gap_bits) - 1));
            if (i == n / 2) t += std::uint64_t{1} << 63;  // one gap past 2^63
            ts[i] = static_cast<std::int64_t>(t);
        }
        const QuantisedValues q{{0.0, 1.0, 32}, codes};
        const Bytes s = encode_stream(SimplifyMode::RDP, q, ts, n);
        ASSERT_GE(s.size(), HEADER_SIZE) << n;
        EXPECT_EQ(Bytes(s.begin() + HEADER_SIZE, s.end()), plain_payload(codes, ts)) << n;
        Bytes n_kept;
        append_u32_le(n_kept, static_cast<std::uint32_t>(n));
        EXPECT_EQ(Bytes(s.begin() + 24, s.begin() + 28), n_kept) << n;
        EXPECT_EQ(encoded_size(q, ts), s.size()) << n;
    }
}

TEST(AppendVarint, WritesSevenBitGroupsLeastSignificantFirstAndSizesThem) {
    const VarintCase cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {4294967295u, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {std::uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {U64_MAX, NINE_FF_01},
    };
    for (const VarintCase& c : cases) {
        Bytes out{0xAA};  // appends, never overwrites
        append_varint(out, c.value);
        EXPECT_EQ(out, concat({0xAA}, c.bytes)) << c.value;
        // Sizing a stream must agree with writing it, at every length's edges.
        EXPECT_EQ(varint_length(c.value), c.bytes.size()) << c.value;
    }
}

TEST(Zigzag, MapsSignedToUnsignedAndBack) {
    const std::pair<std::int64_t, std::uint64_t> cases[] = {
        {0, 0},
        {-1, 1},
        {1, 2},
        {-2, 3},
        {2, 4},
        {-4294967295LL, 8589934589u},
        {4294967295LL, 8589934590u},
        {I64_MAX, U64_MAX - 1},
        {I64_MIN, U64_MAX},
    };
    for (const auto& [d, z] : cases) {
        EXPECT_EQ(zigzag(d), z) << d;
        EXPECT_EQ(zigzag_decode(z), d) << z;
    }
}

TEST(FixedWidthLittleEndian, AppendsLeastSignificantByteFirst) {
    Bytes out;
    append_u32_le(out, 0x01020304u);
    append_u32_le(out, 0xFFFFFFFFu);
    append_f64_le(out, 1.0);
    append_f64_le(out, -0.0);
    EXPECT_EQ(out, (Bytes{4, 3, 2,    1,    0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,
                          0, 0, 0xF0, 0x3F, 0,    0,    0,    0,    0, 0, 0, 0x80}));
}

}  // namespace
