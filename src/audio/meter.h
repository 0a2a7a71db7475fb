#pragma once
// The loudness of a stream of interleaved float samples as ITU-R BS.1770 and EBU R128 define it:
// integrated loudness (K-weighted 400 ms blocks every 100 ms, gated at -70 LUFS and 10 LU below
// the mean of what passed that gate) and the true peak of the signal oversampled four times. The
// loudness range is left out: the export's volume line and its advice do not show it.
//
// The stream is cut into chunks of whole 100 ms hops that worker threads measure while more
// arrives; each chunk starts with a hop of the samples before it, which warms the filters and
// the interpolator and is then discarded. Only the energy of each hop is kept.

#include "loudness.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace vesk {

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2]
struct Biquad {
    double b0, b1, b2, a1, a2;
};

// The K-weighting filter at `rate`, from its analogue prototypes: the high shelf, then the
// high-pass.
std::array<Biquad, 2> k_weighting(int rate);

class LoudnessMeter {
public:
    // At most one fewer than the cores, at most 8, at least 1.
    static int default_workers();

    // `chunk_hops`: how many 100 ms hops one worker measures at a time.
    LoudnessMeter(int rate, int channels, int workers = default_workers(), int chunk_hops = 10);
    // Stops the workers, dropping what they had not measured yet.
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // The stream's next bytes (f32 in the machine's order) go into `space()`, never empty, and
    // `filled` is told how many did; a frame may be split between two fills.
    std::span<char> space();
    void filled(std::size_t bytes);
    // The same for samples at hand.
    void add(std::span<const float> samples);

    // Waits for the workers and gates the blocks. Silent when no block passes the absolute gate
    // (integrated then reads -70) or every sample is zero.
    Loudness finish();

private:
    struct Chunk {
        std::vector<float> samples; // the lead-in, then the chunk's own frames
        std::size_t lead = 0;       // frames
        std::size_t frames = 0;     // lead-in included
        std::size_t first_hop = 0;
        bool last = false;
    };

    void dispatch(bool last);
    std::vector<float> buffer();
    void work();
    void stop();

    const int channels_;
    const std::size_t hop_;        // frames
    const std::size_t chunk_body_; // frames
    const std::size_t capacity_;   // samples of a buffer
    const std::size_t most_buffers_;
    struct Filters;
    std::unique_ptr<const Filters> filters_;

    Chunk current_;
    std::size_t body_bytes_ = 0;
    std::size_t next_hop_ = 0;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable returned_;
    std::deque<Chunk> queue_;
    std::vector<std::vector<float>> spare_;
    std::size_t buffers_ = 0;
    std::size_t busy_ = 0; // chunks queued or being measured
    std::vector<double> energies_;
    float peak_ = 0;
    std::atomic<float> reached_{0};
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> workers_;
};

} // namespace vesk
