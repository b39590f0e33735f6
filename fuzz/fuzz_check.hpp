// Property checks inside the fuzz targets. A failed check prints what broke
// and aborts, which libFuzzer reports as a crash and saves the input; the
// corpus replay fails the same way. Not assert(): release builds keep it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace quillmere::fuzz {

[[noreturn]] inline void check_failed(const char* file, int line, const char* condition,
                                      const char* detail) {
    std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", file, line, condition, detail);
    std::fflush(stderr);
    std::abort();
}

}  // namespace quillmere::fuzz

#define FUZZ_CHECK(condition, detail)                                                              \
    do {                                                                                           \
        if (!(condition)) ::quillmere::fuzz::check_failed(__FILE__, __LINE__, #condition, detail); \
    } while (0)
