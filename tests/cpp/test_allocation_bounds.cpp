// The decoder must never allocate memory that its input has not paid for: a
// header may claim up to 4,294,967,295 points in a few bytes. Every point
// needs at least two payload bytes (one varint for its code, one for its
// timestamp) and costs the decoder 4 bytes of code, 8 of value and 8 of
// timestamp, so an honest decoder asks for at most 4 bytes per input byte in
// any single request and about 10 per input byte in all.
//
// This file replaces the global allocation functions of the test program to
// record every request made while a decode runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere/stream_decoder.hpp"

namespace {

struct AllocationRecord {
    bool active = false;
    std::size_t largest = 0;
    std::size_t total = 0;
};
AllocationRecord record;

void note(std::size_t size) {
    if (!record.active) return;
    if (size > record.largest) record.largest = size;
    record.total += size;
}

void* allocate(std::size_t size) {
    note(size);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    note(size);
    const auto align = static_cast<std::size_t>(alignment);
    const std::size_t rounded = (size == 0 ? align : (size + align - 1) / align * align);
    if (void* p = std::aligned_alloc(align, rounded)) return p;
    throw std::bad_alloc();
}

// Records what one call of `work` allocates.
template <typename Work>
AllocationRecord recorded(Work&& work) {
    record = AllocationRecord{true, 0, 0};
    try {
        work();
    } catch (...) {
        record.active = false;
        throw;
    }
    record.active = false;
    return record;
}

}  // namespace

// Every form is replaced, so that no default definition is pulled in beside
// these (a sanitizer runtime brings its own).
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t al) { return allocate_aligned(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return allocate_aligned(size, al); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(size, al);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(size, al);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// A version-1 header claiming n_kept points, followed by `payload`.
std::vector<std::uint8_t> stream_claiming(std::uint32_t n_kept,
                                          const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> s(32 + payload.size(), 0);
    const std::uint8_t start[] = {'Q', 'L', 'M', 'R', 1, 0, 3, 0};
    std::copy(std::begin(start), std::end(start), s.begin());
    s[22] = 0xF0;  // span 1.0
    s[23] = 0x3F;
    for (int i = 0; i < 4; ++i) s[24 + i] = static_cast<std::uint8_t>(n_kept >> (8 * i));
    std::copy(payload.begin(), payload.end(), s.begin() + 32);
    return s;
}

std::vector<std::uint8_t> bytes_of(std::size_t count, std::uint8_t byte) {
    return std::vector<std::uint8_t>(count, byte);
}

// The smallest input that could carry n points: every varint a single 0x00.
std::vector<std::uint8_t> zeros_for(std::size_t points) { return bytes_of(2 * points, 0x00); }

struct HostileCase {
    const char* name;
    std::uint32_t n_kept;
    std::vector<std::uint8_t> payload;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class DecoderAllocation : public testing::TestWithParam<HostileCase> {};

TEST_P(DecoderAllocation, HugeClaimIsRefusedWithoutPayingForIt) {
    const HostileCase& c = GetParam();
    const std::vector<std::uint8_t> stream = stream_claiming(c.n_kept, c.payload);
    std::string message;
    const AllocationRecord used = recorded([&] {
        try {
            quillmere::decode_stream(stream.data(), stream.size());
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
    });
    EXPECT_EQ(message, "quillmere: corrupt stream");
    // The refusal's own message string is the only allocation allowed
    // beyond the input's worth.
    EXPECT_LE(used.largest, 4 * stream.size()) << c.name;
    EXPECT_LE(used.total, 10 * stream.size() + 256) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    ClaimsBeyondThePayload, DecoderAllocation,
    testing::Values(HostileCase{"max_count_no_payload", 0xFFFFFFFFu, {}},
                    HostileCase{"max_count_one_byte", 0xFFFFFFFFu, {0x00}},
                    HostileCase{"max_count_six_zero_bytes", 0xFFFFFFFFu, bytes_of(6, 0x00)},
                    HostileCase{"max_count_continuation_bytes", 0xFFFFFFFFu, bytes_of(40, 0x80)},
                    HostileCase{"max_count_4k_zero_bytes", 0xFFFFFFFFu, bytes_of(4096, 0x00)},
                    HostileCase{"two_to_the_31", 0x80000000u, bytes_of(100, 0x01)},
                    HostileCase{"a_million", 1u << 20, bytes_of(64, 0x00)},
                    HostileCase{"one_point_beyond_the_payload", 2049, zeros_for(2048)}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(DecoderAllocation, ClaimBackedByThePayloadDecodesWithinTheBound) {
    const std::size_t points = 2048;
    const std::vector<std::uint8_t> stream =
        stream_claiming(static_cast<std::uint32_t>(points), zeros_for(points));
    quillmere::Series decoded;
    const AllocationRecord used =
        recorded([&] { decoded = quillmere::decode_stream(stream.data(), stream.size()); });
    ASSERT_EQ(decoded.timestamps.size(), points);
    // The recorder does see the decoder's vectors: the values alone are
    // 8 bytes per point.
    EXPECT_GE(used.largest, 8 * points);
    EXPECT_LE(used.largest, 4 * stream.size());
    EXPECT_LE(used.total, 10 * stream.size() + 256);
}

}  // namespace
