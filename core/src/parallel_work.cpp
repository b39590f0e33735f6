#include "quillmere/parallel_work.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace quillmere {

namespace {

// Where helper threads start. Left to the scheduler, a new thread often
// waited on the caller's own CPU, busy with its share of the work, for 1 to
// 5 ms before the scheduler moved it: most of the work at 10^6 points. So
// each helper is started on another CPU the process may use, and releases
// itself to all of them once it runs. Elsewhere than on Linux the scheduler
// places helpers as it likes.
class HelperPlacement {
public:
    HelperPlacement() {
#if defined(__linux__)
        CPU_ZERO(&allowed_);
        if (sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
        const int here = sched_getcpu();
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed_) && cpu != here) others_.push_back(cpu);
        }
#endif
    }

    // Moves helper number w (from 1) to the w-th other CPU, if there is one.
    void place([[maybe_unused]] std::thread& helper, [[maybe_unused]] std::size_t w) const {
#if defined(__linux__)
        if (w > others_.size()) return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(others_[w - 1], &one);
        pthread_setaffinity_np(helper.native_handle(), sizeof one, &one);
#endif
    }

    // Called by a helper as it starts: it may run on any CPU again. Should
    // this come before place() (the helper started at once), the helper
    // keeps to the CPU place() gave it, which is where it was meant to run.
    void release() const {
#if defined(__linux__)
        if (!others_.empty()) pthread_setaffinity_np(pthread_self(), sizeof allowed_, &allowed_);
#endif
    }

private:
#if defined(__linux__)
    cpu_set_t allowed_;
    std::vector<int> others_;
#endif
};

}  // namespace

std::size_t worker_count(std::size_t parts) {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min(parts, cores));
}

void run_workers(std::size_t workers, const std::function<void(std::size_t)>& work) {
    // Most series are one part: no helper, and none of the placement's
    // system calls, on every compression.
    if (workers <= 1) {
        work(0);
        return;
    }
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto guarded = [&](std::size_t w) {
        try {
            work(w);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    const HelperPlacement placement;
    // How many helpers have been placed. A helper does not end before it
    // has been: placing one that has ended reaches, through its cleared
    // thread id, the caller's own thread, which would then keep to one CPU
    // for good, with every thread it starts later.
    std::atomic<std::size_t> placed{0};
    for (std::size_t w = 1; w < workers; ++w) {
        try {
            helpers.emplace_back([&guarded, &placement, &placed, w] {
                placement.release();
                guarded(w);
                for (std::size_t now = placed.load(); now < w; now = placed.load()) {
                    placed.wait(now);
                }
            });
            placement.place(helpers.back(), w);
            placed.store(w);
            placed.notify_all();
        } catch (const std::system_error&) {
            // No more threads to be had: the ones running finish the work.
            break;
        }
    }
    guarded(0);
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quillmere
