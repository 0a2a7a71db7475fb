#include "audio/meter.h"

#include "audio/cores.h"
#include "project/errors.h"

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
constexpr int HOPS_PER_SHORT_TERM = 30; // 3 s blocks of the loudness range, 100 ms apart
constexpr double RANGE_GATE = -20.0; // LU below the mean of the 3 s blocks past the absolute gate
constexpr double RANGE_LOW = 0.10;   // the percentiles the range runs between
constexpr double RANGE_HIGH = 0.95;
constexpr double LOUDEST = 30.0;        // LUFS; louder blocks share the top bin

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

// One chunk's findings: its part of the K-weighted energy (channels summed) of each hop it spans,
// and the largest magnitude of the oversampled signal.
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

// A frame's samples taken from a chunk's lead-in and then its body, zero outside both.
struct Frames {
    std::span<const float> lead, body;
    std::size_t channels;

    std::size_t lead_frames() const { return lead.size() / channels; }
    std::size_t body_frames() const { return body.size() / channels; }
    float at(std::ptrdiff_t frame, std::size_t ch) const {
        if (frame < 0)
            return 0;
        const std::size_t f = std::size_t(frame);
        if (f < lead_frames())
            return lead[f * channels + ch];
        if (f - lead_frames() < body_frames())
            return body[(f - lead_frames()) * channels + ch];
        return 0;
    }
};

template <typename V>
struct Weighting {
    V ax1{}, ax2{}, ay1{}, ay2{}, bx1{}, bx2{}, by1{}, by2{};
};

// Runs the K-weighting `w` over `frames` frames from `load`; with COUNT, adds each frame's
// energy (its lanes' `sum`) to the hop it falls in in `out`, the first of which it enters
// `into` frames in. `V` is one channel's double or, where the compiler has vectors, a frame's two
// channels at once. Direct form I keeps one multiply and one subtraction between an output and
// the next, and the state stays in registers.
template <bool COUNT, typename V, typename Load, typename Sum>
void k_weight(Weighting<V>& w, const std::array<Biquad, 2>& k, std::size_t frames, Load load,
              Sum sum, std::size_t hop, std::size_t into, double* out) {
    const Biquad a = k[0], b = k[1];
    Weighting<V> s = w;
    V energy{};
    std::size_t in_hop = into;
    bool open = false;
    for (std::size_t f = 0; f < frames; ++f) {
        const V x = load(f);
        const V u = (a.b0 * x + a.b1 * s.ax1 + a.b2 * s.ax2 - a.a2 * s.ay2) - a.a1 * s.ay1;
        s.ax2 = s.ax1;
        s.ax1 = x;
        s.ay2 = s.ay1;
        s.ay1 = u;
        const V v = (b.b0 * u + b.b1 * s.bx1 + b.b2 * s.bx2 - b.a2 * s.by2) - b.a1 * s.by1;
        s.bx2 = s.bx1;
        s.bx1 = u;
        s.by2 = s.by1;
        s.by1 = v;
        if constexpr (COUNT) {
            energy += v * v;
            open = true;
            if (++in_hop == hop) {
                *out++ += sum(energy);
                energy = V{};
                in_hop = 0;
                open = false;
            }
        }
    }
    if (COUNT && open)
        *out += sum(energy);
    w = s;
}

void hop_energies(const Frames& in, std::size_t hop, std::size_t into,
                  const std::array<Biquad, 2>& k, std::vector<double>& out) {
#if defined(__GNUC__)
    if (in.channels == 2) {
        using Pair = double __attribute__((vector_size(16)));
        const auto sum = [](Pair e) { return e[0] + e[1]; };
        const auto from = [](std::span<const float> s) {
            return [p = s.data()](std::size_t f) { return Pair{p[2 * f], p[2 * f + 1]}; };
        };
        Weighting<Pair> w;
        k_weight<false>(w, k, in.lead_frames(), from(in.lead), sum, hop, 0, nullptr);
        k_weight<true>(w, k, in.body_frames(), from(in.body), sum, hop, into, out.data());
        return;
    }
#endif
    const auto sum = [](double e) { return e; };
    for (std::size_t ch = 0; ch < in.channels; ++ch) {
        const auto from = [ch, n = in.channels](std::span<const float> s) {
            return [p = s.data(), ch, n](std::size_t f) { return double(p[f * n + ch]); };
        };
        Weighting<double> w;
        k_weight<false>(w, k, in.lead_frames(), from(in.lead), sum, hop, 0, nullptr);
        k_weight<true>(w, k, in.body_frames(), from(in.body), sum, hop, into, out.data());
    }
}

// The largest magnitude of the signal oversampled PHASES times, over the points between the
// samples from DELAY before the body on (the chunk before counted those up to there); `last`
// adds the points up to the final sample's own. Phase 0 is the sample itself.
// `reached`, shared by the chunks, is a peak already found: stretches whose samples cannot
// interpolate above it skip the interpolator, which takes most of the time.
float oversampled_peak(const Frames& in, bool last, const Taps& taps,
                       const std::atomic<float>& reached) {
    // No point of a phase exceeds the largest sample of its window times this.
    float gain = 0;
    for (int p = 0; p < PHASES; ++p) {
        float sum = 0;
        for (int t = 0; t < TAPS; ++t)
            sum += std::fabs(taps[std::size_t(t)][std::size_t(p)]);
        gain = std::max(gain, sum);
    }
    // Windows end at the body's frames; the flush's windows reach past the last sample.
    const std::ptrdiff_t begin = std::ptrdiff_t(in.lead_frames());
    const std::ptrdiff_t end = begin + std::ptrdiff_t(in.body_frames()) + (last ? DELAY : 0);
    constexpr std::ptrdiff_t STRETCH = 32; // windows
    float most = 0;
    std::array<float, STRETCH + TAPS - 1> window{};
    for (std::ptrdiff_t from = begin; from < end; from += STRETCH) {
        const std::ptrdiff_t count = std::min(STRETCH, end - from);
        const float known = std::max(most, reached.load(std::memory_order_relaxed));
        // Most stretches lie inside the body and are quiet: one look at all their samples.
        const std::ptrdiff_t first = from - (TAPS - 1) - begin;
        if (first >= 0 && first + count + TAPS - 1 <= std::ptrdiff_t(in.body_frames())) {
            const float* p = in.body.data() + std::size_t(first) * in.channels;
            const std::size_t n = std::size_t(count + TAPS - 1) * in.channels;
            float largest = 0;
            for (std::size_t i = 0; i < n; ++i)
                largest = std::max(largest, std::fabs(p[i]));
            if (largest * gain <= known)
                continue;
        }
        for (std::size_t ch = 0; ch < in.channels; ++ch) {
            float largest = 0;
            for (std::ptrdiff_t i = 0; i < count + TAPS - 1; ++i) {
                window[std::size_t(i)] = in.at(from - (TAPS - 1) + i, ch);
                largest = std::max(largest, std::fabs(window[std::size_t(i)]));
            }
            if (largest * gain <= known)
                continue;
            for (std::ptrdiff_t i = 0; i < count; ++i)
                most = std::max(most, std::fabs(window[std::size_t(i + DELAY - 1)]));
            for (int p = 1; p < PHASES; ++p) {
                std::array<float, STRETCH> y{};
                for (int t = 0; t < TAPS; ++t) {
                    const float tap = taps[std::size_t(t)][std::size_t(p)];
                    for (std::ptrdiff_t i = 0; i < STRETCH; ++i)
                        y[std::size_t(i)] += tap * window[std::size_t(i + t)];
                }
                for (std::ptrdiff_t i = 0; i < count; ++i)
                    most = std::max(most, std::fabs(y[std::size_t(i)]));
            }
        }
    }
    return most;
}

// Measures a chunk's body, with filters and interpolator warmed by its lead-in.
Measured measure_chunk(const Frames& in, std::size_t first_frame, std::size_t hop, bool last,
                       const std::array<Biquad, 2>& k, const Taps& taps,
                       std::atomic<float>& reached) {
    Measured out;
    const std::size_t into = first_frame % hop;
    const std::size_t frames = in.body_frames();
    out.energies.assign(frames == 0 ? 0 : (into + frames + hop - 1) / hop, 0.0);
    hop_energies(in, hop, into, k, out.energies);
    // A NaN or an infinity leaves its hop's energy non-finite, where a figure would hide it.
    if (!std::all_of(out.energies.begin(), out.energies.end(),
                     [](double e) { return std::isfinite(e); }))
        throw Error("O áudio tem amostras inválidas e não pode ser medido; importe de novo o "
                    "arquivo de origem e tente outra vez.");
    out.peak = oversampled_peak(in, last, taps, reached);
    for (float seen = reached.load();
         seen < out.peak && !reached.compare_exchange_weak(seen, out.peak);) {
    }
    return out;
}

// Makes `out` the last `most` frames of a lead-in followed by a body's first `frames`.
void tail(std::vector<float>& out, const std::vector<float>& lead, const std::vector<float>& body,
          std::size_t frames, std::size_t channels, std::size_t most) {
    const std::size_t body_samples = frames * channels;
    const std::size_t want = std::min(most * channels, lead.size() + body_samples);
    out.resize(want);
    const std::size_t from_body = std::min(want, body_samples);
    const std::size_t from_lead = want - from_body;
    std::copy(lead.end() - std::ptrdiff_t(from_lead), lead.end(), out.begin());
    std::copy(body.begin() + std::ptrdiff_t(body_samples - from_body),
              body.begin() + std::ptrdiff_t(body_samples), out.begin() + std::ptrdiff_t(from_lead));
}

} // namespace

int LoudnessMeter::default_workers() {
    return spare_cores(8);
}

LoudnessMeter::LoudnessMeter(int rate, int channels, int workers, int chunk_hops)
    : channels_(std::max(1, channels)), hop_(std::size_t(std::max(1, rate / 10))),
      chunk_body_(hop_ * std::size_t(std::max(1, chunk_hops))),
      most_buffers_(std::size_t(std::max(1, workers)) + 2),
      filters_(std::make_unique<Filters>(Filters{k_weighting(rate), interpolator_taps()})),
      bins_(std::size_t((LOUDEST - ABSOLUTE_GATE) / BIN_LU) + 1), short_bins_(bins_.size()) {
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

std::span<char> LoudnessMeter::space() {
    if (current_.body.empty()) {
        // The whole pool at once: what the meter holds does not depend on how long the stream
        // is or on how the workers happened to keep up.
        std::vector<std::vector<float>> made, leads;
        if (!pool_made_) {
            for (std::size_t i = 0; i < most_buffers_; ++i)
                made.emplace_back(chunk_body_ * std::size_t(channels_));
            // One lead-in for each chunk in the pool, one being made, the stream's own and the
            // flush's.
            for (std::size_t i = 0; i < most_buffers_ + 3; ++i) {
                leads.emplace_back(hop_ * std::size_t(channels_));
                leads.back().clear();
            }
        }
        std::unique_lock lock(mutex_);
        if (!pool_made_) {
            spare_ = std::move(made);
            spare_leads_ = std::move(leads);
            pool_made_ = true;
        }
        // Bounded memory: the stream waits for a worker to hand a buffer back.
        returned_.wait(lock, [this] { return !spare_.empty(); });
        current_.body = std::move(spare_.back());
        spare_.pop_back();
    }
    const std::size_t size = chunk_body_ * std::size_t(channels_) * sizeof(float);
    return {reinterpret_cast<char*>(current_.body.data()) + body_bytes_, size - body_bytes_};
}

void LoudnessMeter::filled(std::size_t bytes) {
    body_bytes_ += bytes;
    if (body_bytes_ == chunk_body_ * std::size_t(channels_) * sizeof(float))
        queue_pooled(false);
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

void LoudnessMeter::queue_pooled(bool last) {
    Chunk chunk = std::move(current_);
    current_ = Chunk{};
    chunk.frames = body_bytes_ / (std::size_t(channels_) * sizeof(float));
    chunk.last = last;
    body_bytes_ = 0;
    queue(std::move(chunk));
}

void LoudnessMeter::queue(Chunk chunk) {
    chunk.first_frame = queued_frames_;
    queued_frames_ += chunk.frames;
    std::vector<float> next;
    {
        const std::lock_guard lock(mutex_);
        if (!spare_leads_.empty()) {
            next = std::move(spare_leads_.back());
            spare_leads_.pop_back();
        }
    }
    tail(next, lead_, chunk.body, chunk.frames, std::size_t(channels_), hop_);
    chunk.lead = std::move(lead_);
    lead_ = std::move(next);
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(chunk));
    ++busy_;
    // A worker still measuring comes back for the queue by itself; waking one costs the stream
    // a system call.
    const bool wake = queue_.size() > running_;
    lock.unlock();
    if (wake)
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
        ++running_;
        lock.unlock();
        Measured measured;
        std::exception_ptr failed;
        try {
            const Frames in{chunk.lead,
                            std::span<const float>(chunk.body.data(),
                                                   chunk.frames * std::size_t(channels_)),
                            std::size_t(channels_)};
            measured = measure_chunk(in, chunk.first_frame, hop_, chunk.last, filters_->k,
                                     filters_->taps, reached_);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        if (failed && !failure_)
            failure_ = failed;
        take_hops(chunk.first_frame, chunk.frames, measured.energies);
        peak_ = std::max(peak_, measured.peak);
        if (!chunk.body.empty())
            spare_.push_back(std::move(chunk.body));
        if (chunk.lead.capacity() > 0)
            spare_leads_.push_back(std::move(chunk.lead));
        --running_;
        --busy_;
        returned_.notify_all();
    }
}

void LoudnessMeter::take_hops(std::size_t first_frame, std::size_t frames,
                              const std::vector<double>& energies) {
    if (energies.empty())
        return;
    const std::size_t first_hop = first_frame / hop_;
    if (pending_.size() < first_hop + energies.size() - pending_from_)
        pending_.resize(first_hop + energies.size() - pending_from_);
    for (std::size_t i = 0; i < energies.size(); ++i) {
        const std::size_t from = std::max((first_hop + i) * hop_, first_frame);
        const std::size_t to = std::min((first_hop + i + 1) * hop_, first_frame + frames);
        Hop& hop = pending_[first_hop + i - pending_from_];
        hop.energy += energies[i];
        hop.frames += to - from;
    }
    const double block_frames = double(HOPS_PER_BLOCK) * double(hop_);
    while (pending_.size() >= HOPS_PER_BLOCK) {
        double sum = 0;
        for (std::size_t i = 0; i < HOPS_PER_BLOCK; ++i) {
            if (pending_[i].frames < hop_)
                return;
            sum += pending_[i].energy;
        }
        const double z = sum / block_frames;
        if (z > 0 && loudness_of(z) > ABSOLUTE_GATE) {
            bin(bins_, z);
            ++gated_blocks_;
            gated_sum_ += z;
        }
        short_term(pending_.front().energy);
        pending_.pop_front();
        ++pending_from_;
    }
}

void LoudnessMeter::bin(std::vector<Bin>& bins, double z) {
    const double step = (loudness_of(z) - ABSOLUTE_GATE) / BIN_LU;
    Bin& b = bins[std::min(bins.size() - 1, std::size_t(step))];
    ++b.blocks;
    b.sum += z;
}

void LoudnessMeter::short_term(double energy) {
    recent_.push_back(energy);
    if (recent_.size() < HOPS_PER_SHORT_TERM)
        return;
    // Summed afresh each time: a running sum would drift over hours of hops.
    double sum = 0;
    for (const double e : recent_)
        sum += e;
    recent_.pop_front();
    const double z = sum / (double(HOPS_PER_SHORT_TERM) * double(hop_));
    if (z > 0 && loudness_of(z) > ABSOLUTE_GATE) {
        bin(short_bins_, z);
        ++short_blocks_;
        short_sum_ += z;
    }
}

Loudness LoudnessMeter::finish() {
    // The last chunk flushes the interpolator, with no samples when the stream ended on a
    // chunk's end.
    if (current_.body.empty()) {
        Chunk end;
        end.last = true;
        queue(std::move(end));
    } else {
        queue_pooled(true);
    }
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return busy_ == 0; });
    if (failure_)
        std::rethrow_exception(failure_);

    // The last hops end no 400 ms block but may end 3 s ones.
    for (const Hop& hop : pending_) {
        if (hop.frames < hop_)
            break;
        short_term(hop.energy);
    }
    Loudness result;
    result.range = loudness_range();
    result.true_peak =
        peak_ > 0 ? 20 * std::log10(double(peak_)) : -std::numeric_limits<double>::infinity();
    result.integrated = ABSOLUTE_GATE;
    result.silent = gated_blocks_ == 0 || peak_ <= 0;
    if (gated_blocks_ == 0)
        return result;
    const double relative = loudness_of(gated_sum_ / double(gated_blocks_)) + RELATIVE_GATE;
    // A bin counts whole, by the mean of its blocks: exact for blocks of equal loudness, and a
    // bin's width off at most for the blocks right at the relative gate.
    double gated = 0;
    std::uint64_t count = 0;
    for (const Bin& bin : bins_)
        if (bin.blocks > 0 && loudness_of(bin.sum / double(bin.blocks)) > relative) {
            gated += bin.sum;
            count += bin.blocks;
        }
    result.integrated = loudness_of(gated / double(count));
    return result;
}

double LoudnessMeter::loudness_range() const {
    if (short_blocks_ == 0)
        return 0;
    const double relative = loudness_of(short_sum_ / double(short_blocks_)) + RANGE_GATE;
    std::uint64_t count = 0;
    for (const Bin& b : short_bins_)
        if (b.blocks > 0 && loudness_of(b.sum / double(b.blocks)) >= relative)
            count += b.blocks;
    if (count == 0)
        return 0;
    // The blocks at these places in loudness order, rounded to the nearest as the reference
    // meters do; a bin stands for its blocks by their mean.
    const auto at = [count](double share) {
        return std::uint64_t(double(count - 1) * share + 0.5);
    };
    const std::uint64_t low = at(RANGE_LOW), high = at(RANGE_HIGH);
    double low_lufs = 0, high_lufs = 0;
    std::uint64_t seen = 0;
    for (const Bin& b : short_bins_) {
        if (b.blocks == 0)
            continue;
        const double lufs = loudness_of(b.sum / double(b.blocks));
        if (lufs < relative)
            continue;
        if (seen <= low && low < seen + b.blocks)
            low_lufs = lufs;
        if (seen <= high && high < seen + b.blocks) {
            high_lufs = lufs;
            break;
        }
        seen += b.blocks;
    }
    return high_lufs - low_lufs;
}

} // namespace vesk
