#pragma once
// A pass cut into jobs (one ffmpeg each) run on a few threads at once: the first failure or a
// cancellation stops every job, and nothing returns before all of them have ended.

#include "project/errors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vesk {

// glibc raises its mmap threshold to the size of each large block freed (the store's page caches,
// the render's mix blocks), and from then on such blocks come from the heap, whose fragments stay
// resident; and each job's thread leaves an arena of its own behind. An hour's pass in jobs then
// peaked at twice a minute's in one. A fixed threshold gives large blocks back when freed, and two
// arenas are enough for threads that allocate a block every tenth of a second. Set once, for the
// whole program, by the first pass that runs jobs.
inline void bound_allocator() {
#ifdef __GLIBC__
    static const bool tuned =
        mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1 && mallopt(M_ARENA_MAX, 2) == 1;
    (void)tuned;
#endif
}

// Runs `count` jobs on at most `processes` threads; every job watches `stop`, set on a
// cancellation or the first failure. `tick` runs every 50 ms on the calling thread.
template <typename Job, typename Tick>
void run_all(std::size_t count, int processes, const std::atomic<bool>& cancel, Job job,
             Tick tick) {
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable ended;
    int running = processes;
    std::exception_ptr failure;
    const auto work = [&] {
        try {
            for (std::size_t i = next++; i < count && !stop.load(); i = next++)
                job(i, stop);
        } catch (const Cancelled&) {
            stop = true;
        } catch (...) {
            const std::lock_guard lock(mutex);
            if (!failure)
                failure = std::current_exception();
            stop = true;
        }
        const std::lock_guard lock(mutex);
        --running;
        ended.notify_all();
    };
    std::vector<std::thread> workers;
    // On every path the processes are told to stop and waited for before anything goes.
    struct Join {
        std::atomic<bool>& stop;
        std::vector<std::thread>& workers;
        ~Join() {
            stop = true;
            for (std::thread& t : workers)
                t.join();
        }
    } join{stop, workers};
    for (int i = 0; i < processes; ++i)
        workers.emplace_back(work);
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return running == 0; }))
                break;
        }
        if (cancel.load())
            stop = true;
        tick();
    }
    if (failure)
        std::rethrow_exception(failure);
    if (stop.load() || cancel.load())
        throw Cancelled();
}

} // namespace vesk
