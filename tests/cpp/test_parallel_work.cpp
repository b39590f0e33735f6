#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "quillmere/parallel_work.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

using namespace quillmere;

namespace {

// Helpers that end at once, before the caller has moved them to their
// CPUs, must leave the caller's own thread free to run on every CPU it
// could before. Many rounds, since the helper must win a race each time.
TEST(RunWorkers, LeavesTheCallersCpusAsTheyWere) {
#if defined(__linux__)
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "one CPU: no helper is moved";
    std::atomic<std::size_t> calls{0};
    for (int round = 0; round < 2000; ++round) {
        run_workers(2, [&calls](std::size_t) { ++calls; });
        cpu_set_t now;
        ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
        ASSERT_TRUE(CPU_EQUAL(&now, &before)) << "round " << round;
    }
    EXPECT_EQ(calls.load(), 4000u);
#else
    GTEST_SKIP() << "helpers are placed on Linux only";
#endif
}

}  // namespace
