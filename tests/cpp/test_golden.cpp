// Every vector under tests/golden, checked against the decoder and the
// compressor. Streams that users have stored must decode the same forever,
// and the compressor must keep writing the same bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "golden_files.hpp"
#include "quillmere/pipeline.hpp"
#include "quillmere/simplification.hpp"
#include "quillmere/stream_decoder.hpp"
#include "test_support.hpp"

using namespace quillmere;
using namespace quillmere::golden;
using quillmere::test::bits_of;
using quillmere::test::message_of;

namespace {

using Path = std::filesystem::path;

std::string test_name(const ::testing::TestParamInfo<Path>& info) {
    std::string name = info.param.stem().string();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

Series decode(const std::vector<std::uint8_t>& bytes) {
    return decode_stream(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

class GoldenDecodeOk : public ::testing::TestWithParam<Path> {};

TEST_P(GoldenDecodeOk, DecodesToTheRecordedSeries) {
    const Vector v = read_vector(GetParam(), {"stream", "timestamps", "values"}, {"version"});
    const Series s = decode(parse_hex(v.at("stream")));
    EXPECT_EQ(s.timestamps, parse_int64_list(v.at("timestamps")));
    EXPECT_EQ(bits_of(s.values), bits_of(parse_bit_pattern_list(v.at("values"))));
}

INSTANTIATE_TEST_SUITE_P(Vectors, GoldenDecodeOk, ::testing::ValuesIn(vector_files("decode_ok")),
                         test_name);

class GoldenDecodeFail : public ::testing::TestWithParam<Path> {};

TEST_P(GoldenDecodeFail, IsRejectedWithTheRecordedMessage) {
    const Vector v = read_vector(GetParam(), {"stream", "message"}, {"version"});
    const auto bytes = parse_hex(v.at("stream"));
    EXPECT_EQ(message_of<std::runtime_error>([&] { decode(bytes); }), v.at("message"));
}

INSTANTIATE_TEST_SUITE_P(Vectors, GoldenDecodeFail,
                         ::testing::ValuesIn(vector_files("decode_fail")), test_name);

// A vector names its method as the simplifier table does.
SimplifyMode parse_mode(const std::string& s) {
    for (const Simplifier& entry : simplifiers()) {
        if (s == entry.name) return entry.mode;
    }
    throw std::runtime_error("unknown mode: " + s);
}

class GoldenCompress : public ::testing::TestWithParam<Path> {};

TEST_P(GoldenCompress, WritesTheRecordedStreamWhichDecodes) {
    const Vector v = read_vector(
        GetParam(), {"mode", "epsilon", "n_out", "timestamps", "values", "stream"}, {"version"});
    const auto timestamps = parse_int64_list(v.at("timestamps"));
    const auto values = parse_bit_pattern_list(v.at("values"));
    const auto expected = parse_hex(v.at("stream"));
    const auto stream =
        compress_series(timestamps, values, parse_mode(v.at("mode")),
                        parse_bit_pattern(v.at("epsilon")), parse_uint64(v.at("n_out")));
    EXPECT_EQ(stream, expected);
    // The recorded stream holds a subset of the input timestamps, ends first
    // and last.
    const Series s = decode(expected);
    ASSERT_FALSE(s.timestamps.empty());
    EXPECT_EQ(s.timestamps.front(), timestamps.front());
    EXPECT_EQ(s.timestamps.back(), timestamps.back());
}

INSTANTIATE_TEST_SUITE_P(Vectors, GoldenCompress, ::testing::ValuesIn(vector_files("compress")),
                         test_name);

// A missing or misplaced folder would otherwise pass with nothing checked.
TEST(GoldenFolder, HoldsVectorsOfEveryKind) {
    for (const char* folder : {"decode_ok", "decode_fail", "compress"}) {
        EXPECT_FALSE(vector_files(folder).empty()) << folder;
    }
}

}  // namespace
