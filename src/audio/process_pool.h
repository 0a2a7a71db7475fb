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

namespace vesk {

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
