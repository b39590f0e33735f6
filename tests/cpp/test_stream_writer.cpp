#include <gtest/gtest.h>

#include "quillmere/stream_writer.hpp"

using namespace quillmere;

TEST(StreamWriter, ThreePointExample) {
    QuantisedValues q{{0.0, 1.0, 3}, {0, 7, 0}};
    std::vector<std::int64_t> ts{1000, 2000, 3000};
    const auto s = encode_stream(SimplifyMode::RDP, q, ts, 3);
    const std::vector<std::uint8_t> expected{
        'Q', 'L', 'M', 'R', 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,
        3, 0, 0, 0, 3, 0, 0, 0, 0x00, 0x0E, 0x0D, 0xE8, 0x07, 0xE8, 0x07, 0xE8, 0x07};
    EXPECT_EQ(s, expected);
}
