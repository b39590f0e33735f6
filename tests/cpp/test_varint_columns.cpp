/*
 * Checks the varint column reader and writer against the library's single-value encoder. A table
 * of byte strings, each with a start position and a count, goes through read_varints, which must
 * return the decoded values, the offset just past the last varint and whether every varint was in
 * the writer's shortest form. Malformed input must instead throw a runtime_error with the
 * corrupt-stream message. Further tests refuse impossible counts and positions, and check that
 * write_varints matches append_varint byte for byte, that varints_size agrees and that the bytes
 * read back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/stream_format.hpp"
#include "quillmere/varint_columns.hpp"
#include "test_support.hpp"

using namespace quillmere;
using quillmere::test::message_of;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::uint64_t>;

constexpr std::uint64_t U64_MAX = ~std::uint64_t{0};
const std::string CORRUPT = "quillmere: corrupt stream";

// Nine 0xFF bytes set the low 63 bits and keep the varint going, so `last` alone decides bit 63
// and whether a tenth byte continues it.
Bytes nine_ff_then(std::uint8_t last) {
    Bytes b(9, 0xFF);
    b.push_back(last);
    return b;
}

struct ReadCase {
    const char* name;
    Bytes bytes;
    std::size_t position;
    std::size_t count;
    Values values;  // empty with `fails` set when the read must fail
    // Offset just past the last varint read, so trailing bytes beyond `count` are left unread.
    std::size_t end;
    // False when any varint is longer than needed, as in 0x80 0x00 for zero.
    bool shortest;
    bool fails = false;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadVarints : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadVarints, ReadsAsTheDecoderAndTellsTheWritersOwnForm) {
    const ReadCase& c = GetParam();
    // A failing case checks only the message; its values, end and shortest are ignored.
    if (c.fails) {
        EXPECT_EQ(
            message_of<std::runtime_error>([&] { read_varints(c.bytes, c.position, c.count); }),
            CORRUPT);
        return;
    }
    const VarintColumn column = read_varints(c.bytes, c.position, c.count);
    EXPECT_EQ(column.values, c.values);
    EXPECT_EQ(column.end, c.end);
    EXPECT_EQ(column.shortest, c.shortest);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadVarints,
    testing::Values(
        ReadCase{"single_bytes", {0x00, 0x05, 0x7F}, 0, 3, {0, 5, 127}, 3, true},
        ReadCase{"two_bytes", {0x80, 0x01, 0xE8, 0x07}, 0, 2, {128, 1000}, 4, true},
        ReadCase{"from_a_position", {0xAA, 0xBB, 0x05, 0x06}, 2, 2, {5, 6}, 4, true},
        ReadCase{"bytes_after_the_count_are_not_read", {0x01, 0x02, 0x80}, 0, 2, {1, 2}, 2, true},
        ReadCase{"no_varints", {0x80}, 1, 0, {}, 1, true},
        ReadCase{"over_long_zero", {0x80, 0x00}, 0, 1, {0}, 2, false},
        ReadCase{"over_long_after_a_short_one", {0x03, 0x85, 0x00}, 0, 2, {3, 5}, 3, false},
        ReadCase{"ten_bytes_top_bit", nine_ff_then(0x01), 0, 1, {U64_MAX}, 10, true},
        // The tenth byte gives only its lowest bit; the others are lost.
        ReadCase{"ten_bytes_dropping_bits", nine_ff_then(0x7F), 0, 1, {U64_MAX}, 10, false},
        ReadCase{
            "ten_bytes_dropping_bits_of_zero", nine_ff_then(0x02), 0, 1, {U64_MAX >> 1}, 10, false},
        ReadCase{"tenth_byte_continues", nine_ff_then(0x81), 0, 1, {}, 0, false, true},
        ReadCase{"eleven_bytes", Bytes(11, 0x80), 0, 1, {}, 0, false, true},
        ReadCase{"runs_past_the_end", {0x05, 0x80}, 0, 2, {}, 0, false, true},
        ReadCase{"more_than_the_bytes_can_hold", {0x01, 0x02}, 0, 3, {}, 0, false, true},
        ReadCase{"position_past_the_end", {0x01}, 2, 0, {}, 0, false, true}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(ReadVarints, HugeCountIsRefusedBeforeAnythingIsReserved) {
    const Bytes bytes(16, 0x00);
    // Each varint takes at least one byte, so 17 cannot fit in 16 bytes. Such counts, even near
    // the largest size_t, must fail as corrupt rather than try to reserve room.
    for (const std::size_t count : {std::size_t{17}, std::size_t{1} << 40, ~std::size_t{0}}) {
        EXPECT_EQ(message_of<std::runtime_error>([&] { read_varints(bytes, 0, count); }), CORRUPT);
    }
    EXPECT_EQ(message_of<std::runtime_error>([&] { read_varints(bytes, ~std::size_t{0}, 1); }),
              CORRUPT);
}

TEST(WriteVarints, IsTheWritersVarintsAndReadsBackInItsOwnForm) {
    // Values of every length from one to ten bytes, at both ends of each.
    std::mt19937_64 rng(5);
    Values values = {0, 1, 127, 128, U64_MAX, U64_MAX >> 1, std::uint64_t{1} << 63};
    for (unsigned bits = 1; bits <= 64; ++bits) {
        // Shifting by 64 is undefined, so the full width takes U64_MAX directly; otherwise `top`
        // is the largest value of `bits` bits.
        const std::uint64_t top = bits == 64 ? U64_MAX : (std::uint64_t{1} << bits) - 1;
        values.push_back(top);
        values.push_back(rng() & top);
    }
    Bytes expected;
    // The expected bytes come from encoding each value alone, so the column writer must equal
    // plain concatenation.
    for (const std::uint64_t v : values) append_varint(expected, v);
    const Bytes written = write_varints(values);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(varints_size(values), expected.size());
    const VarintColumn back = read_varints(written, 0, values.size());
    EXPECT_EQ(back.values, values);
    EXPECT_EQ(back.end, written.size());
    EXPECT_TRUE(back.shortest);
    EXPECT_TRUE(write_varints({}).empty());
    EXPECT_EQ(varints_size({}), 0U);
}

}  // namespace
