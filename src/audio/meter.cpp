#include "meter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace vesk {

namespace {

constexpr double ABSOLUTE_GATE = -70.0; // LUFS
constexpr double RELATIVE_GATE = -10.0; // LU below the mean of the blocks past the absolute gate
constexpr int HOPS_PER_BLOCK = 4;       // 400 ms blocks, 100 ms apart

// The interpolator: PHASES points per input sample from TAPS samples around them, the middle
// one of which (DELAY samples back) is phase 0 itself.
constexpr int PHASES = 4;
constexpr int TAPS = 16;
constexpr int DELAY = TAPS / 2;
// A Kaiser window of this shape keeps the interpolator's ripple near 0.01 dB up to 0.45 of the
// rate, which covers the audio a podcast carries at 44.1 kHz and above.
constexpr double KAISER_BETA = 6.0;

double loudness_of(double mean_square) {
    return -0.691 + 10 * std::log10(mean_square);
}

double bessel_i0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 50 && term > 1e-12 * sum; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

// Windowed-sinc taps, indexed [oldest sample first][phase].
using Taps = std::array<std::array<float, PHASES>, TAPS>;
Taps interpolator_taps() {
    Taps taps{};
    for (int p = 0; p < PHASES; ++p) {
        double sum = 0;
        double h[TAPS];
        for (int t = 0; t < TAPS; ++t) {
            // The sample t steps from the oldest lies this far, in samples, from the point.
            const double x = double(t - (TAPS - 1 - DELAY)) - double(p) / PHASES;
            const double w = 1 - (x / DELAY) * (x / DELAY);
            const double window =
                w <= 0 ? 0 : bessel_i0(KAISER_BETA * std::sqrt(w)) / bessel_i0(KAISER_BETA);
            const double sinc =
                x == 0 ? 1 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
            h[t] = sinc * window;
            sum += h[t];
        }
        // Unity gain at DC for every phase; phase 0 stays the sample itself.
        for (int t = 0; t < TAPS; ++t)
            taps[t][p] = float(h[t] / sum);
    }
    return taps;
}

// One chunk's findings: the K-weighted energy of each whole hop (channels summed) and the
// largest magnitude of the oversampled signal.
struct Measured {
    std::vector<double> energies;
    float peak = 0;
};

} // namespace

std::array<Biquad, 2> k_weighting(int rate) {
    const double fs = rate;
    // The shelf that models the head: +4 dB above about 1.7 kHz.
    Biquad shelf{};
    {
        const double f0 = 1681.974450955533, gain = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(std::numbers::pi * f0 / fs);
        const double vh = std::pow(10.0, gain / 20);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1 + k / q + k * k;
        shelf = {(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0,
                 (vh - vb * k / q + k * k) / a0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
    }
    // The revised low-frequency B curve: a second-order high-pass near 38 Hz.
    Biquad highpass{};
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(std::numbers::pi * f0 / fs);
        const double a0 = 1 + k / q + k * k;
        highpass = {1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
    }
    return {shelf, highpass};
}

struct LoudnessMeter::Filters {
    std::array<Biquad, 2> k;
    Taps taps;
};

namespace {

// Measures the frames of `samples` after its `lead` frames, with filters and interpolator
// warmed by those; `last` flushes the interpolator so that the final samples' neighbourhood
// counts too.
// `reached`, shared by the chunks, is a peak already found: stretches whose samples cannot
// interpolate above it skip the interpolator, which takes most of the time.
Measured measure_chunk(const float* samples, std::size_t frames, std::size_t lead, int channels,
                       std::size_t hop, bool last, const std::array<Biquad, 2>& k, const Taps& taps,
                       std::atomic<float>& reached) {
    struct Channel {
        double s1[2] = {0, 0}, s2[2] = {0, 0}; // transposed direct form II, per stage
        float history[2 * TAPS] = {};
        int at = 0;
    };
    std::vector<Channel> state(std::size_t(channels), Channel{});
    Measured out;
    out.energies.reserve((frames - lead) / hop + 1);
    std::array<float, PHASES> most{};
    double energy = 0;
    std::size_t in_hop = 0;

    const auto interpolate = [&](Channel& c, float x) {
        c.history[c.at] = x;
        c.history[c.at + TAPS] = x;
        c.at = c.at + 1 == TAPS ? 0 : c.at + 1;
        const float* window = c.history + c.at;
        std::array<float, PHASES> y{};
        for (int t = 0; t < TAPS; ++t)
            for (int p = 0; p < PHASES; ++p)
                y[p] += taps[t][p] * window[t];
        for (int p = 0; p < PHASES; ++p)
            most[p] = std::max(most[p], std::fabs(y[p]));
    };

    // No point of a phase exceeds the largest sample of its window times this.
    float gain = 0;
    for (int p = 0; p < PHASES; ++p) {
        float sum = 0;
        for (int t = 0; t < TAPS; ++t)
            sum += std::fabs(taps[t][p]);
        gain = std::max(gain, sum);
    }
    constexpr std::size_t STRETCH = 256; // frames
    std::size_t checked_until = lead;
    bool interpolating = true;

    for (std::size_t f = 0; f < frames; ++f) {
        if (f == checked_until) {
            const std::size_t from = f >= TAPS ? f - TAPS : 0;
            checked_until = std::min(frames, f + STRETCH);
            float largest = 0;
            for (std::size_t i = from * std::size_t(channels);
                 i < checked_until * std::size_t(channels); ++i)
                largest = std::max(largest, std::fabs(samples[i]));
            const float known =
                std::max(*std::max_element(most.begin(), most.end()), reached.load());
            interpolating = largest * gain > known;
        }
        const bool counted = f >= lead;
        double frame_energy = 0;
        for (int ch = 0; ch < channels; ++ch) {
            Channel& c = state[std::size_t(ch)];
            const float x = samples[f * std::size_t(channels) + std::size_t(ch)];
            double v = x;
            for (int s = 0; s < 2; ++s) {
                const Biquad& b = k[std::size_t(s)];
                const double y = b.b0 * v + c.s1[s];
                c.s1[s] = b.b1 * v - b.a1 * y + c.s2[s];
                c.s2[s] = b.b2 * v - b.a2 * y;
                v = y;
            }
            frame_energy += v * v;
            if (counted && interpolating) {
                interpolate(c, x);
            } else {
                c.history[c.at] = x;
                c.history[c.at + TAPS] = x;
                c.at = c.at + 1 == TAPS ? 0 : c.at + 1;
            }
        }
        if (!counted)
            continue;
        energy += frame_energy;
        if (++in_hop == hop) {
            out.energies.push_back(energy);
            energy = 0;
            in_hop = 0;
        }
    }
    if (last)
        for (int i = 0; i < DELAY; ++i)
            for (Channel& c : state)
                interpolate(c, 0);
    out.peak = *std::max_element(most.begin(), most.end());
    for (float seen = reached.load();
         seen < out.peak && !reached.compare_exchange_weak(seen, out.peak);) {
    }
    return out;
}

} // namespace

int LoudnessMeter::default_workers() {
    return std::clamp(int(std::thread::hardware_concurrency()) - 1, 1, 8);
}

LoudnessMeter::LoudnessMeter(int rate, int channels, int workers, int chunk_hops)
    : channels_(std::max(1, channels)), hop_(std::size_t(std::max(1, rate / 10))),
      chunk_body_(hop_ * std::size_t(std::max(1, chunk_hops))),
      capacity_((hop_ + chunk_body_) * std::size_t(channels_)),
      most_buffers_(std::size_t(std::max(1, workers)) + 2),
      filters_(std::make_unique<Filters>(Filters{k_weighting(rate), interpolator_taps()})) {
    current_.samples = buffer();
    workers = std::max(1, workers);
    workers_.reserve(std::size_t(workers));
    try {
        for (int i = 0; i < workers; ++i)
            workers_.emplace_back([this] { work(); });
    } catch (...) {
        stop();
        throw;
    }
}

LoudnessMeter::~LoudnessMeter() {
    stop();
}

void LoudnessMeter::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_)
        if (t.joinable())
            t.join();
}

std::vector<float> LoudnessMeter::buffer() {
    std::unique_lock lock(mutex_);
    // Bounded memory: the stream waits for a worker to hand a buffer back.
    returned_.wait(lock, [this] { return !spare_.empty() || buffers_ < most_buffers_; });
    if (!spare_.empty()) {
        std::vector<float> b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }
    ++buffers_;
    lock.unlock();
    return std::vector<float>(capacity_);
}

std::span<char> LoudnessMeter::space() {
    const std::size_t used = current_.lead * std::size_t(channels_) * sizeof(float) + body_bytes_;
    const std::size_t end = (current_.lead + chunk_body_) * std::size_t(channels_) * sizeof(float);
    return {reinterpret_cast<char*>(current_.samples.data()) + used, end - used};
}

void LoudnessMeter::filled(std::size_t bytes) {
    body_bytes_ += bytes;
    if (body_bytes_ == chunk_body_ * std::size_t(channels_) * sizeof(float))
        dispatch(false);
}

void LoudnessMeter::add(std::span<const float> samples) {
    auto bytes = std::as_bytes(samples);
    while (!bytes.empty()) {
        const std::span<char> room = space();
        const std::size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        bytes = bytes.subspan(n);
        filled(n);
    }
}

void LoudnessMeter::dispatch(bool last) {
    const std::size_t body = body_bytes_ / (std::size_t(channels_) * sizeof(float));
    Chunk chunk = std::move(current_);
    chunk.frames = chunk.lead + body;
    chunk.first_hop = next_hop_;
    chunk.last = last;
    next_hop_ += body / hop_;
    body_bytes_ = 0;
    current_ = Chunk{};
    if (!last) {
        current_.samples = buffer();
        // The hop before the next chunk warms its filters.
        const std::size_t lead = std::min(hop_, chunk.frames);
        std::memcpy(current_.samples.data(),
                    chunk.samples.data() + (chunk.frames - lead) * std::size_t(channels_),
                    lead * std::size_t(channels_) * sizeof(float));
        current_.lead = lead;
    }
    {
        const std::lock_guard lock(mutex_);
        energies_.resize(next_hop_);
        queue_.push_back(std::move(chunk));
        ++busy_;
    }
    work_.notify_one();
}

void LoudnessMeter::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        Chunk chunk = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        Measured measured;
        std::exception_ptr failed;
        try {
            measured = measure_chunk(chunk.samples.data(), chunk.frames, chunk.lead, channels_,
                                     hop_, chunk.last, filters_->k, filters_->taps, reached_);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        if (failed && !failure_)
            failure_ = failed;
        std::copy(measured.energies.begin(), measured.energies.end(),
                  energies_.begin() + std::ptrdiff_t(chunk.first_hop));
        peak_ = std::max(peak_, measured.peak);
        spare_.push_back(std::move(chunk.samples));
        --busy_;
        returned_.notify_all();
    }
}

Loudness LoudnessMeter::finish() {
    dispatch(true);
    std::vector<double> energies;
    float peak = 0;
    {
        std::unique_lock lock(mutex_);
        returned_.wait(lock, [this] { return busy_ == 0; });
        if (failure_)
            std::rethrow_exception(failure_);
        energies = std::move(energies_);
        energies_.clear();
        peak = peak_;
    }

    const double block_frames = double(HOPS_PER_BLOCK) * double(hop_);
    std::vector<double> blocks; // mean squares of the blocks past the absolute gate
    for (std::size_t j = 0; j + HOPS_PER_BLOCK <= energies.size(); ++j) {
        double sum = 0;
        for (int i = 0; i < HOPS_PER_BLOCK; ++i)
            sum += energies[j + std::size_t(i)];
        const double z = sum / block_frames;
        if (z > 0 && loudness_of(z) > ABSOLUTE_GATE)
            blocks.push_back(z);
    }
    Loudness result;
    result.true_peak =
        peak > 0 ? 20 * std::log10(double(peak)) : -std::numeric_limits<double>::infinity();
    result.integrated = ABSOLUTE_GATE;
    result.silent = blocks.empty() || peak <= 0;
    if (blocks.empty())
        return result;
    double mean = 0;
    for (const double z : blocks)
        mean += z;
    const double relative = loudness_of(mean / double(blocks.size())) + RELATIVE_GATE;
    double gated = 0;
    std::size_t count = 0;
    for (const double z : blocks)
        if (loudness_of(z) > relative) {
            gated += z;
            ++count;
        }
    result.integrated = loudness_of(gated / double(count));
    return result;
}

} // namespace vesk
