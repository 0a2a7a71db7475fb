#pragma once
// The loudness of a stream of interleaved float samples as ITU-R BS.1770 and EBU R128 define it:
// integrated loudness (K-weighted 400 ms blocks every 100 ms, gated at -70 LUFS and 10 LU below
// the mean of what passed that gate), the loudness range (3 s blocks every 100 ms, gated at
// -70 LUFS and 20 LU below their mean, from the 10th to the 95th percentile of what is left) and
// the true peak of the signal oversampled four times.
//
// The stream is cut into chunks of whole 100 ms hops that worker threads measure while more
// arrives; each chunk starts with a hop of the samples before it, which warms the filters and
// the interpolator and is then discarded. Blocks go into a histogram as soon as their hops are
// known, and so do the 3 s blocks of the range, so the meter's memory is the same for a minute
// and for ten hours.

#include "audio/loudness.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
    LoudnessMeter(int rate, int channels, int workers = default_workers(), int chunk_hops = 5);
    // Stops the workers, dropping what they had not measured yet.
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // The stream's next bytes (f32 in the machine's order) go into `space()`, never empty, and
    // `filled` is told how many did; a frame may be split between two fills. The buffers for two
    // more chunks than workers are taken at the first fill.
    std::span<char> space();
    void filled(std::size_t bytes);
    // The same for samples at hand.
    void add(std::span<const float> samples);

    // Waits for the workers and gates the blocks. Silent when no block passes the absolute gate
    // (integrated then reads -70) or every sample is zero.
    Loudness finish();

private:
    struct Chunk {
        std::vector<float> lead; // up to a hop of the frames before, which warm the filters
        std::vector<float> body; // a pool buffer, empty for the flush at the end
        std::size_t frames = 0;  // of the body
        std::size_t first_frame = 0;
        bool last = false;
    };
    // A hop's energy, as the chunks it spans bring their parts of it.
    struct Hop {
        double energy = 0;
        std::size_t frames = 0;
    };
    // Blocks past the absolute gate, by loudness in steps of BIN_LU: their count and the sum of
    // their mean squares.
    struct Bin {
        std::uint64_t blocks = 0;
        double sum = 0;
    };
    static constexpr double BIN_LU = 0.01;

    void queue(Chunk chunk);
    void queue_pooled(bool last);
    void work();
    void stop();
    // With mutex_ held: adds a chunk's parts of its hops and bins every block they complete.
    void take_hops(std::size_t first_frame, std::size_t frames,
                   const std::vector<double>& energies);
    // With mutex_ held: the next complete hop, in order, towards the 3 s blocks.
    void short_term(double energy);
    void bin(std::vector<Bin>& bins, double mean_square);
    // With mutex_ held, once every hop is in.
    double loudness_range() const;

    const int channels_;
    const std::size_t hop_;        // frames
    const std::size_t chunk_body_; // frames
    const std::size_t most_buffers_;
    struct Filters;
    std::unique_ptr<const Filters> filters_;

    Chunk current_; // the pool buffer being filled
    std::size_t body_bytes_ = 0;
    std::size_t queued_frames_ = 0;
    std::vector<float> lead_; // the last frames queued, up to a hop
    bool pool_made_ = false;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable returned_;
    std::deque<Chunk> queue_;
    std::vector<std::vector<float>> spare_;
    std::vector<std::vector<float>> spare_leads_;
    std::size_t busy_ = 0;    // chunks queued or being measured
    std::size_t running_ = 0; // workers measuring
    // Hops from `pending_from_` on whose block is not binned yet; a chunk measured ahead of its
    // neighbours leaves them partial until they come.
    std::deque<Hop> pending_;
    std::size_t pending_from_ = 0;
    std::vector<Bin> bins_;
    std::uint64_t gated_blocks_ = 0;
    double gated_sum_ = 0;
    // The last hops of the 3 s block that ends at the latest complete hop, and those blocks'
    // histogram.
    std::deque<double> recent_;
    std::vector<Bin> short_bins_;
    std::uint64_t short_blocks_ = 0;
    double short_sum_ = 0;
    float peak_ = 0;
    std::atomic<float> reached_{0};
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> workers_;
};

} // namespace vesk
