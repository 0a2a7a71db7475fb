#pragma once
// A single-producer/single-consumer ring of preallocated audio buffers between a device callback
// and a writer thread. push() never waits, locks, allocates or calls the system; take() polls with
// short sleeps up to a time limit, so the producer never has a thread to wake.

#include "project/audio_buffer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace vesk {

class BufferRing {
public:
    // `count` buffers of at most `max_frames` x `channels` samples each, allocated here once.
    BufferRing(std::size_t count, long max_frames, int channels)
        : slots_(count), max_frames_(max_frames), channels_(channels),
          data_(count * std::size_t(max_frames) * std::size_t(channels)), frames_(count) {}
    BufferRing(const BufferRing&) = delete;
    BufferRing& operator=(const BufferRing&) = delete;

    std::size_t capacity() const { return slots_; }
    long max_frames() const { return max_frames_; }

    // Producer. Copies `frames` x channels samples into the next free slot; false when all slots
    // are taken (nothing is copied then).
    bool push(const float* samples, long frames) noexcept {
        float* slot = reserve();
        if (!slot)
            return false;
        std::memcpy(slot, samples, std::size_t(frames) * std::size_t(channels_) * 4);
        commit(frames);
        return true;
    }

    // Producer, for a copy made in place: the next free slot (room for max_frames() x channels
    // samples), or null when all slots are taken. Nothing is queued until commit().
    float* reserve() noexcept {
        const std::size_t head = head_.value.load(std::memory_order_relaxed);
        if (head - tail_.value.load(std::memory_order_acquire) == slots_)
            return nullptr;
        return slot_data(head % slots_);
    }
    // Queues the slot reserve() returned, holding `frames` frames.
    void commit(long frames) noexcept {
        assert(frames >= 0 && frames <= max_frames_);
        const std::size_t head = head_.value.load(std::memory_order_relaxed);
        frames_[head % slots_] = frames;
        head_.value.store(head + 1, std::memory_order_release);
    }

    // How long take() sleeps between looks at an empty ring. Buffers come every 20 ms (with
    // monitoring) to 100 ms, and the queue holds 2 s of them or more: at 10 ms the writer stays
    // within half a buffer of the device, so a crash loses hardly more than it would with a
    // wake-up, while an idle writer looks 100 times a second, two atomic loads each. Shorter buys
    // nothing but wake-ups; much longer lets a take's buffers pile up between looks.
    static constexpr std::chrono::milliseconds POLL{10};

    // Consumer. Waits at most `timeout` for a buffer, copies it into `out` (which keeps its
    // allocation between calls) and frees its slot; false when none came.
    bool take(AudioBuffer& out, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::size_t tail = tail_.value.load(std::memory_order_relaxed);
        // The acquire pairs with commit()'s release: the slot's samples are visible once the
        // head has moved past it.
        while (head_.value.load(std::memory_order_acquire) == tail) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(POLL, deadline - now));
        }
        const std::size_t slot = tail % slots_;
        const long frames = frames_[slot];
        out.frames = frames;
        out.channels = channels_;
        out.samples.resize(std::size_t(frames) * std::size_t(channels_));
        std::memcpy(out.samples.data(), slot_data(slot), out.samples.size() * 4);
        tail_.value.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Buffers waiting; exact only on the producer's or consumer's own thread.
    std::size_t size() const noexcept {
        const std::size_t tail = tail_.value.load(std::memory_order_acquire);
        return head_.value.load(std::memory_order_acquire) - tail;
    }

private:
    float* slot_data(std::size_t slot) {
        return data_.data() + slot * std::size_t(max_frames_) * std::size_t(channels_);
    }

    // Each index on its own cache line, so the two threads do not invalidate each other's.
    struct alignas(64) Index {
        std::atomic<std::size_t> value{0};
    };
    static_assert(std::atomic<std::size_t>::is_always_lock_free);

    const std::size_t slots_;
    const long max_frames_;
    const int channels_;
    std::vector<float> data_;
    std::vector<long> frames_;
    Index head_; // written by the producer
    Index tail_; // written by the consumer
};

} // namespace vesk
